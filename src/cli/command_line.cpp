/*
 * Builds the parser's subcommands out of operations and turns argv into one slot a parameter.
 * add_command() hands the parser references into a Command's slots; parse_command_line() lets the
 * parser fill them from what stands before the first "--", then gives what follows to the
 * positionals itself and makes the checks the parser could not make for it. Command::args() and
 * standard_input_key() read the slots, so they count only after a parse that did not throw.
 * Commands have to be added before the parse and stay at the same address through it.
 */
#include "cli/command_line.h"

#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>

namespace zib::cli {
namespace {

// A number of seconds from 0 to a day. The range check alone lets "nan"
// through (it compares false with both ends), so the value must also be a
// finite number.
CLI::Validator seconds_up_to_a_day() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0 ||
                value > kMaxCommandWaitSeconds) {
                return "Value " + text + " is not a number of seconds from 0 to 86400";
            }
            return {};
        },
        "SECONDS in [0 - 86400]");
}

// With the byte in front the text no longer begins with a bracket, so the parser does not take it
// for a list. The size test comes first because front() and back() need a character.
std::string shield(std::string arg) {
    if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') arg.insert(0, 1, kShielded);
    return arg;
}

// Takes off at most one leading byte and leaves unmarked text alone. 0xFF never occurs in UTF-8,
// so no UTF-8 argument begins with it by itself.
void unshield(std::string& value) {
    if (!value.empty() && value.front() == kShielded) value.erase(0, 1);
}

// The parser keeps a reference to the slot's field and writes there during the parse, so the slot
// must neither move nor die before that. Choice and Text share slot.text.
CLI::Option* add_slot(CLI::App& app, Slot& slot) {
    const Param& p = slot.param;
    const std::string name(p.name);
    const std::string help(p.help);
    switch (p.type) {
        case ParamType::Flag:
            return app.add_flag(name, slot.flag, help);
        case ParamType::Words:
            return app.add_option(name, slot.words, help);
        case ParamType::Seconds:
            return app.add_option(name, slot.seconds, help)->check(seconds_up_to_a_day());
        case ParamType::Pid:
            return app.add_option(name, slot.pid, help);
        case ParamType::Choice: {
            std::vector<std::string> choices(p.choices.begin(), p.choices.end());
            return app.add_option(name, slot.text, help)->check(CLI::IsMember(choices));
        }
        case ParamType::Text:
            break;
    }
    return app.add_option(name, slot.text, help);
}

Slot* slot_of(Command& command, std::string_view key) {
    for (Slot& slot : command.slots) {
        if (slot.param.key == key) return &slot;
    }
    return nullptr;
}

bool slot_given(const Slot& slot) {
    return slot.from_tail || (slot.option != nullptr && slot.option->count() != 0);
}

}  // namespace

std::string help_footer(const Operation& operation) {
    std::string text(operation.footer);
    if (operation.examples.empty()) return text;
    if (!text.empty()) text += "\n\n";
    text += "Examples:";
    for (const std::string_view example : operation.examples) {
        text.append("\n  ").append(example);
    }
    return text;
}

std::unique_ptr<Command> add_command(CLI::App& app, Operation operation) {
    auto command = std::make_unique<Command>();
    command->operation = std::move(operation);
    const Operation& op = command->operation;
    CLI::App* sub = app.add_subcommand(std::string(op.name), std::string(op.summary));
    command->app = sub;
    // Its own examples in place of the general ones `zib --help` shows.
    sub->footer(help_footer(op));
    for (const Param& p : op.params) {
        if (!p.on_command_line()) continue;
        Slot& slot = command->slots.emplace_back(Slot{p});
        slot.text = std::string(p.default_text);
        slot.option = add_slot(*sub, slot);
        if (p.required) slot.option->required();
    }
    if (op.json_flag) {
        command->json_option = sub->add_flag("--json", command->json, std::string(op.json_help));
    }
    // Needs a second pass, since a parameter may exclude one that comes after it, whose option
    // does not exist during the first. The key "json" stands for the --json flag, which has no
    // slot.
    for (Slot& slot : command->slots) {
        if (slot.param.excludes.empty()) continue;
        if (slot.param.excludes == "json") {
            if (command->json_option != nullptr) slot.option->excludes(command->json_option);
        } else if (Slot* other = slot_of(*command, slot.param.excludes)) {
            slot.option->excludes(other->option);
        }
    }
    return command;
}

// A missing key carries meaning: a flag is stored only when set, and a number only when given, so
// 0 seconds differs from no value at all.
Args Command::args() const {
    Args args;
    for (const Slot& slot : slots) {
        const std::string key(slot.param.key);
        const bool given = slot_given(slot);
        switch (slot.param.type) {
            case ParamType::Flag:
                if (slot.flag) args.values[key] = true;
                break;
            case ParamType::Words: {
                if (!given && slot.words.empty()) break;
                std::string joined;
                // The words "fix", "the", "bug" become "fix the bug". The blank depends on the
                // text so far, so empty words at the front add none.
                for (const std::string& w : slot.words) joined += (joined.empty() ? "" : " ") + w;
                args.values[key] = std::move(joined);
                break;
            }
            case ParamType::Seconds:
                if (given) args.values[key] = slot.seconds;
                break;
            case ParamType::Pid:
                if (given) args.values[key] = slot.pid;
                break;
            case ParamType::Choice:
            case ParamType::Text:
                // A text with a default has its value whether given or not.
                if (given || !slot.param.default_text.empty()) args.values[key] = slot.text;
                break;
        }
    }
    return args;
}

std::optional<std::string> Command::standard_input_key() const {
    for (const Slot& slot : slots) {
        if (slot.param.reads_standard_input && slot.param.type == ParamType::Words &&
            !slot.from_tail && slot.words.size() == 1 && slot.words.front() == "-") {
            return std::string(slot.param.key);
        }
    }
    return std::nullopt;
}

void parse_command_line(CLI::App& app, std::vector<std::unique_ptr<Command>>& commands, int argc,
                        char** argv) {
    std::vector<std::string> head;
    std::vector<std::string> tail;
    bool in_tail = false;
    // The first "--" is dropped and later ones are plain words: "x -- a -- b" gives head {x} and
    // tail {a, --, b}. The tail is not shielded because the parser never gets it.
    for (int i = 1; i < argc; ++i) {
        if (in_tail) {
            tail.emplace_back(argv[i]);
        } else if (std::string_view(argv[i]) == "--") {
            in_tail = true;
        } else {
            head.push_back(shield(argv[i]));
        }
    }
    // Pointers are taken only once head is complete: a growing vector may move its strings and
    // leave earlier c_str() results dangling.
    std::vector<const char*> head_argv{argc > 0 ? argv[0] : "zib"};
    for (const std::string& arg : head) head_argv.push_back(arg.c_str());
    {
        // After a "--" the positionals may all come from the tail: their
        // requirement is checked below, and restored before any help text
        // is printed.
        struct Required {
            std::vector<CLI::Option*> options;
            // Runs on a throw from app.parse() too, which is how a request for help leaves it, so
            // the help text shows these arguments as required.
            ~Required() {
                for (CLI::Option* option : options) option->required();
            }
        } restore;
        if (in_tail) {
            for (auto& command : commands) {
                for (Slot& slot : command->slots) {
                    if (slot.param.positional() && slot.param.required) {
                        restore.options.push_back(slot.option);
                    }
                }
            }
        }
        for (CLI::Option* option : restore.options) option->required(false);
        app.parse(static_cast<int>(head_argv.size()), head_argv.data());
    }

    Command* given = nullptr;
    for (auto& command : commands) {
        if (command->given()) given = command.get();
    }
    if (given == nullptr) {
        if (!tail.empty()) throw CLI::ExtrasError(tail);
        return;
    }
    // Has to come before the tail is handed out: those words were never shielded and must go in
    // untouched.
    for (Slot& slot : given->slots) {
        unshield(slot.text);
        for (std::string& w : slot.words) unshield(w);
    }

    // The tail fills the positionals not given yet, in order; a list of
    // words takes the rest.
    auto next = tail.begin();
    // With a text positional followed by a words one, "-- a b c" gives "a" to the first and "b",
    // "c" to the second; "x -- b c" keeps "x" in the first.
    for (Slot& slot : given->slots) {
        if (!slot.param.positional()) continue;
        if (slot.param.type == ParamType::Words) {
            if (next != tail.end()) slot.from_tail = true;
            slot.words.insert(slot.words.end(), next, tail.end());
            next = tail.end();
            continue;
        }
        if (slot.option->count() != 0 || next == tail.end()) continue;
        slot.text = *next++;
        slot.from_tail = true;
        // The parser counted nothing for a value from the tail, so its own exclusion check could
        // not see it.
        if (!slot.param.excludes.empty()) {
            const Slot* other = slot_of(*given, slot.param.excludes);
            if (other != nullptr && slot_given(*other)) {
                throw CLI::ExcludesError(slot.option->get_name(), other->option->get_name());
            }
        }
    }
    // The parser's error lists extra arguments in the reverse of the order
    // given.
    std::vector<std::string> extras(std::make_reverse_iterator(tail.end()),
                                    std::make_reverse_iterator(next));
    if (!extras.empty()) throw CLI::ExtrasError(extras);
    for (const Slot& slot : given->slots) {
        const bool words_missing = slot.param.type == ParamType::Words && slot.words.empty();
        // Words are judged by what the list holds, other types by slot_given(), so a default text
        // does not satisfy a requirement.
        const bool missing =
            slot.param.type == ParamType::Words ? words_missing : !slot_given(slot);
        if (slot.param.required && missing) throw CLI::RequiredError(slot.option->get_name());
        if (!slot.param.required_unless.empty() && missing) {
            const Slot* unless = slot_of(*given, slot.param.required_unless);
            if (unless == nullptr || !unless->flag) {
                throw CLI::RequiredError(slot.option->get_name());
            }
        }
    }
}

}  // namespace zib::cli
