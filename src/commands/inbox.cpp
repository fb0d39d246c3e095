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
    const Wakeup* cancel, const std::function<bool()>& settled = {}) {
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
        auto taken = spool_take(perch, request, counted);
        if (taken.is_err()) {
            return Error{"cannot read the spool of " + std::string(perch.id) + ": " +
                         taken.error().message};
        }
        if (!taken.value().empty() || handed || !deadline) return std::move(taken).value();
        if (settled && settled()) return std::vector<SpoolMessage>{};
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
    const Perch& perch, const TakeRequest& request,
    std::optional<std::chrono::steady_clock::time_point> deadline, const HandOver& hand_over,
    const Wakeup* cancel, const std::function<bool()>& settled) {
    TakeRequest one = request;
    one.limit = 1;
    auto taken = take_waiting(perch, one, deadline, hand_over, cancel, settled);
    if (taken.is_err()) return std::move(taken).error();
    if (taken.value().empty()) return std::optional<SpoolMessage>{};
    return std::optional<SpoolMessage>{std::move(taken.value().front())};
}

namespace {

// The perch whose mail a reader asks for: an error when the id is unusable
// or names no perch.
Result<Perch, Error> mail_perch(const Home& home, std::string_view id) {
    if (!is_usable_perch_id(id)) return Error{"not a usable perch id: " + std::string(id)};
    Perch perch = resolve_perch(home, id);
    if (!is_dir(perch.dir)) return Error{"no perch named " + std::string(id)};
    return perch;
}

// Hands the pending messages to `print` once, waiting until `deadline` when
// none is pending, and marks them delivered unless peeking or `print`
// failed. When none came: with `even_none` an empty list is printed, else
// nothing. Whether anything was printed; `outcome` holds what was.
Result<bool, Error> hand_out(const Perch& perch, const InboxRequest& request,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             bool even_none, InboxOutcome& outcome, const InboxPrinter& print) {
    outcome = InboxOutcome{request.id, {}};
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
    auto taken = take_waiting(perch, take, deadline, hand_over, request.cancel);
    if (taken.is_err()) return std::move(taken).error();
    if (print_failed) return Error{"cannot write standard output; the messages stay pending"};
    if (!printed && even_none) {
        if (!print(outcome)) return Error{"cannot write standard output"};
        printed = true;
    }
    return printed;
}

}  // namespace

Result<InboxOutcome, Error> inbox_result(const Home& home, const InboxRequest& request,
                                         const InboxPrinter& print) {
    auto perch = mail_perch(home, request.id);
    if (perch.is_err()) return std::move(perch).error();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request.wait) deadline = std::chrono::steady_clock::now() + *request.wait;
    InboxOutcome outcome;
    auto printed = hand_out(perch.value(), request, deadline, true, outcome, print);
    if (printed.is_err()) return std::move(printed).error();
    return outcome;
}

Result<WhoamiOutcome, Error> whoami_of(const Home& home, std::string_view id) {
    if (!is_usable_perch_id(id)) {
        return Error{"not a usable perch id: " + std::string(id)};
    }
    const Perch perch = resolve_perch(home, id);
    if (!is_dir(perch.dir)) return Error{"no perch named " + std::string(id)};
    const auto record = read_info_json(perch.dir);
    const bool online = is_online_by_pid_or_parent(perch.dir, record);
    return WhoamiOutcome{
        std::string(id), is_live_perch(record, online), online,
        record ? std::string(perch_state_json_name(record->state)) : std::string("unknown")};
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

// Hands the messages over as the caller reads them: a tool call's record
// names each message by its id alone, without the spool's row number.
// `handed_out` of them are marked read once they are shown.
bool hand_inbox_over(const Context& context, const Handover& handover, const InboxOutcome& outcome,
                     std::size_t handed_out) {
    Shown s = shown(outcome, inbox_text);
    std::optional<SessionInboxOutcome> view;
    if (context.tool_call) {
        view = session_view(outcome);
        s.json_text = [&view] { return to_json_text(*view); };
        s.json_value = [&view] { return to_json_value(*view); };
    }
    s.handed_out = handed_out;
    return handover(s);
}

// What a run of inbox asks for; an error when it names no perch.
Result<InboxRequest, Error> inbox_request(const Context& context, const Args& args) {
    InboxRequest request;
    request.id = args.text("id").value_or(context.self);
    if (request.id.empty()) return Error{"give a perch id or set ZIB", ErrorCode::Usage};
    request.peek = args.flag("peek");
    if (const auto wait = args.seconds("wait_seconds"); wait && *wait > 0) {
        request.wait = milliseconds_of(*wait);
    }
    request.cancel = context.cancel;
    return request;
}

// Hands what a take printed over: all of it is marked read unless peeking.
bool hand_taken_over(const Context& context, const Handover& handover, const InboxRequest& request,
                     const InboxOutcome& outcome) {
    return hand_inbox_over(context, handover, outcome, request.peek ? 0 : outcome.messages.size());
}

Result<Unit, Error> run_inbox(const Context& context, const Args& args, const Handover& handover) {
    if (const auto thread = args.text("thread")) {
        auto outcome =
            thread_outcome(context.home, args.text("id").value_or(context.self), *thread);
        if (outcome.is_err()) return std::move(outcome).error();
        hand_inbox_over(context, handover, outcome.value(), 0);
        return Unit{};
    }
    auto request = inbox_request(context, args);
    if (request.is_err()) return std::move(request).error();
    auto taken = inbox_result(context.home, request.value(), [&](const InboxOutcome& outcome) {
        return hand_taken_over(context, handover, request.value(), outcome);
    });
    if (taken.is_err()) return std::move(taken).error();
    return Unit{};
}

// The same with the wait held by the caller: each look takes what is
// pending, and the last hands out an empty list when nothing came.
Result<std::optional<MailWait>, Error> park_inbox(const Context& context, const Args& args,
                                                  const Handover& handover) {
    auto request = inbox_request(context, args);
    if (args.text("thread") || request.is_err() || !request.value().wait) {
        auto ran = run_inbox(context, args, handover);
        if (ran.is_err()) return std::move(ran).error();
        return std::optional<MailWait>{};
    }
    auto perch = mail_perch(context.home, request.value().id);
    if (perch.is_err()) return std::move(perch).error();
    MailWait wait;
    wait.dir = perch.value().dir;
    wait.deadline = std::chrono::steady_clock::now() + *request.value().wait;
    // The looks never wait: nothing for a cancel to end.
    request.value().cancel = nullptr;
    Context kept = context;
    kept.cancel = nullptr;
    wait.look = [context = std::move(kept), perch = std::move(perch).value(),
                 request = std::move(request).value(), handover](bool last) -> Result<bool, Error> {
        InboxOutcome outcome;
        return hand_out(perch, request, std::nullopt, last, outcome,
                        [&](const InboxOutcome& taken) {
                            return hand_taken_over(context, handover, request, taken);
                        });
    };
    return std::optional<MailWait>{std::move(wait)};
}

// The words of `zib list` for one perch: "alpha: live, online, state live";
// "unknown" for the state of a perch without a valid record.
std::string whoami_text(const Voice& voice, const WhoamiOutcome& me) {
    return voice.name(me.zib_id) + ": " + (me.is_live ? "live" : "not live") + ", " +
           (me.online.value_or(false) ? "online" : "offline") + ", state " +
           voice.name(me.state.value_or("unknown")) + "\n";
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
    if (me.is_err()) {
        return Error{me.error().message + " (ZIB names it; zib perch " + context.self +
                     " brings it up)"};
    }
    handover(shown(me.value(), whoami_text));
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
                        .message_id = true,
                        .tool_help = "A message id: show the thread holding it instead, oldest "
                                     "first, from every spool (marks nothing read)"}},
            .run = run_inbox,
            .tool_title = "Read messages",
            .tool_description =
                "Returns the messages sent to this session's perch, oldest first, and marks them "
                "read (peek: marks nothing). With wait_seconds it waits for the next message when "
                "none is pending. Each message has its id (message) and the id of the message it "
                "answers (reply_to); answer one with the reply tool.",
            .output_schema = json_schema_of<SessionInboxOutcome>,
            .may_wait =
                [](const Args& args) {
                    const auto wait = args.seconds("wait_seconds");
                    return wait && *wait > 0;
                },
            .park = park_inbox,
            .json_help = "Print the messages as JSON",
            .examples = {"zib inbox alpha", "zib inbox alpha --peek", "zib inbox alpha --wait 30",
                         "zib inbox --thread 8d41e0c2"}};
}

Operation whoami_operation() {
    return {.name = "whoami",
            .summary = "Show this session's perch ($ZIB)",
            .params = {},
            .run = run_whoami,
            .tool_title = "This session's perch",
            .tool_description =
                "Names this session's perch and says whether it is live (a "
                "session's perch that is up), whether it is online and the state its record "
                "holds.",
            .read_only = true,
            .output_schema = json_schema_of<WhoamiOutcome>,
            .examples = {"zib whoami", "zib whoami --json"}};
}

}  // namespace zib
