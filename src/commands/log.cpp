/*
 * Turns a log request into an ordered run of messages and hands them to a callback, which either
 * fills pages for printing, keeps the newest page for a tool, or feeds the follower. The request
 * is checked first, then the spools are walked, or one thread is gathered, and each stored row
 * becomes an entry for the text layout. Along the way a backlog records how far each spool was
 * read, which rows were shown pending and which spools failed, so that following can start exactly
 * where the first showing ended. Unreadable spools do not stop the walk; the callers decide when
 * to report them.
 */
#include "commands/log.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/time_text.h"
#include "commands/inbox.h"
#include "commands/log_internal.h"
#include "commands/paged.h"
#include "commands/short_id.h"
#include "home/layout.h"
#include "home/message_store.h"
#include "home/perch_path.h"

namespace zib {

namespace fs = std::filesystem;
using namespace log_detail;

namespace {

// The spools a log of one perch (or of all) reads: its own whole, and of
// the others what it sent.
std::vector<SpoolSource> sources_of(const std::vector<Perch>& perches, const std::string& perch) {
    // One source per perch, in the same order: each_selected matches the walk's last rows back to
    // perches by index, so nothing may be skipped or reordered here.
    std::vector<SpoolSource> sources;
    for (const Perch& p : perches) {
        SpoolSource source{p};
        if (!perch.empty() && p.id != perch) source.from = perch;
        sources.push_back(std::move(source));
    }
    return sources;
}

}  // namespace

namespace log_detail {

// Empty keys and reply marks become absent values, which the text layout shows as blanks. Only
// pending and handed out can come from a row itself; answered depends on another message and is
// set by answered().
LogEntry entry_of(const StoredMessage& m) {
    LogEntry entry;
    entry.at = m.at_ms;
    entry.from = m.from;
    entry.to = m.to;
    if (!m.key.empty()) entry.message = m.key;
    if (!m.reply_to.empty()) entry.reply_to = m.reply_to;
    entry.state = m.delivered ? LogState::HandedOut : LogState::Pending;
    entry.text = m.text;
    return entry;
}

// An empty perch stands for all of them and passes. The id is checked before it is resolved to a
// directory, so unusable text gives Invalid and a well-formed id without a directory gives
// NotFound.
Result<Unit, Error> check_request(const Home& home, const LogRequest& request) {
    if (request.perch.empty()) return Unit{};
    if (!is_usable_perch_id(request.perch)) {
        return Error{"not a usable perch id: " + request.perch, ErrorCode::Invalid};
    }
    if (!is_dir(resolve_perch(home, request.perch).dir)) {
        return Error{"no perch named " + request.perch, ErrorCode::NotFound};
    }
    return Unit{};
}

// Calls show for each selected message and fills the backlog. A show that returns false ends the
// showing but is still a success here, so a caller that stops early must remember why. Errors are
// returned for a bad request or a thread that is not found; a spool that cannot be read goes into
// the backlog instead.
Result<Unit, Error> each_selected(const Home& home, const LogRequest& request,
                                  const std::function<bool(const LogEntry&)>& show,
                                  Backlog& backlog) {
    if (auto checked = check_request(home, request); checked.is_err()) {
        return std::move(checked).error();
    }
    const fs::path zibery = zibery_dir(home);
    SpoolReaders readers(zibery);
    const std::vector<Perch> perches = perch_dirs(zibery);
    backlog.selection = Selection{request.perch, std::nullopt};
    // Taken before any row is read: a spool file swapped in later then differs from the one noted,
    // and the follower starts it again from its first row.
    for (const Perch& perch : perches) {
        backlog.spool_files[perch.dir] = file_identity(perch.dir / names::spool_db);
    }
    // Filed under the directory of the target, because the row number belongs to the target's
    // spool; the follower looks pending rows up by that same directory.
    const auto note_pending = [&](const StoredMessage& m) {
        if (!m.delivered) backlog.pending[resolve_perch(zibery, m.to).dir].insert(m.row);
    };
    if (request.thread.empty()) {
        WalkRead read =
            walk_in_order(readers, sources_of(perches, request.perch), [&](const StoredMessage& m) {
                note_pending(m);
                return show(entry_of(m));
            });
        // The walk returns one last row for each source, in source order, which is the order of
        // perches.
        for (std::size_t i = 0; i < perches.size(); ++i) {
            backlog.last_rows[perches[i].dir] = read.last_rows[i];
        }
        backlog.unreadable = std::move(read.unreadable);
        return Unit{};
    }
    // A thread: the rows there are now first, so that what comes while
    // the thread is read is shown by a follower after it.
    for (const Perch& perch : perches) {
        auto reader = readers.of(perch);
        if (reader.is_err()) {
            backlog.unreadable.push_back({perch.id, std::move(reader).error()});
            continue;
        }
        // A perch without a reader is no error. It gets no last row, so a follower begins it at
        // row 0.
        if (reader.value() == nullptr) continue;
        auto last = reader.value()->last_row();
        if (last.is_ok()) backlog.last_rows[perch.dir] = last.value();
    }
    auto found = find_message(readers, perches, request.thread);
    if (found.is_err()) return std::move(found).error();
    const std::vector<StoredMessage> heads = thread_of(readers, perches, found.value());
    Selection& selection = backlog.selection;
    selection.thread.emplace();
    // All keys of the thread are collected before anything is shown, since the selection is asked
    // about every head in the next loop and by the follower afterwards.
    for (const StoredMessage& m : heads) {
        if (!m.key.empty()) selection.thread->insert(m.key);
    }
    for (const StoredMessage& head : heads) {
        if (!selection.wants(head)) continue;
        auto reader = readers.of_id(head.to);
        if (reader.is_err() || reader.value() == nullptr) continue;
        // The row is read afresh for its text and its present state. One that has gone or cannot
        // be read since the thread was gathered is passed over, and the rest of the thread is
        // still shown.
        auto row = reader.value()->row(head.row);
        if (row.is_err() || !row.value()) continue;
        note_pending(*row.value());
        // The last rows were noted before the thread was read, so a reply stored in between is
        // both shown here and found again by the follower. This key lets the follower skip the
        // second showing.
        if (!head.key.empty()) backlog.shown_keys.insert(head.key);
        if (!show(entry_of(*row.value()))) break;
    }
    return Unit{};
}

// Builds the change entry for the message that a new reply answers, or nothing when the reply has
// no full mark, its message is not found or not selected, or the row cannot be read.
std::optional<LogEntry> answered(const fs::path& zibery, const Selection& selection,
                                 const StoredMessage& reply) {
    if (reply.reply_to.size() != 32) return std::nullopt;
    SpoolReaders readers(zibery);
    const std::vector<Perch> perches = perch_dirs(zibery);
    const auto head = head_with_key(readers, perches, reply.reply_to, reply.from);
    if (!head || !selection.wants(*head)) return std::nullopt;
    // The answered message lies in the spool of the perch it was sent to, not in the one that
    // holds the reply.
    auto reader = readers.of_id(head->to);
    if (reader.is_err() || reader.value() == nullptr) return std::nullopt;
    auto row = reader.value()->row(head->row);
    if (row.is_err() || !row.value()) return std::nullopt;
    LogEntry entry = entry_of(*row.value());
    // Replaces the state taken from the row. Setting the change time makes the text layout show
    // when the reply came and leave out the message's text.
    entry.state = LogState::Answered;
    entry.changed_at = reply.at_ms;
    return entry;
}

}  // namespace log_detail

namespace {

// The error of the spools that could not be read, in the words inbox uses
// for one: the first, and how many more.
Result<Unit, Error> unread_error(const std::vector<UnreadableSpool>& unreadable) {
    // With three unreadable spools the result is the first one's message followed by "(and 2 more
    // spools)".
    if (unreadable.empty()) return Unit{};
    std::string why = unreadable.front().why.message;
    if (unreadable.size() > 1) {
        why += " (and " + std::to_string(unreadable.size() - 1) + " more spools)";
    }
    return Error{why, ErrorCode::Store};
}

// The word is padded before it is toned, so the width counts only the visible letters. "handed
// out" fills the ten columns exactly.
std::string state_text(const Voice& voice, LogState state) {
    switch (state) {
        case LogState::Pending:
            return voice.tone(Tone::Warn, pad("pending", kLogStateWidth));
        case LogState::HandedOut:
            return voice.tone(Tone::Dim, pad("handed out", kLogStateWidth));
        case LogState::Answered:
            return voice.tone(Tone::Good, pad("answered", kLogStateWidth));
    }
    return pad("", kLogStateWidth);
}

// The short ids alone, one a line, as a person types them back. A key that
// is not a message id (another program's row) is left out.
std::string log_ids_text(const LogOutcome& outcome) {
    std::string text;
    for (const LogEntry& entry : outcome.messages) {
        if (!entry.message) continue;
        const std::string id = short_id(*entry.message);
        // The shortened id is kept only if the id pattern gives it back unchanged.
        if (message_id_pattern(id) == id) text += id + "\n";
    }
    return text;
}

// A log shown a page at a time.
using PagedLog = PagedShow<LogOutcome, LogEntry>;

// With ids_only, each page is its ids alone (log_ids_text).
PagedLog paged_log(const Handover& handover, bool ids_only) {
    return PagedLog(
        LogOutcome{}, &LogOutcome::messages, "messages",
        [ids_only](const Voice& voice, const LogOutcome& page, bool nothing_before) {
            if (ids_only) return log_ids_text(page);
            // A last page can be empty after full ones, so "no messages" is printed only when no
            // page came before it.
            if (page.messages.empty()) return nothing_before ? std::string("no messages\n") : "";
            std::string text;
            for (const LogEntry& entry : page.messages) text += log_entry_text(voice, entry);
            return text;
        },
        handover);
}

// The messages a log shows, handed over a page at a time; a spool that
// could not be read is the error after them.
Result<Unit, Error> show_log(const Home& home, const LogRequest& request, bool ids_only,
                             const Handover& handover) {
    // Pages are written while the walk runs, so no more than one page of texts is held at a time.
    PagedLog shown = paged_log(handover, ids_only);
    LogOutcome page;
    std::size_t bytes = 0;
    bool failed = false;
    bool any = false;
    Backlog backlog;
    auto each = each_selected(
        home, request,
        [&](const LogEntry& entry) {
            any = true;
            bytes += entry.text.size();
            page.messages.push_back(entry);
            // The limits are tested after the entry is added, so a page may pass the byte limit by
            // part of its last text. With 450 short messages, pages of 200 and 200 go out from
            // here and the remaining 50 go out as the last page below.
            if (page.messages.size() < kLogPageMessages && bytes < kLogPageBytes) return true;
            failed = !shown.page(page, false);
            page.messages.clear();
            bytes = 0;
            return !failed;
        },
        backlog);
    const Error unshown{"cannot write standard output", ErrorCode::Io};
    // Tested before the walk's own result, because a failed write only stops the walk and leaves
    // that result a success.
    if (failed) return unshown;
    if (each.is_err()) return each;
    auto unread = unread_error(backlog.unreadable);
    // Nothing to show but that a spool could not be read: that alone.
    if (unread.is_err() && !any) return unread;
    // The closing page is handed over even when it is empty, as after exactly 400 short messages,
    // because this call marks the end of the output.
    if (!shown.page(page, true)) return unshown;
    return unread;
}

Result<Unit, Error> run_log(const Context& context, const Args& args, const Handover& handover) {
    LogRequest request;
    if (const auto thread = args.text("thread")) {
        // Read as every command reads an id: an empty one is refused, not
        // taken for no thread at all.
        if (auto id = parse_message_id(*thread); id.is_err()) return std::move(id).error();
        request.thread = *thread;
    }
    // A thread alone is shown whole; else the caller's own perch is the
    // one shown unless another is named.
    if (!args.flag("all")) {
        // The caller's own perch is only a default. With a thread and no id the perch stays empty,
        // so the thread is not narrowed to the caller's messages; an id given along with a thread
        // is still applied.
        const std::string self = request.thread.empty() ? context.self : std::string();
        request.perch = args.text("id").value_or(self);
    }
    // A tool gets one bounded result in a single handover, so this branch comes before paging and
    // following.
    if (context.tool_call) {
        auto outcome = log_result(context.home, request);
        if (outcome.is_err()) return std::move(outcome).error();
        handover(shown(outcome.value(), [](const Voice& voice, const LogOutcome& o) {
            if (o.messages.empty()) return std::string("no messages\n");
            std::string text;
            for (const LogEntry& entry : o.messages) text += log_entry_text(voice, entry);
            return text;
        }));
        return Unit{};
    }
    if (!args.flag("follow")) return show_log(context.home, request, args.flag("ids"), handover);
    // The closures refer to the entry and are valid only during this call. The handover's answer
    // is passed back, and a false one ends the following.
    const LogSink show = [&](const LogEntry& entry) {
        Shown s;
        s.json_text = [&] { return to_json_text(entry); };
        s.json_value = [&] { return to_json_value(entry); };
        s.text = [&](const Voice& voice) { return log_entry_text(voice, entry); };
        return handover(s);
    };
    return follow_log(context.home, request, show, context.cancel, context.notice);
}

}  // namespace

// Walks everything selected but keeps only the tail, so memory stays bounded however long the log
// is. Unlike show_log, it returns an error and no messages if a spool could not be read.
Result<LogOutcome, Error> log_result(const Home& home, const LogRequest& request) {
    std::deque<LogEntry> newest;
    std::size_t bytes = 0;
    Backlog backlog;
    auto each = each_selected(
        home, request,
        [&](const LogEntry& entry) {
            bytes += entry.text.size();
            newest.push_back(entry);
            // Drops the oldest until both limits hold. Two texts of 300 KiB exceed 512 KiB
            // together, so the first goes; a single text of 600 KiB stays, because the newest
            // message is kept whatever its size.
            while (newest.size() > kLogPageMessages ||
                   (newest.size() > 1 && bytes > kLogPageBytes)) {
                bytes -= newest.front().text.size();
                newest.pop_front();
            }
            return true;
        },
        backlog);
    if (each.is_err()) return std::move(each).error();
    if (auto unread = unread_error(backlog.unreadable); unread.is_err()) {
        return std::move(unread).error();
    }
    LogOutcome outcome;
    outcome.messages.assign(std::make_move_iterator(newest.begin()),
                            std::make_move_iterator(newest.end()));
    return outcome;
}

std::string log_entry_text(const Voice& voice, const LogEntry& entry) {
    const std::int64_t when = entry.changed_at.value_or(entry.at);
    const std::string id = entry.message ? short_id(*entry.message) : std::string();
    const std::string re = entry.reply_to ? "re " + short_id(*entry.reply_to) : std::string();
    const std::string from =
        entry.from.empty() ? std::string("(no sender)") : outside_name(voice, entry.from);
    // Absent ids are padded to blanks so that the columns line up. The reply column is three wider
    // for its "re " prefix.
    std::string line = voice.tone(Tone::Dim, utc_time_text_of_ms(when)) + "  " +
                       voice.tone(Tone::Dim, pad(outside_name(voice, id), kShortIdDigits)) + "  " +
                       voice.tone(Tone::Dim, pad(outside_name(voice, re), kShortIdDigits + 3)) +
                       "  " + state_text(voice, entry.state) + "  " + pad(from, kLogNameWidth) +
                       " \u2192 ";
    const std::string to = outside_name(voice, entry.to);
    // A change tells of a message shown before: its text is not shown
    // again.
    if (entry.changed_at) return line + to + "\n";
    if (entry.text.find('\n') == std::string::npos) {
        // message_lines indents what it returns; the indent is cut off because this text continues
        // the line. An empty text ends the line after the target, without padding.
        const std::string text = message_lines(voice, entry.text).substr(kMessageIndent.size());
        if (text.empty()) return line + to + "\n";
        return line + pad(to, kLogNameWidth) + "  " + text + "\n";
    }
    line += to;
    // Each line of a longer text under the first, indented.
    return line + "\n" + message_lines(voice, entry.text) + "\n";
}

// Following and bare ids are offered on the command line only, and they exclude each other. The
// 200 messages and 512 KiB named in the tool description are the values of kLogPageMessages and
// kLogPageBytes written out by hand, so a change to either constant needs the same change here.
Operation log_operation() {
    return {.name = "log",
            .summary = "Show the messages the spools hold",
            .params = {{.key = "id",
                        .name = "id",
                        .help = "Perch whose messages to show, sent to it or by it (default: "
                                "$ZIB, else every perch; with --thread, the whole thread)",
                        .perch_id = true,
                        .excludes = "all",
                        .tool_help = "The perch whose messages to show, sent to it or by it "
                                     "(default: this session's perch)"},
                       {.key = "all",
                        .name = "--all",
                        .type = ParamType::Flag,
                        .help = "Show every perch's messages"},
                       {.key = "thread",
                        .name = "--thread",
                        .help = "Only the thread that holds this message (its id, or its first 8 "
                                "or more hex digits)",
                        .message_id = true},
                       {.key = "follow",
                        .name = "--follow",
                        .type = ParamType::Flag,
                        .help = "After them, show each new message as it comes, and each message "
                                "handed out or answered, until interrupted",
                        .reach = Reach::CommandLine},
                       {.key = "ids",
                        .name = "--ids",
                        .type = ParamType::Flag,
                        .help = "Print only the messages' ids (their first 12 digits), one per "
                                "line (for shell completion)",
                        .reach = Reach::CommandLine,
                        .excludes = "follow"}},
            .run = run_log,
            .tool_title = "Read the message log",
            .tool_description =
                "Returns the messages the spools hold, pending and handed out, oldest first: "
                "those sent to or by a perch (default: this session's perch), or every perch's "
                "(all), or only the thread that holds a message (thread: its id or first 8 or "
                "more hex digits); at most the newest 200, or 512 KiB of text. Marks nothing "
                "read.",
            .read_only = true,
            .output_schema = json_schema_of<LogOutcome>,
            .may_wait = [](const Args& args) { return args.flag("follow"); },
            .until_interrupted = [](const Args& args) { return args.flag("follow"); },
            .json_help = "Print the messages as JSON (with --follow, one JSON line each)",
            .examples = {"zib log", "zib log alpha", "zib log --all --follow",
                         "zib log --thread 8d41e0c2"}};
}

}  // namespace zib
