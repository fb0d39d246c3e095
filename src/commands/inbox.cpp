#include "commands/inbox.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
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
#include "commands/paged.h"
#include "commands/route.h"
#include "commands/short_id.h"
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
    const Wakeup* cancel, const std::function<bool()>& settled = {},
    const TakeNotice& notice = {}) {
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
            return Error{
                "cannot read the spool of " + std::string(perch.id) + ": " + taken.error().message,
                ErrorCode::Store};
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
    if (!is_usable_perch_id(id)) {
        return Error{"not a usable perch id: " + std::string(id), ErrorCode::Invalid};
    }
    Perch perch = resolve_perch(home, id);
    if (!is_dir(perch.dir)) return Error{"no perch named " + std::string(id), ErrorCode::NotFound};
    return perch;
}

// Takes the pages: each claimed, handed to `print`, then marked (unless
// peeking), and the next one taken only then. Only the first waits. When
// nothing came at all: with `even_none` an empty page is printed, else
// nothing. Whether anything was printed.
Result<bool, Error> take_pages(const Home& home, const InboxRequest& request, bool every_page,
                               bool even_none, const InboxPagePrinter& print) {
    auto found = mail_perch(home, request.id);
    if (found.is_err()) return std::move(found).error();
    const Perch& perch = found.value();
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    const Deadline deadline =
        request.wait ? Deadline(std::chrono::steady_clock::now() + *request.wait) : std::nullopt;
    bool printed_any = false;
    std::int64_t after_id = 0;
    for (;;) {
        TakeRequest take;
        take.peek = request.peek;
        take.after_id = after_id;
        take.limit = kInboxPageMessages;
        take.max_bytes = kInboxPageBytes;
        bool printed = false;
        bool print_failed = false;
        bool last = true;
        const HandOver hand_over = [&](const std::vector<SpoolMessage>& messages) {
            InboxOutcome page{request.id, {}};
            std::size_t bytes = 0;
            for (const SpoolMessage& m : messages) {
                page.messages.push_back(inbox_message(m));
                bytes += m.text.size();
            }
            // A page that is not full is the last: nothing else was pending.
            const bool full = messages.size() >= take.limit || bytes >= take.max_bytes;
            last = !every_page || !full;
            printed = true;
            print_failed = !print(page, last);
            return !print_failed;
        };
        auto taken = take_waiting(perch, take, printed_any ? Deadline() : deadline, hand_over,
                                  request.cancel, {}, request.notice);
        if (taken.is_err()) return std::move(taken).error();
        if (print_failed) {
            return Error{printed_any ? "cannot write standard output; the messages not written "
                                       "out stay pending"
                                     : "cannot write standard output; the messages stay pending",
                         ErrorCode::Io};
        }
        if (!printed) {
            // Nothing (more) came: the end of what was shown.
            if (!printed_any && !even_none) return false;
            if (!print(InboxOutcome{request.id, {}}, true)) {
                return Error{"cannot write standard output", ErrorCode::Io};
            }
            return true;
        }
        printed_any = true;
        if (last || taken.value().empty()) return true;
        after_id = taken.value().back().id;
    }
}

}  // namespace

Result<InboxOutcome, Error> inbox_result(const Home& home, const InboxRequest& request,
                                         const InboxPrinter& print) {
    InboxOutcome outcome{request.id, {}};
    auto taken = take_pages(home, request, /*every_page=*/false, /*even_none=*/true,
                            [&](const InboxOutcome& page, bool /*last*/) {
                                outcome = page;
                                return print(outcome);
                            });
    if (taken.is_err()) return std::move(taken).error();
    return outcome;
}

Result<Unit, Error> inbox_pages(const Home& home, const InboxRequest& request,
                                const InboxPagePrinter& print) {
    auto taken = take_pages(home, request, /*every_page=*/true, /*even_none=*/true, print);
    if (taken.is_err()) return std::move(taken).error();
    return Unit{};
}

Result<WhoamiOutcome, Error> whoami_of(const Home& home, std::string_view id) {
    if (!is_usable_perch_id(id)) {
        return Error{"not a usable perch id: " + std::string(id), ErrorCode::Invalid};
    }
    const Perch perch = resolve_perch(home, id);
    if (!is_dir(perch.dir)) return Error{"no perch named " + std::string(id), ErrorCode::NotFound};
    const auto record = read_info_json(perch.dir);
    const bool online = is_perch_online(routes(), {id, perch.dir, record});
    return WhoamiOutcome{
        std::string(id), is_live_perch(record, online), online,
        record ? std::string(perch_state_json_name(record->state)) : std::string("unknown")};
}

std::string outside_name(const Voice& voice, std::string_view name) {
    return voice.name(escape_for_terminal(name));
}

std::string message_lines(const Voice& voice, std::string_view text) {
    return voice.lines(indented_text(text, kMessageIndent));
}

namespace {

// One message for people: a header line of ours (sender, time, id and what
// it answers), then its text, each line indented, then a blank line.
std::string message_block(const Voice& voice, const InboxMessage& m) {
    const std::string from =
        m.from.empty() ? std::string("(no sender)") : outside_name(voice, m.from);
    std::string about = "  " + utc_time_text_of_seconds(m.created_at);
    if (m.message) about += "  [" + outside_name(voice, short_id(*m.message)) + "]";
    if (m.reply_to) about += "  re " + outside_name(voice, short_id(*m.reply_to));
    return voice.tone(Tone::Bold, "from " + from) + voice.tone(Tone::Dim, about) + "\n" +
           message_lines(voice, m.text) + "\n\n";
}

std::string inbox_text(const Voice& voice, const InboxOutcome& outcome) {
    if (outcome.messages.empty()) {
        return "no messages for " + outside_name(voice, outcome.zib_id) + "\n";
    }
    std::string text;
    for (const InboxMessage& m : outcome.messages) text += message_block(voice, m);
    return text;
}

// An inbox shown a page at a time.
using PagedInbox = PagedShow<InboxOutcome, InboxMessage>;

PagedInbox paged_inbox(const std::string& zib_id, const Handover& handover) {
    return PagedInbox(
        InboxOutcome{zib_id, {}}, &InboxOutcome::messages, "messages",
        [](const Voice& voice, const InboxOutcome& page, bool nothing_before) {
            if (page.messages.empty() && !nothing_before) return std::string();
            return inbox_text(voice, page);
        },
        handover);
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

// A message of a thread as the inbox shows it.
InboxMessage thread_message(const StoredMessage& m) {
    return {m.row, m.from, m.text, m.at_ms / 1000, unless_empty(m.key), unless_empty(m.reply_to)};
}

// The thread that holds message `id`, from every spool, oldest first, a
// page at a time; it takes nothing. A tool's result is one record: it holds
// the newest of the thread, as many as a page takes.
Result<Unit, Error> show_thread(const Context& context, const std::string& zib_id,
                                std::string_view id, const Handover& handover) {
    const std::filesystem::path zibery = zibery_dir(context.home);
    SpoolReaders readers(zibery);
    const std::vector<Perch> perches = perch_dirs(zibery);
    auto found = find_message(readers, perches, id);
    if (found.is_err()) return std::move(found).error();
    const std::vector<StoredMessage> heads = thread_of(readers, perches, found.value());
    const auto whole = [&](const StoredMessage& head) -> std::optional<InboxMessage> {
        auto reader = readers.of_id(head.to);
        if (reader.is_err() || reader.value() == nullptr) return std::nullopt;
        auto row = reader.value()->row(head.row);
        if (row.is_err() || !row.value()) return std::nullopt;
        return thread_message(*row.value());
    };
    PagedInbox shown = paged_inbox(zib_id, handover);
    InboxOutcome page{zib_id, {}};
    std::size_t bytes = 0;
    const auto full = [&] {
        return page.messages.size() >= kInboxPageMessages || bytes >= kInboxPageBytes;
    };
    if (context.tool_call) {
        for (auto head = heads.rbegin(); head != heads.rend() && !full(); ++head) {
            if (auto m = whole(*head)) {
                bytes += m->text.size();
                page.messages.push_back(std::move(*m));
            }
        }
        std::reverse(page.messages.begin(), page.messages.end());
        hand_inbox_over(context, handover, page, 0);
        return Unit{};
    }
    for (const StoredMessage& head : heads) {
        auto m = whole(head);
        if (!m) continue;
        bytes += m->text.size();
        page.messages.push_back(std::move(*m));
        if (!full()) continue;
        if (!shown.page(page, false)) return Error{"cannot write standard output", ErrorCode::Io};
        page.messages.clear();
        bytes = 0;
    }
    if (!shown.page(page, true)) return Error{"cannot write standard output", ErrorCode::Io};
    return Unit{};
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
    request.notice = context.notice;
    return request;
}

// Hands a page that a take printed over: all of it is marked read unless
// peeking.
bool hand_taken_over(const Context& context, const Handover& handover, const InboxRequest& request,
                     const InboxOutcome& outcome) {
    return hand_inbox_over(context, handover, outcome, request.peek ? 0 : outcome.messages.size());
}

Result<Unit, Error> run_inbox(const Context& context, const Args& args, const Handover& handover) {
    if (const auto thread = args.text("thread")) {
        return show_thread(context, args.text("id").value_or(context.self), *thread, handover);
    }
    auto asked = inbox_request(context, args);
    if (asked.is_err()) return std::move(asked).error();
    const InboxRequest& request = asked.value();
    // A tool's result is one record: one page of messages; the rest stay
    // pending for the next call. The command line writes every page.
    if (context.tool_call) {
        auto taken = inbox_result(context.home, request, [&](const InboxOutcome& outcome) {
            return hand_taken_over(context, handover, request, outcome);
        });
        if (taken.is_err()) return std::move(taken).error();
        return Unit{};
    }
    PagedInbox pages = paged_inbox(request.id, handover);
    return inbox_pages(context.home, request,
                       [&](const InboxOutcome& page, bool last) { return pages.page(page, last); });
}

// The same with the wait held by the caller: each look takes a page of
// what is pending, and the last hands out an empty list when nothing came.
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
    request.value().wait.reset();
    request.value().cancel = nullptr;
    Context kept = context;
    kept.cancel = nullptr;
    wait.look = [context = std::move(kept), request = std::move(request).value(),
                 handover](bool last) -> Result<bool, Error> {
        return take_pages(context.home, request, /*every_page=*/false, /*even_none=*/last,
                          [&](const InboxOutcome& page, bool /*last page*/) {
                              return hand_taken_over(context, handover, request, page);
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
        return Error{"ZIB is not set: this session has no perch (zib perch <id> starts one)",
                     ErrorCode::NotFound};
    }
    if (!is_usable_perch_id(context.self)) {
        return Error{"ZIB is not a usable perch id: " + context.self, ErrorCode::Invalid};
    }
    auto me = whoami_of(context.home, context.self);
    if (me.is_err()) {
        return Error{
            me.error().message + " (ZIB names it; zib perch " + context.self + " brings it up)",
            me.error().code};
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
                "read (peek: marks nothing): at most 200 of them, or 512 KiB of text, per "
                "call; call again for the rest. With wait_seconds it waits for the next message "
                "when none is pending. Each message has its id (message) and the id of the "
                "message it answers (reply_to); answer one with the reply tool. With thread, the "
                "newest of that thread, as many as one call returns.",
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
