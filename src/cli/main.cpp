// zib: the command line. People get short text; scripts pass --json and get
// exactly the outcome's JSON text and one newline.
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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/detach.h"
#include "base/process.h"
#include "base/stop_signals.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/context.h"
#include "cli/env.h"
#include "commands/doctor.h"
#include "commands/inbox.h"
#include "commands/list.h"
#include "commands/mcp.h"
#include "commands/outcomes.h"
#include "commands/ring.h"
#include "commands/short_id.h"
#include "commands/stop.h"
#include "home/layout.h"
#include "home/limits.h"
#include "home/liveness.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "perch/perch.h"

namespace {

constexpr const char* kVersion = "0.1.0";

// What --version prints, without its newline.
std::string version_text() {
    return std::string("zib ") + kVersion;
}

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAnswer = 3;

struct Style {
    bool colour = false;
    std::string wrap(const std::string& text, const char* code) const {
        if (!colour) return text;
        return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
    }
    std::string green(const std::string& t) const { return wrap(t, "32"); }
    std::string yellow(const std::string& t) const { return wrap(t, "33"); }
    std::string red(const std::string& t) const { return wrap(t, "31"); }
    std::string dim(const std::string& t) const { return wrap(t, "2"); }
    std::string bold(const std::string& t) const { return wrap(t, "1"); }
};

Style terminal_style() {
    return Style{zib::cli::is_terminal(1) && !zib::env_text("NO_COLOR")};
}

// Text for people, line by line: the line breaks stay, everything else that
// could steer a terminal is shown escaped.
std::string escape_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += zib::escape_for_terminal(text.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

int print_error(const std::string& message) {
    std::cerr << zib::escape_for_terminal(message) << "\n";
    return kExitFailed;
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

template <class Record>
std::optional<std::string> json_line(const Record& record) {
    auto text = zib::to_json_text(record);
    if (text.is_err()) return std::nullopt;
    return text.value() + "\n";
}

// Every argument must be text: a name or message that is not valid Unicode
// could neither be stored nor reported in the JSON outcome. The message
// shows the argument with its invalid parts escaped.
int refuse_argument(std::size_t index, std::string_view shown) {
    std::cerr << "zib: argument " << index
              << " is not valid Unicode text: " << zib::escape_for_terminal(shown) << "\n";
    return kExitUsage;
}

// Standard output is written as each outcome is handed over, and checked: a
// full disk or a reader that went away makes the run fail even when the
// command itself succeeded (and leaves the messages it would have shown
// pending).
struct Output {
    bool failed = false;
    int error = 0;

    bool write(const std::string& text) {
        errno = 0;
        const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        const bool flushed = std::fflush(stdout) == 0;
        if (written && flushed) return true;
        if (!failed) error = errno;
        failed = true;
        return false;
    }

    int report(int status) const {
        if (!failed) return status;
        std::cerr << "zib: cannot write standard output";
        if (error != 0) std::cerr << ": " << zib::escape_for_terminal(std::strerror(error));
        std::cerr << "\n";
        return status == kExitOk ? kExitFailed : status;
    }
};

// Writes to standard output at once and says whether it all went out: a
// message is marked delivered only after its text was written.
bool write_now(const std::string& text) {
    Output output;
    return output.write(text);
}

// Standard output in one piece once the command is done (its help text),
// checked as every other write.
int write_output(const std::string& text, int status) {
    Output output;
    (void)output.write(text);
    return output.report(status);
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

// A text as one word for a POSIX shell: in single quotes, each single
// quote written as '\''.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// `zib perch --detach`: the same command again in the background, for the
// perch `id`. Its first line on standard output says it is up and is this
// run's output. What it says on standard error goes on to ours; when it did
// not come up, its exit status is this run's and nothing goes to standard
// output (no "export" lines either).
int run_detached(const zib::Args& args, bool json, const std::string& id) {
    std::vector<std::string> child{"perch"};
    const std::string state = args.text("state").value_or("listener");
    if (const auto parent = args.text("parent")) child.insert(child.end(), {"--parent", *parent});
    child.insert(child.end(), {"--state", state, "--session", args.text("session").value_or(""),
                               "--mode", args.text("mode").value_or("zib")});
    if (const auto pid = args.pid("watch_pid")) {
        child.insert(child.end(), {"--watch-pid", std::to_string(*pid)});
    }
    if (json) child.emplace_back("--json");
    // Nobody reads its output once it is up.
    child.emplace_back("--quiet");
    // After "--", an id that looks like an option is still the id.
    child.insert(child.end(), {"--", id});
    constexpr auto kStartTimeout = std::chrono::seconds(5);
    const zib::DetachedStart start = zib::start_self_detached(child, kStartTimeout);
    const std::string shown = zib::escape_for_terminal(id);
    if (!start.started) return print_error("zib: cannot start the perch: " + start.error);
    if (!start.errors.empty()) {
        std::string text = escape_lines(start.errors);
        if (text.back() != '\n') text += '\n';
        std::cerr << text;
    }
    if (start.first_line) {
        // LIVE is what a session's live perch sets: only for state "live".
        const std::string live = state == "live" ? "export LIVE=1\n" : "";
        const std::string text = args.flag("env") ? "export ZIB=" + shell_quoted(id) + "\n" + live
                                                  : *start.first_line + "\n";
        return write_now(text) ? kExitOk : kExitFailed;
    }
    if (start.timed_out) {
        return print_error("zib: perch " + shown + " did not come up within " +
                           std::to_string(kStartTimeout.count()) + " s");
    }
    if (start.errors.empty()) {
        std::cerr << "zib: perch " << shown << " did not come up: it ended with status "
                  << start.exit_code << "\n";
    }
    // An exit status that says nothing went wrong (or none at all) is no
    // success without the "up" line.
    return start.exit_code > 0 && start.exit_code < 256 ? start.exit_code : kExitFailed;
}

// The line a perch in the foreground prints for each message it stored:
// "stored from beta [3f9c2a71b0d4]", and "re <id>" for a reply.
std::string stored_line(const Style& style, const zib::IncomingMessage& message) {
    std::string line = style.green("stored") + " from " +
                       (message.from.empty() ? std::string("(no sender)")
                                             : zib::escape_for_terminal(message.from));
    if (!message.key.empty()) {
        line += style.dim(" [" + zib::escape_for_terminal(zib::short_id(message.key)) + "]");
    }
    if (!message.reply_to.empty()) {
        line += style.dim(" re " + zib::escape_for_terminal(zib::short_id(message.reply_to)));
    }
    return line + "\n";
}

// Brings the perch `id` up in this process and serves it, with a line for
// each message it stores unless quiet (or JSON, which is the one outcome);
// the exit status of a start that failed.
int serve_here(const zib::Home& home, const zib::Args& args, bool json, const std::string& id,
               const Style& style) {
    zib::PerchOptions options;
    options.home = home;
    options.id = id;
    options.parent = args.text("parent");
    options.state = zib::perch_state_from_json_name(args.text("state").value_or("listener"))
                        .value_or(zib::PerchState::Listener);
    options.session = args.text("session").value_or("");
    options.mode = args.text("mode").value_or("zib");
    options.watch_pid = args.pid("watch_pid");
    options.notice = zib::cli::print_notice;
    auto running = zib::start_perch(options);
    if (running.is_err()) return print_error("zib: " + running.error().message);
    // Written by a thread of its own: an output nobody reads never holds up
    // the perch or its senders.
    std::optional<zib::cli::OutputFeed> feed;
    if (!json && !args.flag("quiet")) {
        feed.emplace();
        running.value().stored = [&feed, style](const zib::IncomingMessage& message) {
            feed->post(stored_line(style, message));
        };
    }
    const zib::PerchStarted& started = running.value().started;
    const auto line =
        json ? json_line(started)
             : std::optional(zib::escape_for_terminal(zib::perch_started_line(started)) + "\n");
    // Whoever started the perch may be gone already; it serves on.
    if (line) (void)write_now(*line);
    zib::serve_perch(running.value());
    return kExitOk;
}

int run_perch(const zib::cli::Command& command, const Style& style) {
    const zib::Args args = command.args();
    const bool json = command.json;
    const bool detach = args.flag("detach");
    if (args.flag("env") && !detach) {
        std::cerr << "zib: --env needs --detach\n";
        return kExitUsage;
    }
    const std::string given = args.text("id").value_or("");
    const zib::Home home = zib::cli::home_from_environment();
    if (!args.flag("new")) {
        return detach ? run_detached(args, json, given)
                      : serve_here(home, args, json, given, style);
    }
    if (args.text("parent")) {
        std::cerr << "zib: --new takes an id that names no parent, so --parent does not go with "
                     "it\n";
        return kExitUsage;
    }
    auto taken = zib::take_new_perch_id(home, given);
    if (taken.is_err()) return print_error("zib: " + taken.error().message);
    const std::string& id = taken.value();
    const int status =
        detach ? run_detached(args, json, id) : serve_here(home, args, json, id, style);
    // A perch that did not come up leaves its new id free again (a perch
    // that came up keeps its directory: it is not empty).
    if (status != kExitOk) zib::give_back_new_perch_id(home, id);
    return status;
}

// Why `zib mcp` cannot serve its session, when it can tell before it
// starts: no home, no perch id to be found, an id that cannot be one.
std::optional<zib::Error> find_mcp_perch(const zib::Args& args, zib::McpOptions& options) {
    try {
        options.home = zib::cli::home_from_environment();
    } catch (const zib::HomeError& e) {
        return zib::Error{e.what(), zib::ErrorCode::Home};
    }
    options.id = args.text("id").value_or(zib::env_text("ZIB").value_or(""));
    if (options.id.empty()) {
        // The assistant that started this server started its session's
        // start hook too: the perch that watches our parent is the session's.
        const auto parent = zib::parent_pid();
        auto zibery = zib::usable_home_subdir(options.home, zib::HomeSubdir::Zibery);
        if (zibery.is_err()) return std::move(zibery).error();
        auto found = parent ? zib::find_session_perch(zibery.value(), *parent)
                            : zib::Result<std::string, zib::Error>(zib::Error{
                                  "no perch id: pass --id ID or set ZIB", zib::ErrorCode::Usage});
        if (found.is_err()) return std::move(found).error();
        options.id = std::move(found).value();
    }
    if (!zib::is_usable_perch_id(options.id)) {
        return zib::Error{"not a usable perch id: " + zib::escape_for_terminal(options.id) +
                              ": pass --id ID or set ZIB to the session's perch id",
                          zib::ErrorCode::Usage};
    }
    return std::nullopt;
}

// Serves `zib mcp`. One that cannot serve its session (`unusable`, or what
// find_mcp_perch finds) serves all the same: its client completes the
// handshake and lists the tools, every tool call says what to fix, and
// standard error says it once; the exit status follows at the end of the
// input (2 for a usage error).
int serve_mcp_session(const zib::Args& args, std::optional<zib::Error> unusable) {
    zib::McpOptions options;
    options.unusable = unusable ? std::move(unusable) : find_mcp_perch(args, options);
    options.state = zib::perch_state_from_json_name(args.text("state").value_or("live"))
                        .value_or(zib::PerchState::Live);
    options.version = kVersion;
    options.notice = [](std::string_view line) {
        zib::cli::print_notice("zib mcp: " + std::string(line));
    };
    zib::McpStreams streams;
    streams.read_some = zib::cli::read_standard_input;
    streams.write = [](std::string_view text) { return write_now(std::string(text)); };
    const zib::McpEnd end = zib::serve_mcp(options, streams);
    if (end.error) return print_error("zib mcp: " + end.error->message);
    if (end.unserved) return end.unserved->code == zib::ErrorCode::Usage ? kExitUsage : kExitFailed;
    return kExitOk;
}

int run_mcp(const zib::cli::Command& command) {
    return serve_mcp_session(command.args(), std::nullopt);
}

// Arguments `zib mcp` cannot use (one a client adds of its own, a misspelt
// option, a state that is none): it serves, and says what its entry may
// give.
int serve_mcp_refusing(const zib::Operation& mcp, std::string parser_message) {
    std::erase(parser_message, zib::cli::kShielded);
    std::string usage(mcp.name);
    for (std::size_t i = 0; i < mcp.params.size(); ++i) {
        const zib::Param& p = mcp.params[i];
        std::string value(p.key);
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        usage += i + 1 == mcp.params.size() ? " and " : ", ";
        usage += std::string(p.name) + (p.type == zib::ParamType::Flag ? "" : " " + value);
    }
    return serve_mcp_session(
        zib::Args{}, zib::Error{"it cannot use the arguments it was started with (" +
                                    zib::escape_for_terminal(parser_message) +
                                    "): the server's entry may give " + usage + ", nothing else",
                                zib::ErrorCode::Usage});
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
        if (commands.size() == 1 && commands.front()->operation.name == "mcp") {
            return serve_mcp_refusing(commands.front()->operation, e.what());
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
            const std::string_view name = command->operation.name;
            if (command->operation.run) return run_operation(*command, style);
            if (name == "perch") return run_perch(*command, style);
            if (name == "mcp") return run_mcp(*command);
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
