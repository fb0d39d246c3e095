// zib: the command line. People get short text; scripts pass --json and get
// exactly the outcome's JSON text and one newline.
//
// Exit status: 0 when the command returned its outcome, 1 when it returned
// its error value, the home directory could not be made or standard output
// could not be written, 2 for a usage error. The doctor exits 1 as well when
// any of its rows failed; send exits 1 when nothing was sent or queued.
//
// Text for people never carries a control character from a name, a record
// or a message: everything that did not come from this file goes through
// escape_for_terminal. The JSON text is never escaped that way.

#include <CLI/CLI.hpp>

#include <algorithm>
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
#include "base/env.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "cli/console.h"
#include "commands/doctor.h"
#include "commands/inbox.h"
#include "commands/list.h"
#include "commands/mcp.h"
#include "commands/outcomes.h"
#include "commands/perch.h"
#include "commands/ring.h"
#include "commands/send.h"
#include "commands/stop.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/perch_record.h"

namespace {

constexpr const char* kVersion = "0.1.0";

// What --version prints, without its newline.
std::string version_text() {
    return std::string("zib ") + kVersion;
}

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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

template <class Record>
int print_json(std::ostream& out, const Record& record) {
    auto text = zib::to_json_text(record);
    if (text.is_err()) {
        std::cerr << "zib: cannot write JSON: " << zib::escape_for_terminal(text.error().message)
                  << "\n";
        return kExitFailed;
    }
    out << text.value() << "\n";
    return kExitOk;
}

int print_error(const std::string& message) {
    std::cerr << zib::escape_for_terminal(message) << "\n";
    return kExitFailed;
}

std::size_t display_width(const std::string& text) {
    // Width in code points, so that non-ASCII ids line up.
    std::size_t cps = 0;
    for (const char c : text) cps += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return cps;
}

std::string pad(const std::string& text, std::size_t width) {
    const std::size_t cps = display_width(text);
    return cps >= width ? text : text + std::string(width - cps, ' ');
}

void print_list(std::ostream& out, const zib::ListOutcome& outcome, const Style& style) {
    struct Row {
        std::string id, state;
        const zib::PerchInfo* perch;
    };
    std::vector<Row> rows;
    for (const auto* group : {&outcome.online, &outcome.offline}) {
        for (const auto& p : *group) {
            rows.push_back({zib::escape_for_terminal(p.id), zib::escape_for_terminal(p.state), &p});
        }
    }
    if (rows.empty()) {
        out << "no perches\n";
        return;
    }
    std::size_t id_w = 2, state_w = 5;
    for (const Row& row : rows) {
        id_w = std::max(id_w, display_width(row.id));
        state_w = std::max(state_w, display_width(row.state));
    }
    out << style.bold(pad("ID", id_w) + "  " + pad("STATE", state_w) + "  ONLINE  LIVE  PENDING")
        << "\n";
    for (const Row& row : rows) {
        const zib::PerchInfo& p = *row.perch;
        const std::string online = pad(p.online ? "yes" : "no", 6);
        out << pad(row.id, id_w) << "  " << pad(row.state, state_w) << "  "
            << (p.online ? style.green(online) : style.dim(online)) << "  "
            << pad(p.is_live ? "yes" : "no", 4) << "  " << p.pending << "\n";
    }
    out << outcome.online.size() << " online, " << outcome.offline.size() << " offline\n";
}

// Why nothing was sent or queued, for standard error (print_error escapes
// it); nothing when the message went out or waits in the spool.
std::optional<std::string> send_failure(const zib::SendOutcome& outcome) {
    const std::string& target = outcome.target;
    switch (outcome.status) {
        case zib::SendStatus::Sent:
        case zib::SendStatus::Queued:
            return std::nullopt;
        case zib::SendStatus::NoPerch:
            return "zib: no perch named " + target + "; nothing sent";
        case zib::SendStatus::EmptyMessage:
            return "zib: empty message; nothing sent to " + target;
    }
    return std::nullopt;
}

void print_send(std::ostream& out, const zib::SendOutcome& outcome, const Style& style) {
    const std::string target = zib::escape_for_terminal(outcome.target);
    if (outcome.status == zib::SendStatus::Sent) {
        out << style.green("sent") << " to " << target << "\n";
    } else if (outcome.status == zib::SendStatus::Queued) {
        out << style.yellow("queued") << " for " << target
            << " (not online, or it did not take the message in time; it waits in its spool)\n";
    }
}

void print_stop(std::ostream& out, const zib::StopOutcome& outcome, const Style& style) {
    if (outcome.stopped.empty()) {
        // A perch that did not end is no perch "to stop" that was missing:
        // its notice on standard error tells.
        if (outcome.still_running.empty()) out << "no perches to stop\n";
        return;
    }
    std::string ids;
    for (const auto& id : outcome.stopped) {
        ids += (ids.empty() ? "" : ", ") + zib::escape_for_terminal(id);
    }
    if (outcome.mode == zib::StopMode::Single) {
        out << style.green("stopped") << " " << ids << "\n";
    } else {
        out << style.green("stopped") << " " << outcome.stopped.size() << " perch"
            << (outcome.stopped.size() == 1 ? "" : "es") << ": " << ids << "\n";
    }
}

// One line per row: a mark for its status, the name and the detail; then
// the totals.
void print_doctor(std::ostream& out, const zib::DoctorOutcome& outcome, const Style& style) {
    std::vector<std::string> names;
    std::size_t name_w = 0;
    for (const auto& check : outcome.checks) {
        names.push_back(zib::escape_for_terminal(check.name));
        name_w = std::max(name_w, display_width(names.back()));
    }
    for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
        const zib::DoctorCheck& check = outcome.checks[i];
        std::string mark;
        if (check.status == "pass") {
            mark = style.green("\u2714");
        } else if (check.status == "warn") {
            mark = style.yellow("!");
        } else {
            mark = style.red("\u2716");
        }
        out << mark << " " << pad(names[i], name_w) << "  "
            << zib::escape_for_terminal(check.detail) << "\n";
    }
    out << outcome.pass_count << " passed, " << outcome.warn_count << " warnings, "
        << outcome.fail_count << " failed\n";
}

// Writes to standard output at once and says whether it all went out: a
// message is marked delivered only after its text was written.
bool write_now(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

template <class Record>
std::optional<std::string> json_line(const Record& record) {
    auto text = zib::to_json_text(record);
    if (text.is_err()) return std::nullopt;
    return text.value() + "\n";
}

std::string inbox_text(const zib::InboxOutcome& outcome, const Style& style) {
    if (outcome.messages.empty()) {
        return "no messages for " + zib::escape_for_terminal(outcome.zib_id) + "\n";
    }
    std::string text;
    for (const zib::InboxMessage& m : outcome.messages) {
        const std::string from =
            m.from.empty() ? std::string("(no sender)") : zib::escape_for_terminal(m.from);
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(m.created_at));
        text += style.bold("from " + from) + style.dim("  " + zib::utc_time_text(when)) + "\n";
        text += escape_lines(m.text) + "\n\n";
    }
    return text;
}

std::string ring_text(const zib::RingOutcome& outcome, const Style& style) {
    const std::string target = zib::escape_for_terminal(outcome.target);
    switch (outcome.status) {
        case zib::RingStatus::SentAndReplied:
            return style.bold("reply from " + target) + "\n" +
                   escape_lines(outcome.reply.value_or("")) + "\n";
        case zib::RingStatus::Queued:
            return style.yellow("queued") + " for " + target +
                   " (not online, or it did not take the message in time: no reply to wait for)\n";
        case zib::RingStatus::NoPerch:
        case zib::RingStatus::EmptyMessage:
            break;
    }
    return {};
}

// Every argument must be text: a name or message that is not valid Unicode
// could neither be stored nor reported in the JSON outcome. The message
// shows the argument with its invalid parts escaped.
int refuse_argument(std::size_t index, std::string_view shown) {
    std::cerr << "zib: argument " << index
              << " is not valid Unicode text: " << zib::escape_for_terminal(shown) << "\n";
    return kExitUsage;
}

// Standard output is written in one piece once the command is done, and
// checked: a full disk or a reader that went away makes the run fail even
// when the command itself succeeded.
int write_output(const std::string& text, int status) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (written && flushed) return status;
    std::cerr << "zib: cannot write standard output";
    if (error != 0) std::cerr << ": " << zib::escape_for_terminal(std::strerror(error));
    std::cerr << "\n";
    return status == kExitOk ? kExitFailed : status;
}

// What the command line asks for, filled by the option parser.
struct Arguments {
    bool json = false;
    // send
    std::string target;
    std::vector<std::string> words;
    std::optional<std::string> from;
    // list
    bool online_only = false;
    bool live_only = false;
    bool include_psyches = false;
    bool ids_only = false;
    // stop
    std::optional<std::string> stop_id;
    bool stop_all = false;
    // doctor
    bool fix = false;
    // perch
    std::string perch_id;
    bool new_id = false;  // perch_id is the prefix of a fresh id
    std::optional<std::string> parent;
    std::string state = "listener";
    std::string session;
    std::string mode = "zib";
    std::optional<std::uint32_t> watch_pid;
    bool detach = false;
    bool env = false;
    // inbox
    std::optional<std::string> inbox_id;
    bool peek = false;
    std::optional<double> wait_seconds;
    // ring
    double timeout_seconds = 60;
    // mcp
    std::optional<std::string> mcp_id;
    std::string mcp_state = "live";
};

// The commands, and the parts of the parser that parse_arguments completes
// by hand. A command that was not built for this run stays null.
struct Parser {
    CLI::App* list = nullptr;
    CLI::App* doctor = nullptr;
    CLI::App* send = nullptr;
    CLI::Option* target = nullptr;
    CLI::Option* words = nullptr;
    CLI::App* stop = nullptr;
    CLI::Option* stop_id = nullptr;
    CLI::Option* stop_all = nullptr;
    CLI::App* perch = nullptr;
    CLI::Option* perch_id = nullptr;
    CLI::App* inbox = nullptr;
    CLI::Option* inbox_id = nullptr;
    CLI::App* whoami = nullptr;
    CLI::App* ring = nullptr;
    CLI::Option* ring_target = nullptr;
    CLI::Option* ring_words = nullptr;
    CLI::App* mcp = nullptr;
};

// Whether a command of the parser is there and was given.
bool given(const CLI::App* command) {
    return command != nullptr && command->parsed();
}

// The commands the parser is built with, as a set of bits.
enum Command : unsigned {
    kSend = 1,
    kList = 2,
    kStop = 4,
    kDoctor = 8,
    kPerch = 16,
    kInbox = 32,
    kWhoami = 64,
    kRing = 128,
    kMcp = 256,
    kEveryCommand = 511
};

// Building the option parser is most of what a run costs before its work
// starts, so a run gets only the commands it can reach. When the first
// argument names a command, the parser takes it as that command and from
// then on never looks at the others (one command at most), so the run
// behaves as with all of them. Anything else (the top-level help, a
// missing or unknown command) gets every command, as its help or message
// lists them.
unsigned commands_needed(int argc, char** argv) {
    if (argc < 2) return kEveryCommand;
    const std::string_view first = argv[1];
    if (first == "send") return kSend;
    if (first == "list") return kList;
    if (first == "stop") return kStop;
    if (first == "doctor") return kDoctor;
    if (first == "perch") return kPerch;
    if (first == "inbox") return kInbox;
    if (first == "whoami") return kWhoami;
    if (first == "ring") return kRing;
    if (first == "mcp") return kMcp;
    return kEveryCommand;
}

// The target, the words of the message and the sender, as send and ring
// take them.
void add_message_arguments(CLI::App& command, Arguments& args, CLI::Option*& target,
                           CLI::Option*& words) {
    target = command.add_option("target", args.target, "Target perch id")->required();
    words =
        command.add_option("words", args.words, "The message; words are joined with single blanks")
            ->required();
    command.add_option("--from", args.from, "Sender perch id (default: $ZIB)");
}

// The longest wait a command takes, in seconds: a day.
constexpr double kLongestWaitSeconds = 86400.0;

// A number of seconds from 0 to a day. The range check alone lets "nan"
// through (it compares false with both ends), so the value must also be a
// finite number.
CLI::Validator seconds_up_to_a_day() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0 ||
                value > kLongestWaitSeconds) {
                return "Value " + text + " is not a number of seconds from 0 to 86400";
            }
            return {};
        },
        "SECONDS in [0 - 86400]");
}

// perch, inbox, whoami and ring: the commands of the receiving side.
void define_receiving_commands(CLI::App& app, Arguments& args, unsigned commands, Parser& parser) {
    if ((commands & kPerch) != 0) {
        auto* perch = app.add_subcommand("perch", "Bring a perch up and receive its messages");
        parser.perch = perch;
        // Required unless --new: parse_arguments checks it.
        parser.perch_id =
            perch->add_option("id", args.perch_id, "Perch id (with --new: the new id's prefix)");
        perch->add_flag("--new", args.new_id,
                        "Take an unused id: the prefix given (default: session), \"-\" and six "
                        "random hex digits");
        perch->add_option("--parent", args.parent,
                          "The parent the id names (P-w1 and P-psyche are nested under P); any "
                          "other is refused");
        perch->add_option("--state", args.state, "Recorded state (default: listener)")
            ->check(CLI::IsMember(
                {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}));
        perch->add_option("--session", args.session, "Session id to record");
        perch->add_option("--mode", args.mode, "Mode to record (default: zib)");
        perch->add_option("--watch-pid", args.watch_pid,
                          "End the perch when this process ends (recorded as parent_pid)");
        perch->add_flag("--detach", args.detach,
                        "Run in the background; return once the perch is up");
        auto* json = perch->add_flag("--json", args.json, "Print the perch's address as JSON");
        perch
            ->add_flag("--env", args.env,
                       "With --detach: print shell lines that set ZIB and LIVE for the session")
            ->excludes(json);
    }

    if ((commands & kInbox) != 0) {
        auto* inbox = app.add_subcommand("inbox", "Show and take a perch's pending messages");
        parser.inbox = inbox;
        parser.inbox_id = inbox->add_option("id", args.inbox_id, "Perch id (default: $ZIB)");
        inbox->add_flag("--peek", args.peek, "Show without marking delivered");
        inbox
            ->add_option("--wait", args.wait_seconds,
                         "When nothing is pending, wait up to this many seconds for a message")
            ->check(seconds_up_to_a_day());
        inbox->add_flag("--json", args.json, "Print the messages as JSON");
    }

    if ((commands & kWhoami) != 0) {
        auto* whoami = app.add_subcommand("whoami", "Show this session's perch ($ZIB)");
        parser.whoami = whoami;
        whoami->add_flag("--json", args.json, "Print the outcome as JSON");
    }

    if ((commands & kRing) != 0) {
        auto* ring = app.add_subcommand("ring", "Send a message and wait for the reply");
        parser.ring = ring;
        add_message_arguments(*ring, args, parser.ring_target, parser.ring_words);
        ring->add_option("--timeout", args.timeout_seconds,
                         "Seconds to wait for the reply (default: 60)")
            ->check(seconds_up_to_a_day());
        ring->add_flag("--json", args.json, "Print the outcome as JSON");
    }

    if ((commands & kMcp) != 0) {
        auto* mcp = app.add_subcommand(
            "mcp", "Serve this session's tools over standard input and output (MCP)");
        parser.mcp = mcp;
        mcp->add_option("--id", args.mcp_id, "The session's perch id (default: $ZIB)");
        mcp->add_option("--state", args.mcp_state, "Recorded state (default: live)")
            ->check(CLI::IsMember(
                {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}));
    }
}

Parser define_commands(CLI::App& app, Arguments& args, unsigned commands) {
    Parser parser;
    app.set_version_flag("--version", version_text());
    app.require_subcommand(1);

    if ((commands & kSend) != 0) {
        auto* send = app.add_subcommand("send", "Send a message to a perch");
        parser.send = send;
        add_message_arguments(*send, args, parser.target, parser.words);
        send->add_flag("--json", args.json, "Print the outcome as JSON");
    }

    if ((commands & kList) != 0) {
        auto* list = app.add_subcommand("list", "List perches, online first");
        parser.list = list;
        list->add_flag("--online", args.online_only, "Only online perches");
        list->add_flag("--live", args.live_only, "Only live perches");
        list->add_flag("--psyches", args.include_psyches, "Include psyche perches");
        list->add_flag("--json", args.json, "Print the outcome as JSON");
        list->add_flag("--ids", args.ids_only,
                       "Print only the ids, one per line (for shell completion)");
    }

    if ((commands & kStop) != 0) {
        auto* stop = app.add_subcommand("stop", "Stop one perch, or all of them");
        parser.stop = stop;
        parser.stop_id = stop->add_option("id", args.stop_id, "Perch id");
        parser.stop_all = stop->add_flag("--all", args.stop_all, "Stop every perch");
        parser.stop_id->excludes(parser.stop_all);
        stop->add_flag("--json", args.json, "Print the outcome as JSON");
    }

    if ((commands & kDoctor) != 0) {
        auto* doctor =
            app.add_subcommand("doctor", "Inspect the installation and report its health");
        parser.doctor = doctor;
        doctor->add_flag("--fix", args.fix,
                         "Repair what the checks find (stale markers, orphans, ...)");
        doctor->add_flag("--json", args.json, "Print the outcome as JSON");
    }

    define_receiving_commands(app, args, commands, parser);

    app.footer(
        "Examples:\n"
        "  zib perch alpha --detach\n"
        "  zib inbox --wait 30\n"
        "  zib ring alpha \"are you done?\" --timeout 120\n"
        "  zib send alpha \"build is green\" --from beta\n"
        "  zib list --online\n"
        "  zib stop alpha\n"
        "  zib stop --all --json\n"
        "  zib doctor --fix");
    return parser;
}

// The option parser reads an argument in brackets ("[wip]", "[a,b]") given
// to a list such as the message words as a list of its own and drops the
// brackets. Such arguments reach it behind this byte, which valid UTF-8
// never holds, and get it taken off again after parsing.
constexpr char kShielded = '\xff';

std::string shield(std::string arg) {
    if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') arg.insert(0, 1, kShielded);
    return arg;
}

void unshield(std::string& value) {
    if (!value.empty() && value.front() == kShielded) value.erase(0, 1);
}

// "--" ends the options wherever it stands: everything after the first one
// is a positional argument of the command, even when it looks like an
// option. The option parser itself gives up on a "--" that follows the
// last required positional, so it only sees the arguments before it, and
// the rest fills the positionals here, in order.
void parse_arguments(CLI::App& app, const Parser& parser, Arguments& args, int argc, char** argv) {
    std::vector<std::string> head;
    std::vector<std::string> tail;
    bool in_tail = false;
    for (int i = 1; i < argc; ++i) {
        if (in_tail) {
            tail.emplace_back(argv[i]);
        } else if (std::string_view(argv[i]) == "--") {
            in_tail = true;
        } else {
            head.push_back(shield(argv[i]));
        }
    }
    std::vector<const char*> head_argv{argc > 0 ? argv[0] : "zib"};
    for (const std::string& arg : head) head_argv.push_back(arg.c_str());
    {
        // After a "--" the positionals may all come from the tail: their
        // requirement is checked below, and restored before any help text is
        // printed.
        struct Required {
            std::vector<CLI::Option*> options;
            ~Required() {
                for (CLI::Option* option : options) option->required();
            }
        } restore;
        if (in_tail) {
            for (CLI::Option* option :
                 {parser.target, parser.words, parser.ring_target, parser.ring_words}) {
                if (option != nullptr) restore.options.push_back(option);
            }
        }
        for (CLI::Option* option : restore.options) option->required(false);
        app.parse(static_cast<int>(head_argv.size()), head_argv.data());
    }
    unshield(args.target);
    for (std::string& word : args.words) unshield(word);
    if (args.from) unshield(*args.from);
    if (args.stop_id) unshield(*args.stop_id);
    unshield(args.perch_id);
    if (args.parent) unshield(*args.parent);
    if (args.inbox_id) unshield(*args.inbox_id);
    unshield(args.session);
    unshield(args.mode);
    bool perch_id_from_tail = false;
    // A perch needs its id, or --new (whose prefix may be left out).
    const auto check_perch_id = [&] {
        if (given(parser.perch) && !args.new_id && parser.perch_id->count() == 0 &&
            !perch_id_from_tail) {
            throw CLI::RequiredError(parser.perch_id->get_name());
        }
    };
    if (!in_tail) {
        check_perch_id();
        return;
    }

    auto next = tail.begin();
    if (given(parser.send) || given(parser.ring)) {
        CLI::Option* target = given(parser.send) ? parser.target : parser.ring_target;
        CLI::Option* words = given(parser.send) ? parser.words : parser.ring_words;
        const bool has_target = target->count() != 0 || next != tail.end();
        if (target->count() == 0 && next != tail.end()) args.target = *next++;
        args.words.insert(args.words.end(), next, tail.end());
        next = tail.end();
        if (!has_target) throw CLI::RequiredError(target->get_name());
        if (args.words.empty()) throw CLI::RequiredError(words->get_name());
    } else if (given(parser.stop) && !args.stop_id && next != tail.end()) {
        if (args.stop_all) {
            throw CLI::ExcludesError(parser.stop_id->get_name(), parser.stop_all->get_name());
        }
        args.stop_id = *next++;
    } else if (given(parser.perch) && parser.perch_id->count() == 0 && next != tail.end()) {
        args.perch_id = *next++;
        perch_id_from_tail = true;
    } else if (given(parser.inbox) && !args.inbox_id && next != tail.end()) {
        args.inbox_id = *next++;
    }
    // The parser's error lists extra arguments in the reverse of the order
    // given.
    std::vector<std::string> extras(std::make_reverse_iterator(tail.end()),
                                    std::make_reverse_iterator(next));
    if (!extras.empty()) throw CLI::ExtrasError(extras);
    check_perch_id();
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
int run_detached(const Arguments& args, const std::string& id) {
    std::vector<std::string> child{"perch"};
    if (args.parent) child.insert(child.end(), {"--parent", *args.parent});
    child.insert(child.end(),
                 {"--state", args.state, "--session", args.session, "--mode", args.mode});
    if (args.watch_pid) child.insert(child.end(), {"--watch-pid", std::to_string(*args.watch_pid)});
    if (args.json) child.emplace_back("--json");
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
        const std::string live = args.state == "live" ? "export LIVE=1\n" : "";
        const std::string text =
            args.env ? "export ZIB=" + shell_quoted(id) + "\n" + live : *start.first_line + "\n";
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

// The words of a message joined with single blanks.
std::string message_body(const Arguments& args) {
    std::string body;
    for (const auto& w : args.words) body += (body.empty() ? "" : " ") + w;
    return body;
}

int run_send(const Arguments& args, std::ostream& out, const Style& style) {
    const std::string body = message_body(args);
    const std::string sender = args.from ? *args.from : zib::env_text("ZIB").value_or("");
    auto result = zib::send_result(args.target, sender, body);
    if (result.is_err()) return print_error(result.error().message);
    const std::optional<std::string> failure = send_failure(result.value());
    if (args.json) {
        const int status = print_json(out, result.value());
        if (status != kExitOk) return status;
    } else {
        print_send(out, result.value(), style);
    }
    if (failure) return print_error(*failure);
    return kExitOk;
}

int run_list(const Arguments& args, std::ostream& out, const Style& style) {
    const auto outcome = zib::list_result(args.online_only, args.live_only, args.include_psyches);
    if (args.json) return print_json(out, outcome);
    if (args.ids_only) {
        // An id that escaping would change (control characters) cannot be
        // typed back as it is shown, so it is left out.
        for (const auto* group : {&outcome.online, &outcome.offline}) {
            for (const auto& p : *group) {
                if (zib::escape_for_terminal(p.id) == p.id) out << p.id << "\n";
            }
        }
        return kExitOk;
    }
    print_list(out, outcome, style);
    return kExitOk;
}

int run_stop(const Arguments& args, std::ostream& out, const Style& style) {
    std::optional<std::string_view> id;
    if (args.stop_id) id = *args.stop_id;
    auto result = zib::stop_result(id, args.stop_all);
    if (result.is_err()) return print_error(result.error().message);
    const zib::StopOutcome& outcome = result.value();
    int status = kExitOk;
    if (args.json) {
        status = print_json(out, outcome);
    } else {
        print_stop(out, outcome, style);
    }
    // What was kept and what did not end, for people whichever the output.
    for (const std::string& notice : outcome.notices) {
        std::cerr << zib::escape_for_terminal(notice) << "\n";
    }
    if (status == kExitOk && !outcome.still_running.empty()) status = kExitFailed;
    return status;
}

// Brings the perch `id` up in this process and serves it; the exit status
// of a start that failed.
int serve_here(const Arguments& args, const std::string& id) {
    zib::PerchOptions options;
    options.id = id;
    options.parent = args.parent;
    options.state = zib::perch_state_from_json_name(args.state).value_or(zib::PerchState::Listener);
    options.session = args.session;
    options.mode = args.mode;
    options.watch_pid = args.watch_pid;
    auto running = zib::start_perch(options);
    if (running.is_err()) return print_error("zib: " + running.error().message);
    const zib::PerchStarted& started = running.value().started;
    const auto line =
        args.json ? json_line(started) : std::optional(zib::perch_started_line(started) + "\n");
    // Whoever started the perch may be gone already; it serves on.
    if (line) (void)write_now(*line);
    zib::serve_perch(running.value());
    return kExitOk;
}

int run_perch(const Arguments& args) {
    if (args.env && !args.detach) {
        std::cerr << "zib perch: --env needs --detach\n";
        return kExitUsage;
    }
    if (!args.new_id) {
        return args.detach ? run_detached(args, args.perch_id) : serve_here(args, args.perch_id);
    }
    if (args.parent) {
        std::cerr << "zib perch: --new takes an id that names no parent, so --parent does not go "
                     "with it\n";
        return kExitUsage;
    }
    auto taken = zib::take_new_perch_id(args.perch_id);
    if (taken.is_err()) return print_error("zib: " + taken.error().message);
    const std::string& id = taken.value();
    const int status = args.detach ? run_detached(args, id) : serve_here(args, id);
    // A perch that did not come up leaves its new id free again (a perch
    // that came up keeps its directory: it is not empty).
    if (status != kExitOk) zib::give_back_new_perch_id(id);
    return status;
}

int run_inbox(const Arguments& args, const Style& style) {
    const std::string id = args.inbox_id ? *args.inbox_id : zib::env_text("ZIB").value_or("");
    if (id.empty()) {
        std::cerr << "zib inbox: give a perch id or set ZIB\n";
        return kExitUsage;
    }
    zib::InboxRequest request{id, args.peek, std::nullopt};
    if (args.wait_seconds) {
        request.wait =
            std::chrono::milliseconds(static_cast<std::int64_t>(*args.wait_seconds * 1000.0));
    }
    auto result = zib::inbox_result(request, [&](const zib::InboxOutcome& outcome) {
        const auto text = args.json ? json_line(outcome) : inbox_text(outcome, style);
        return text && write_now(*text);
    });
    if (result.is_err()) return print_error("zib: " + result.error().message);
    return kExitOk;
}

// whoami for people, in the words of `zib list`: the id, whether its perch
// is live and online, and its recorded state ("unknown" without a valid
// record). "alpha: live, online, state live"
std::string whoami_text(const zib::WhoamiOutcome& outcome) {
    const zib::Perch perch = zib::resolve_perch(outcome.zib_id);
    const auto record = zib::read_info_json(perch.dir);
    const bool online = zib::is_online_by_pid_or_parent(perch.dir, record);
    const std::string state =
        record ? std::string(zib::perch_state_json_name(record->state)) : std::string("unknown");
    return zib::escape_for_terminal(outcome.zib_id) + ": " +
           (outcome.is_live ? "live" : "not live") + ", " + (online ? "online" : "offline") +
           ", state " + state;
}

int run_whoami(const Arguments& args, std::ostream& out) {
    auto result = zib::whoami_result();
    if (result.is_err()) return print_error("zib: " + result.error().message);
    if (args.json) return print_json(out, result.value());
    out << whoami_text(result.value()) << "\n";
    return kExitOk;
}

int run_ring(const Arguments& args, std::ostream& out, const Style& style) {
    const std::string body = message_body(args);
    const std::string sender = args.from ? *args.from : zib::env_text("ZIB").value_or("");
    if (sender.empty()) {
        std::cerr << "zib ring: give --from or set ZIB (the reply comes to that perch)\n";
        return kExitUsage;
    }
    const auto timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(args.timeout_seconds * 1000.0));
    auto result =
        zib::ring_result(args.target, sender, body, timeout, [&](const zib::RingOutcome& outcome) {
            const auto text = args.json ? json_line(outcome) : ring_text(outcome, style);
            return text && write_now(*text);
        });
    if (result.is_err()) return print_error("zib: " + result.error().message);
    const zib::RingOutcome& outcome = result.value();
    if (outcome.status == zib::RingStatus::SentAndReplied) return kExitOk;
    if (args.json) {
        const int status = print_json(out, outcome);
        if (status != kExitOk) return status;
    } else {
        out << ring_text(outcome, style);
    }
    if (outcome.status == zib::RingStatus::NoPerch) {
        return print_error("zib: no perch named " + outcome.target + "; nothing sent");
    }
    if (outcome.status == zib::RingStatus::EmptyMessage) {
        return print_error("zib: empty message; nothing sent to " + outcome.target);
    }
    return kExitOk;
}

int run_mcp(const Arguments& args) {
    const std::string id = args.mcp_id ? *args.mcp_id : zib::env_text("ZIB").value_or("");
    if (id.empty()) {
        std::cerr << "zib mcp: no perch id: pass --id ID or set ZIB\n";
        return kExitUsage;
    }
    if (!zib::is_usable_perch_id(id)) {
        std::cerr << "zib mcp: not a usable perch id: " << zib::escape_for_terminal(id) << "\n";
        return kExitUsage;
    }
    zib::McpOptions options;
    options.id = id;
    options.state = zib::perch_state_from_json_name(args.mcp_state).value_or(zib::PerchState::Live);
    options.version = kVersion;
    zib::McpStreams streams;
    streams.read_some = zib::cli::read_standard_input;
    streams.write = [](std::string_view text) { return write_now(std::string(text)); };
    if (const auto error = zib::serve_mcp(options, streams)) {
        return print_error("zib mcp: " + error->message);
    }
    return kExitOk;
}

int run_doctor(const Arguments& args, std::ostream& out, const Style& style) {
    const auto outcome = zib::doctor_result(args.fix);
    if (args.json) {
        const int status = print_json(out, outcome);
        if (status != kExitOk) return status;
    } else {
        print_doctor(out, outcome, style);
    }
    return outcome.fail_count == 0 ? kExitOk : kExitFailed;
}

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

    CLI::App app{"zib: messages between coding-assistant sessions on this machine"};
    Arguments args;
    const Parser parser = define_commands(app, args, commands_needed(argc, argv));
    try {
        parse_arguments(app, parser, args, argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, out);
    } catch (const CLI::ParseError& e) {
        // The parser's message may quote an argument: it is shown escaped,
        // without the byte that shielded it.
        std::ostringstream message;
        app.exit(e, out, message);
        std::string text = message.str();
        std::erase(text, kShielded);
        std::cerr << escape_lines(text);
        return kExitUsage;
    }

    const Style style = terminal_style();
    try {
        if (given(parser.send)) return run_send(args, out, style);
        if (given(parser.list)) return run_list(args, out, style);
        if (given(parser.stop)) return run_stop(args, out, style);
        if (given(parser.perch)) return run_perch(args);
        if (given(parser.inbox)) return run_inbox(args, style);
        if (given(parser.whoami)) return run_whoami(args, out);
        if (given(parser.ring)) return run_ring(args, out, style);
        if (given(parser.mcp)) return run_mcp(args);
        if (given(parser.doctor)) return run_doctor(args, out, style);
    } catch (const zib::HomeError& e) {
        return print_error(e.what());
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
