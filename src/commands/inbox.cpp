#include "commands/inbox.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "base/write_transaction.h"
#include "commands/operation.h"
#include "commands/send.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/message_store.h"
#include "home/perch_record.h"
#include "home/spool.h"

namespace zib {
namespace {

// Whether the marker is something an append cannot write (a directory in
// its place, say): such a marker never changes, so it cannot wake a reader.
bool marker_unwritable(const Perch& perch) {
    return !is_regular_or_absent(perch.dir / names::has_messages);
}

// The spool's version as a connection held open sees it: it changes with
// every commit made through any other connection. Nothing without one.
std::optional<std::int64_t> data_version(std::optional<SqliteDb>& held) {
    if (!held) return std::nullopt;
    auto version = held->query_int64("PRAGMA data_version");
    if (version.is_err()) return std::nullopt;
    return version.value();
}

// Takes what `request` selects, and when nothing is there waits for the
// perch directory to change until the deadline, then looks again. The
// watch is opened before each look, so that a message appended between the
// look and the wait still wakes it.
Result<std::vector<SpoolMessage>, Error> take_waiting(
    const Perch& perch, const TakeRequest& request,
    std::optional<std::chrono::steady_clock::time_point> deadline, const HandOver& hand_over,
    const Wakeup* cancel, const TakeNotice& notice = {}) {
    std::optional<DirWatch> watch;
    // Every append writes the marker after its commit: a reader woken by it
    // finds the message committed, and is not woken by the spool's own
    // writes before the commit (where it would wait for the writer's lock).
    if (deadline) watch = DirWatch::open(perch.dir, std::string(names::has_messages));
    // Unless the marker cannot be written: then every change of the
    // directory wakes the reader, the spool's writes among them, and the
    // spool tells whether a message came. The reader's own looks at the
    // spool change the directory too; a connection held open for the wait
    // tells them from a commit of someone else (its data version), and only
    // such a commit leads to another look. The marker watched so far reports
    // its own change into such a thing, so it is looked at before each look.
    bool whole_directory = false;
    std::optional<SqliteDb> held;
    // A hand-over that refused ends the wait too: what it refused stays
    // pending and is not offered again to the same reader.
    bool handed = false;
    const HandOver counted = [&](const std::vector<SpoolMessage>& messages) {
        handed = true;
        return hand_over(messages);
    };
    for (;;) {
        if (deadline && !whole_directory && marker_unwritable(perch)) {
            watch = DirWatch::open(perch.dir);
            whole_directory = true;
            auto db = open_spool(perch.zibery, perch.dir);
            if (db.is_ok()) held.emplace(std::move(db).value());
        }
        const std::optional<std::int64_t> version = data_version(held);
        auto taken = spool_take(perch, request, counted, notice);
        if (taken.is_err()) {
            return Error{"cannot read the spool of " + std::string(perch.id) + ": " +
                         taken.error().message};
        }
        if (!taken.value().empty() || handed || !deadline) return std::move(taken).value();
        // Waits for a change worth another look.
        for (;;) {
            if (cancel != nullptr && cancel->raised())
                return Error{"cancelled", ErrorCode::Cancelled};
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) return std::vector<SpoolMessage>{};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            if (watch) {
                (void)watch->wait(left, cancel);
            } else {
                // Without a watch (the system refused one) the spool is
                // looked at again twice a second.
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(500)));
            }
            if (!version) break;
            // A writer's own writes may have woken the reader before its
            // commit: the commit is done once its write lock can be had.
            (void)WriteTransaction::begin(*held);
            if (data_version(held) != version) break;
        }
    }
}

}  // namespace

InboxMessage inbox_message(const SpoolMessage& m) {
    return {m.id, m.from, m.text, m.created_at, unless_empty(m.key), unless_empty(m.reply_to)};
}

Result<std::optional<SpoolMessage>, Error> wait_and_take_one(
    const Perch& perch, const TakeRequest& request, std::chrono::steady_clock::time_point deadline,
    const HandOver& hand_over, const Wakeup* cancel) {
    TakeRequest one = request;
    one.limit = 1;
    auto taken = take_waiting(perch, one, deadline, hand_over, cancel);
    if (taken.is_err()) return std::move(taken).error();
    if (taken.value().empty()) return std::optional<SpoolMessage>{};
    return std::optional<SpoolMessage>{std::move(taken.value().front())};
}

Result<InboxOutcome, Error> inbox_result(const Home& home, const InboxRequest& request,
                                         const InboxPrinter& print) {
    if (!is_usable_perch_id(request.id)) {
        return Error{"not a usable perch id: " + std::string(request.id)};
    }
    const Perch perch = resolve_perch(home, request.id);
    if (!is_dir(perch.dir)) {
        return Error{"no perch named " + std::string(request.id)};
    }
    InboxOutcome outcome{request.id, {}};
    bool printed = false;
    bool print_failed = false;
    const HandOver hand_over = [&](const std::vector<SpoolMessage>& messages) {
        outcome.messages.clear();
        for (const SpoolMessage& m : messages) outcome.messages.push_back(inbox_message(m));
        printed = true;
        print_failed = !print(outcome);
        return !print_failed;
    };
    TakeRequest take;
    take.peek = request.peek;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request.wait) deadline = std::chrono::steady_clock::now() + *request.wait;
    auto taken = take_waiting(perch, take, deadline, hand_over, request.cancel, request.notice);
    if (taken.is_err()) return std::move(taken).error();
    if (print_failed) return Error{"cannot write standard output; the messages stay pending"};
    if (!printed) {
        outcome.messages.clear();
        if (!print(outcome)) return Error{"cannot write standard output"};
    }
    return outcome;
}

Result<WhoamiOutcome, Error> whoami_of(const Home& home, std::string_view id) {
    if (!is_usable_perch_id(id)) {
        return Error{"not a usable perch id: " + std::string(id)};
    }
    const Perch perch = resolve_perch(home, id);
    const auto record = read_info_json(perch.dir);
    return WhoamiOutcome{std::string(id), record && record->state == PerchState::Live &&
                                              is_online_by_pid_or_parent(perch.dir, record)};
}

namespace {

std::string inbox_text(const Voice& voice, const InboxOutcome& outcome) {
    if (outcome.messages.empty()) return "no messages for " + voice.name(outcome.zib_id) + "\n";
    std::string text;
    for (const InboxMessage& m : outcome.messages) {
        const std::string from = m.from.empty() ? std::string("(no sender)") : voice.name(m.from);
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(m.created_at));
        std::string about = "  " + utc_time_text(when);
        if (m.message) about += "  [" + voice.name(short_id(*m.message)) + "]";
        if (m.reply_to) about += "  re " + voice.name(short_id(*m.reply_to));
        text += voice.tone(Tone::Bold, "from " + from) + voice.tone(Tone::Dim, about) + "\n";
        text += voice.lines(m.text) + "\n\n";
    }
    return text;
}

// The thread that holds message `id`, from every spool, oldest first; it
// takes nothing.
Result<InboxOutcome, Error> thread_outcome(const Home& home, std::string zib_id,
                                           std::string_view id) {
    const std::vector<StoredMessage> all = every_stored_message(home);
    auto found = find_message(all, id);
    if (found.is_err()) return std::move(found).error();
    InboxOutcome outcome{std::move(zib_id), {}};
    for (const StoredMessage& m : thread_of(all, found.value())) {
        outcome.messages.push_back(
            {m.row, m.from, m.text, m.at_ms / 1000, unless_empty(m.key), unless_empty(m.reply_to)});
    }
    return outcome;
}

Result<Unit, Error> run_inbox(const Context& context, const Args& args, const Handover& handover) {
    InboxRequest request;
    request.id = args.text("id").value_or(context.self);
    if (const auto thread = args.text("thread")) {
        auto outcome = thread_outcome(context.home, request.id, *thread);
        if (outcome.is_err()) return std::move(outcome).error();
        handover(shown(outcome.value(), inbox_text));
        return Unit{};
    }
    if (request.id.empty()) return Error{"give a perch id or set ZIB", ErrorCode::Usage};
    request.peek = args.flag("peek");
    if (const auto wait = args.seconds("wait_seconds"); wait && *wait > 0) {
        request.wait = milliseconds_of(*wait);
    }
    request.cancel = context.cancel;
    request.notice = context.notice;
    auto taken = inbox_result(context.home, request, [&](const InboxOutcome& outcome) {
        return handover(shown(outcome, inbox_text));
    });
    if (taken.is_err()) return std::move(taken).error();
    return Unit{};
}

// The words of `zib list` for one perch: "alpha: live, online, state live";
// "unknown" for the state of a perch without a valid record.
struct WhoamiShown {
    WhoamiOutcome outcome;
    bool online = false;
    std::string state;
};

std::string whoami_text(const Voice& voice, const WhoamiShown& me) {
    return voice.name(me.outcome.zib_id) + ": " + (me.outcome.is_live ? "live" : "not live") +
           ", " + (me.online ? "online" : "offline") + ", state " + me.state + "\n";
}

Result<Unit, Error> run_whoami(const Context& context, const Args& /*args*/,
                               const Handover& handover) {
    if (context.self.empty()) {
        return Error{"ZIB is not set: this session has no perch (zib perch <id> starts one)"};
    }
    if (!is_usable_perch_id(context.self)) {
        return Error{"ZIB is not a usable perch id: " + context.self};
    }
    auto me = whoami_of(context.home, context.self);
    if (me.is_err()) return std::move(me).error();
    const Perch perch = resolve_perch(context.home, context.self);
    const auto record = read_info_json(perch.dir);
    const WhoamiShown seen{
        me.value(), is_online_by_pid_or_parent(perch.dir, record),
        record ? std::string(perch_state_json_name(record->state)) : std::string("unknown")};
    Shown s;
    s.json_text = [&] { return to_json_text(seen.outcome); };
    s.json_value = [&] { return to_json_value(seen.outcome); };
    s.text = [&](const Voice& voice) { return whoami_text(voice, seen); };
    handover(s);
    return Unit{};
}

}  // namespace

Operation inbox_operation() {
    return {.name = "inbox",
            .summary = "Show and take a perch's pending messages",
            .params = {{.key = "id",
                        .name = "id",
                        .help = "Perch id (default: $ZIB)",
                        .reach = Reach::CommandLine,
                        .perch_id = true},
                       {.key = "peek",
                        .name = "--peek",
                        .type = ParamType::Flag,
                        .help = "Show without marking delivered",
                        .tool_help = "Show the messages without marking them read"},
                       {.key = "wait_seconds",
                        .name = "--wait",
                        .type = ParamType::Seconds,
                        .help = "When nothing is pending, wait up to this many seconds for a "
                                "message",
                        .tool_help = "When nothing is pending, wait up to this many seconds for "
                                     "a message (default 0)"},
                       {.key = "thread",
                        .name = "--thread",
                        .help = "Show the thread holding this message id instead (takes nothing)",
                        .tool_help = "A message id: show the thread holding it instead, oldest "
                                     "first, from every spool (marks nothing read)"}},
            .run = run_inbox,
            .tool_title = "Read messages",
            .tool_description =
                "Returns the messages sent to this session's perch, oldest first, and marks them "
                "read (peek: marks nothing). With wait_seconds it waits for the next message when "
                "none is pending. Each message has its id (message) and the id of the message it "
                "answers (reply_to); answer one with the reply tool.",
            .output_schema = json_schema_of<InboxOutcome>,
            .may_wait =
                [](const Args& args) {
                    const auto wait = args.seconds("wait_seconds");
                    return wait && *wait > 0;
                },
            .json_help = "Print the messages as JSON"};
}

Operation whoami_operation() {
    return {.name = "whoami",
            .summary = "Show this session's perch ($ZIB)",
            .params = {},
            .run = run_whoami,
            .tool_title = "This session's perch",
            .tool_description =
                "Names this session's perch and says whether it is live (a "
                "session's perch that is up).",
            .read_only = true,
            .output_schema = json_schema_of<WhoamiOutcome>};
}

}  // namespace zib
