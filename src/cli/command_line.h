#pragma once
// The option parser of `zib`, built from the operation table: one
// subcommand an operation, one option or positional argument a parameter,
// and --json where the operation shows an outcome.

#include <CLI/CLI.hpp>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/operation.h"

namespace zib::cli {

// Where the parser puts one parameter's value.
struct Slot {
    Param param;
    std::string text = {};
    std::vector<std::string> words = {};
    bool flag = false;
    double seconds = 0;
    std::uint32_t pid = 0;
    CLI::Option* option = nullptr;
    bool from_tail = false;  // given after "--"
};

// One operation as a subcommand of the parser.
struct Command {
    Operation operation;
    CLI::App* app = nullptr;
    std::list<Slot> slots;  // stable addresses: the parser writes into them
    bool json = false;
    CLI::Option* json_option = nullptr;

    bool given() const { return app != nullptr && app->parsed(); }
    // The arguments given, by parameter key (--json is not among them).
    Args args() const;
    // The key of the words whose text is to be read from standard input: a
    // parameter that reads it, given "-" as its only word (not after "--").
    std::optional<std::string> standard_input_key() const;
};

// What `zib <name> --help` shows after the options: the operation's footer,
// then its examples.
std::string help_footer(const Operation& operation);

// Adds `zib <operation.name>` to `app`.
std::unique_ptr<Command> add_command(CLI::App& app, Operation operation);

// Parses the arguments into the commands' slots. "--" ends the options
// wherever it stands: what follows fills the positional arguments of the
// command given, in order, even when it looks like an option. An argument
// in brackets ("[wip]") stays as it is. Throws the parser's errors.
void parse_command_line(CLI::App& app, std::vector<std::unique_ptr<Command>>& commands, int argc,
                        char** argv);

// The byte that shields bracketed arguments from the parser: the parser's
// messages may quote an argument, and show it without this byte.
inline constexpr char kShielded = '\xff';

}  // namespace zib::cli
