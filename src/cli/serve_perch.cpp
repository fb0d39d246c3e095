// `zib perch`: a perch brought up in this process and served until it is
// stopped, with a line for each message it stores; or, with --detach, the
// same command again in the background, returning once the perch is up.

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/detach.h"
#include "base/utf8.h"
#include "cli/console.h"
#include "cli/context.h"
#include "cli/output.h"
#include "cli/serving.h"
#include "commands/outcomes.h"
#include "commands/short_id.h"
#include "home/mailbox.h"
#include "home/perch_record.h"
#include "perch/perch.h"

namespace zib::cli {
namespace {

template <class Record>
std::optional<std::string> json_line(const Record& record) {
    auto text = zib::to_json_text(record);
    if (text.is_err()) return std::nullopt;
    return text.value() + "\n";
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
    options.notice = print_notice;
    auto running = zib::start_perch(options);
    if (running.is_err()) return print_error("zib: " + running.error().message);
    // Written by a thread of its own: an output nobody reads never holds up
    // the perch or its senders.
    std::optional<OutputFeed> feed;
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

}  // namespace

int serve_perch_command(const Operation& perch, const Args& args, bool json) {
    const Style style = terminal_style();
    const auto& serving = perch.serving;
    const bool detach = serving && args.flag(serving->detach_flag);
    if (args.flag("env") && !detach) {
        std::cerr << "zib: --env needs --detach\n";
        return kExitUsage;
    }
    const std::string given = args.text("id").value_or("");
    const zib::Home home = home_from_environment();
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

}  // namespace zib::cli
