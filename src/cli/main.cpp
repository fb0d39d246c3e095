// zib: the command line. People get short text; scripts pass --json and get
// exactly the outcome's JSON text and one newline. Every command is a row of
// the operation table: its runner runs here, and a command that serves
// until it is stopped runs through its front end (serving.h).
//
// Exit status: 0 when the command returned its outcome, 1 when it returned
// its error value, the home directory could not be made or standard output
// could not be written, 2 for a usage error. The doctor exits 1 as well when
// any of its rows failed; send exits 1 when nothing was sent or queued. A
// ring that could only queue its message (no reply can come) exits 3.
//
// Text for people never carries a control character from a name, a record
// or a message: everything that did not come from this file goes through
// escape_for_terminal. The JSON text is never escaped that way.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>  // IWYU pragma: keep
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stop_signals.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/context.h"
#include "cli/output.h"
#include "cli/serving.h"
#include "commands/operation.h"
#include "home/layout.h"
#include "home/limits.h"

namespace {

using zib::cli::escape_lines;
using zib::cli::kExitFailed;
using zib::cli::kExitNoAnswer;
using zib::cli::kExitOk;
using zib::cli::kExitUsage;
using zib::cli::Output;
using zib::cli::print_error;
using zib::cli::Style;
using zib::cli::terminal_style;
using zib::cli::write_output;

// What --version prints, without its newline.
std::string version_text() {
    return std::string("zib ") + zib::cli::kVersion;
}

// How words for people are dressed on this terminal: names and texts from
// outside escaped, and, on a terminal without NO_COLOR, colour.
zib::Voice terminal_voice(const Style& style) {
    return zib::Voice{[](std::string_view text) { return zib::escape_for_terminal(text); },
                      [](std::string_view text) { return escape_lines(text); },
                      [style](zib::Tone tone, std::string text) {
                          switch (tone) {
                              case zib::Tone::Good:
                                  return style.green(text);
                              case zib::Tone::Warn:
                                  return style.yellow(text);
                              case zib::Tone::Bad:
                                  return style.red(text);
                              case zib::Tone::Dim:
                                  return style.dim(text);
                              case zib::Tone::Bold:
                                  return style.bold(text);
                          }
                          return text;
                      }};
}

// Every argument must be text: a name or message that is not valid Unicode
// could neither be stored nor reported in the JSON outcome. The message
// shows the argument with its invalid parts escaped.
int refuse_argument(std::size_t index, std::string_view shown) {
    std::cerr << "zib: argument " << index
              << " is not valid Unicode text: " << zib::escape_for_terminal(shown) << "\n";
    return kExitUsage;
}

// The one place an error of an operation is put in words on standard error,
// "zib: <message>" as every error of the command line; a usage error exits
// 2.
int print_failure(const zib::Error& error) {
    std::cerr << "zib: " << zib::escape_for_terminal(error.message) << "\n";
    return error.code == zib::ErrorCode::Usage ? kExitUsage : kExitFailed;
}

// A message given as "-": the text on standard input, which must be text
// and, trimmed, no longer than a message may be.
zib::Result<std::string, zib::Error> message_from_standard_input() {
    // Room for the line break and other blanks around a text of the most a
    // message holds.
    constexpr std::size_t kBlanksAround = std::size_t{64} << 10;
    auto input = zib::cli::read_standard_input_text(zib::kMaxMessageBytes + kBlanksAround);
    if (input.is_err()) {
        return zib::Error{input.error().message + "; nothing sent", input.error().code};
    }
    std::string& text = input.value().bytes;
    if (input.value().more || zib::trim_white_space(text).size() > zib::kMaxMessageBytes) {
        return zib::Error{"the message on standard input is longer than " +
                              std::to_string(zib::kMaxMessageBytes) +
                              " bytes (1 MiB, the most one message holds); nothing sent",
                          zib::ErrorCode::Invalid};
    }
    if (!zib::is_valid_utf8(text)) {
        return zib::Error{"the message on standard input is not valid UTF-8 text; nothing sent",
                          zib::ErrorCode::Invalid};
    }
    return std::move(text);
}

// Runs an operation of the table and shows its outcome: the JSON text with
// --json, else its text for people; why nothing was done on standard error.
int run_operation(const zib::cli::Command& command, const Style& style) {
    const zib::Operation& op = command.operation;
    zib::Args args = command.args();
    if (const auto key = command.standard_input_key()) {
        auto text = message_from_standard_input();
        if (text.is_err()) return print_failure(text.error());
        args.values[*key] = std::move(text).value();
    }
    zib::Context context = zib::cli::command_line_context();
    // An operation that runs until it is interrupted hears the interrupt as
    // its cancel; the process does not end on it.
    std::optional<zib::Wakeup> interrupt;
    std::optional<zib::StopRequests> stops;
    if (op.until_interrupted && op.until_interrupted(args)) {
        interrupt = zib::Wakeup::create();
        if (interrupt) {
            auto heard = zib::StopRequests::open([&raised = *interrupt] { raised.raise(); });
            if (heard.is_ok()) {
                stops.emplace(std::move(heard).value());
                context.cancel = &*interrupt;
            }
        }
    }
    const zib::Voice out_voice = terminal_voice(style);
    const zib::Voice err_voice = terminal_voice(Style{});
    Output output;
    int status = kExitOk;
    bool handed_over = false;
    const zib::Handover handover = [&](const zib::Shown& shown) {
        handed_over = true;
        bool written = true;
        if (command.json) {
            auto text = shown.json_text();
            if (text.is_err()) {
                std::cerr << "zib: cannot write JSON: "
                          << zib::escape_for_terminal(text.error().message) << "\n";
                status = kExitFailed;
                return false;
            }
            written = output.write(text.value() + "\n");
        } else if (shown.verdict != zib::Shown::Verdict::Failed) {
            written = output.write(shown.text(out_voice));
        }
        if (shown.verdict == zib::Shown::Verdict::Failed) {
            std::string why = shown.text(err_voice);
            while (!why.empty() && why.back() == '\n') why.pop_back();
            std::cerr << "zib: " << why << "\n";
        }
        // What was kept and what did not end, for people whichever the
        // output.
        for (const std::string& notice : shown.notices) {
            std::cerr << zib::escape_for_terminal(notice) << "\n";
        }
        if (shown.verdict == zib::Shown::Verdict::NoAnswer) {
            status = kExitNoAnswer;
        } else if (shown.verdict != zib::Shown::Verdict::Done) {
            status = kExitFailed;
        }
        return written;
    };
    auto ran = op.run(context, args, handover);
    if (ran.is_err()) {
        // A hand-over that could not write says so itself.
        if (!(handed_over && output.failed)) status = print_failure(ran.error());
    }
    return output.report(status);
}

constexpr const char* kExamples =
    "Examples:\n"
    "  zib perch alpha --detach\n"
    "  zib send alpha \"build is green\" --from beta\n"
    "  git diff --stat | zib send alpha - --from beta\n"
    "  zib inbox alpha\n"
    "  zib ring alpha \"are you done?\" --from beta --timeout 120\n"
    "  zib reply 8d41e0c2 \"yes, merging now\" --from alpha\n"
    "  zib list --online\n"
    "  zib stop --all --json\n"
    "  zib doctor --fix\n"
    "\n"
    "zib <command> --help shows the command's options and examples.";

int run(int argc, char** argv, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        if (!zib::is_valid_utf8(argv[i])) {
            return refuse_argument(static_cast<std::size_t>(i), argv[i]);
        }
    }

    // "zib --version" alone needs no option parser: the answer is the one
    // the parser gives.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        out << version_text() << "\n";
        return kExitOk;
    }

    // Building the option parser is most of what a run costs before its
    // work starts, so a run whose first argument names a command gets that
    // command only: the parser takes the first argument as the command and
    // never looks at the others. Anything else (the top-level help, a
    // missing or unknown command) gets every command, as its help or
    // message lists them.
    std::vector<zib::Operation> wanted;
    if (argc >= 2) {
        if (auto op = zib::find_operation(argv[1])) wanted.push_back(std::move(*op));
    }
    if (wanted.empty()) wanted = zib::operations();

    CLI::App app{"zib: messages between coding-assistant sessions on this machine"};
    app.set_version_flag("--version", version_text());
    app.require_subcommand(1);
    app.footer(kExamples);
    std::vector<std::unique_ptr<zib::cli::Command>> commands;
    commands.reserve(wanted.size());
    for (zib::Operation& op : wanted) commands.push_back(zib::cli::add_command(app, std::move(op)));
    try {
        zib::cli::parse_command_line(app, commands, argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, out);
    } catch (const CLI::ParseError& e) {
        // A front end that serves all the same, when one was named.
        if (commands.size() == 1) {
            const zib::Operation& op = commands.front()->operation;
            const auto* front = zib::cli::serving_front_end(op);
            if (front != nullptr && front->refused != nullptr) {
                std::string why = e.what();
                std::erase(why, zib::cli::kShielded);
                return front->refused(op, why);
            }
        }
        // The parser's message may quote an argument: it is shown escaped,
        // without the byte that shielded it.
        std::ostringstream message;
        app.exit(e, out, message);
        std::string text = message.str();
        std::erase(text, zib::cli::kShielded);
        std::cerr << "zib: " << escape_lines(text);
        return kExitUsage;
    }

    const Style style = terminal_style();
    try {
        for (const auto& command : commands) {
            if (!command->given()) continue;
            if (command->operation.run) return run_operation(*command, style);
            if (const auto* front = zib::cli::serving_front_end(command->operation)) {
                return front->serve(command->operation, command->args(), command->json);
            }
        }
    } catch (const zib::HomeError& e) {
        return print_error(std::string("zib: ") + e.what());
    }
    return kExitUsage;
}

// The commands throw nothing but HomeError, handled in run; anything else
// (memory exhausted, a fault in the option parser's set-up) still ends with
// a message and status 1 instead of an abort.
int run_guarded(int argc, char** argv, std::ostream& out) {
    try {
        return run(argc, argv, out);
    } catch (const std::exception& e) {
        std::cerr << "zib: " << zib::escape_for_terminal(e.what()) << "\n";
    } catch (...) {
        std::cerr << "zib: unexpected failure\n";
    }
    return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    zib::cli::Console console(argc, argv);
    if (const auto bad = console.first_invalid()) {
        return refuse_argument(*bad, console.argv()[*bad]);
    }
    std::ostringstream out;
    const int status = run_guarded(console.argc(), console.argv(), out);
    return write_output(out.str(), status);
}
