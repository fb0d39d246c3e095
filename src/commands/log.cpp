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
#include "base/utf8.h"
#include "commands/inbox.h"
#include "commands/paged.h"
#include "commands/short_id.h"
#include "home/layout.h"
#include "home/message_store.h"
#include "home/perch_path.h"
#include "home/spool_sql.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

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

// What a log shows: the messages to or from one perch (or all), of one
// thread (or all). A thread grows as replies to its messages come.
struct Selection {
    std::string perch;
    std::optional<std::unordered_set<std::string>> thread;

    bool wants(const StoredMessage& m) const {
        if (!perch.empty() && m.to != perch && m.from != perch) return false;
        return !thread || thread->contains(m.key);
    }

    // Takes the replies among `messages` into the thread, replies to them
    // too, whatever their order.
    void take_in(const std::vector<StoredMessage>& messages) {
        if (!thread) return;
        for (bool grew = true; grew;) {
            grew = false;
            for (const StoredMessage& m : messages) {
                if (m.key.empty() || m.reply_to.empty() || thread->contains(m.key)) continue;
                if (thread->contains(m.reply_to)) grew = thread->insert(m.key).second || grew;
            }
        }
    }
};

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

// The spools a log of one perch (or of all) reads: its own whole, and of
// the others what it sent.
std::vector<SpoolSource> sources_of(const std::vector<Perch>& perches, const std::string& perch) {
    std::vector<SpoolSource> sources;
    for (const Perch& p : perches) {
        SpoolSource source{p};
        if (!perch.empty() && p.id != perch) source.from = perch;
        sources.push_back(std::move(source));
    }
    return sources;
}

// The error of the spools that could not be read, in the words inbox uses
// for one: the first, and how many more.
Result<Unit, Error> unread_error(const std::vector<UnreadableSpool>& unreadable) {
    if (unreadable.empty()) return Unit{};
    std::string why = unreadable.front().why.message;
    if (unreadable.size() > 1) {
        why += " (and " + std::to_string(unreadable.size() - 1) + " more spools)";
    }
    return Error{why, ErrorCode::Store};
}

// What showing what the spools hold left behind: the selection (a thread
// with every message of it), the last row read of each spool and the rows
// shown pending (by the perch's directory), and the errors of the spools
// that could not be read.
struct Backlog {
    Selection selection;
    std::map<fs::path, std::int64_t> last_rows = {};
    std::map<fs::path, std::set<std::int64_t>> pending = {};
    // Which file each spool was before it was read.
    std::map<fs::path, std::optional<FileIdentity>> spool_files = {};
    std::vector<UnreadableSpool> unreadable = {};
    // Of a thread: the ids shown, each once.
    std::unordered_set<std::string> shown_keys = {};
};

// Calls `show` with each message the request selects, oldest first, one at
// a time, until it returns false. Messages of a thread are looked up by
// key; every other log walks the spools in order. The errors are those of
// the request (a perch or a message that is not there); the spools that
// could not be read are in the backlog.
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
    for (const Perch& perch : perches) {
        backlog.spool_files[perch.dir] = file_identity(perch.dir / names::spool_db);
    }
    const auto note_pending = [&](const StoredMessage& m) {
        if (!m.delivered) backlog.pending[resolve_perch(zibery, m.to).dir].insert(m.row);
    };
    if (request.thread.empty()) {
        WalkRead read =
            walk_in_order(readers, sources_of(perches, request.perch), [&](const StoredMessage& m) {
                note_pending(m);
                return show(entry_of(m));
            });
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
        if (reader.value() == nullptr) continue;
        auto last = reader.value()->last_row();
        if (last.is_ok()) backlog.last_rows[perch.dir] = last.value();
    }
    auto found = find_message(readers, perches, request.thread);
    if (found.is_err()) return std::move(found).error();
    const std::vector<StoredMessage> heads = thread_of(readers, perches, found.value());
    Selection& selection = backlog.selection;
    selection.thread.emplace();
    for (const StoredMessage& m : heads) {
        if (!m.key.empty()) selection.thread->insert(m.key);
    }
    for (const StoredMessage& head : heads) {
        if (!selection.wants(head)) continue;
        auto reader = readers.of_id(head.to);
        if (reader.is_err() || reader.value() == nullptr) continue;
        auto row = reader.value()->row(head.row);
        if (row.is_err() || !row.value()) continue;
        note_pending(*row.value());
        if (!head.key.empty()) backlog.shown_keys.insert(head.key);
        if (!show(entry_of(*row.value()))) break;
    }
    return Unit{};
}

// What the files of a spool look like from outside: every commit changes
// the database or its journal, and so this. The follower's own look at the
// spool makes changes too (the journal's side files come and go with its
// connection); those change none of this once the look is over, so they
// lead to no further look.
struct SpoolStamp {
    std::optional<FileLook> db, journal, marker;
    friend bool operator==(const SpoolStamp&, const SpoolStamp&) = default;

    // A file written within the last moments may be written again in the
    // same tick of the file system's clock, at the same size: such a stamp
    // proves no sameness.
    bool recent() const {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const auto near = [&](const std::optional<FileLook>& look) {
            return look && now - look->written_ns < 50'000'000;
        };
        return near(db) || near(journal) || near(marker);
    }
};

SpoolStamp spool_stamp(const Perch& perch) {
    const fs::path db = perch.dir / names::spool_db;
    return {file_look(db), file_look(fs::path(db).concat("-wal")),
            file_look(perch.dir / names::has_messages)};
}

// One perch followed: the watch of its marker, the last row read from its
// spool and which file that spool was, the rows shown pending and, while
// there are any, the watch of its whole directory (a message handed out
// changes the spool, not the marker), and how the spool looked before the
// last read.
struct FollowedPerch {
    Perch perch;
    std::optional<DirWatch> watch;
    std::optional<DirWatch> state_watch = std::nullopt;
    std::int64_t last_row = 0;
    std::optional<FileIdentity> spool_file = std::nullopt;
    std::set<std::int64_t> pending = {};
    bool due = true;  // its spool is to be read now
    // Its spool is to be read then: it changed, but not its marker.
    std::optional<std::chrono::steady_clock::time_point> later = std::nullopt;
    // The rows shown pending are to be looked at: the directory changed
    // other than by an append.
    bool check_states = false;
    std::optional<SpoolStamp> stamp = std::nullopt;
    // How the spool looked before they were last looked at.
    std::optional<SpoolStamp> states_stamp = std::nullopt;
};

// How long after a change of a spool that did not come with its marker
// (a message handed out, and the side files of another reader's look) the
// spool is read: by then the commit that changed it is over.
constexpr std::chrono::milliseconds kChangeSettles{100};

// Where a nested perch may appear: a top-level perch's "nested" directory,
// watched itself once it is there, else the perch's directory for that
// name.
struct NestWatch {
    DirWatch watch;
    bool inside = false;
};

// How often the zibery is listed again while perches keep appearing.
constexpr int kRescanRounds = 16;

// What a round of reading found: each change of a message shown before,
// and the heads of the messages new since, oldest first.
struct Round {
    std::vector<LogEntry> changes;
    std::vector<StoredMessage> fresh;
};

struct Following {
    fs::path zibery;
    std::function<void(std::string_view)> notice;
    std::optional<DirWatch> zibery_watch;
    std::map<fs::path, NestWatch> nests;
    std::vector<FollowedPerch> perches;
    bool told_limit = false;
    std::set<std::string> told_unreadable = {};

    void tell(const std::string& line) const {
        if (notice) notice(line);
    }

    // Follows the perches there are now: the ones found for the first
    // time get their watch and are due to be read from their first row;
    // the ones gone are dropped. Each watch is opened before its directory
    // is read, so that nothing written in between is missed. A perch that
    // appears while the watches of the directories it may appear in are
    // being opened is reported by none of them: the zibery is listed again
    // once they are open, until the listing holds still.
    void rescan() {
        std::vector<Perch> found = perch_dirs(zibery);
        for (int round = 0; round < kRescanRounds; ++round) {
            follow(found);
            std::vector<Perch> again = perch_dirs(zibery);
            const bool same =
                std::equal(again.begin(), again.end(), found.begin(), found.end(),
                           [](const Perch& a, const Perch& b) { return a.dir == b.dir; });
            if (same) return;
            found = std::move(again);
        }
    }

    void follow(std::vector<Perch> found) {
        std::map<fs::path, NestWatch> kept_nests;
        for (const Perch& perch : found) {
            if (perch.dir.parent_path() != zibery) continue;
            const fs::path nest = perch.dir / names::nested;
            const bool inside = is_plain_dir_below(zibery, nest);
            const auto old = nests.find(nest);
            if (old != nests.end() && old->second.inside == inside) {
                kept_nests.emplace(nest, std::move(old->second));
                continue;
            }
            auto watch =
                inside ? DirWatch::open(nest) : DirWatch::open(perch.dir, fs::path(names::nested));
            if (watch) {
                kept_nests.emplace(nest, NestWatch{std::move(*watch), inside});
            } else {
                tell("cannot watch " + path_display(perch.dir) +
                     ": perches nested in it later are not followed");
            }
        }
        nests = std::move(kept_nests);
        std::vector<FollowedPerch> kept;
        for (Perch& perch : found) {
            const auto old = std::find_if(perches.begin(), perches.end(),
                                          [&](const auto& p) { return p.perch.dir == perch.dir; });
            if (old != perches.end()) {
                kept.push_back(std::move(*old));
                continue;
            }
            FollowedPerch followed{std::move(perch), std::nullopt};
            // Every append writes the marker after its commit.
            followed.watch = DirWatch::open(followed.perch.dir, fs::path(names::has_messages));
            if (!followed.watch) {
                tell("cannot watch " + path_display(followed.perch.dir) +
                     ": its new messages are not followed");
            }
            kept.push_back(std::move(followed));
        }
        perches = std::move(kept);
    }

    // Takes in where the backlog ended: the last row read of each spool,
    // the rows shown pending.
    void start_after(Backlog& backlog) {
        for (const UnreadableSpool& spool : backlog.unreadable) tell_unreadable(spool.why);
        for (FollowedPerch& p : perches) {
            if (const auto file = backlog.spool_files.find(p.perch.dir);
                file != backlog.spool_files.end()) {
                p.spool_file = file->second;
            }
            if (const auto last = backlog.last_rows.find(p.perch.dir);
                last != backlog.last_rows.end()) {
                p.last_row = last->second;
            }
            if (auto shown = backlog.pending.find(p.perch.dir); shown != backlog.pending.end()) {
                p.pending = std::move(shown->second);
            }
            // Read again once the directory changes: the watch was open
            // before the backlog was read, so a commit after it wakes the
            // follower.
            p.due = false;
        }
    }

    // What a wait waits on: the cancel first, then the zibery, the nests
    // and the perches.
    std::vector<NativeWaitable> handles(const Wakeup* cancel) {
        std::vector<NativeWaitable> all;
        if (cancel != nullptr) all.push_back(cancel->native());
        if (zibery_watch) all.push_back(zibery_watch->native());
        for (const auto& [dir, nest] : nests) all.push_back(nest.watch.native());
        for (const FollowedPerch& p : perches) {
            if (p.watch) all.push_back(p.watch->native());
            if (p.state_watch) all.push_back(p.state_watch->native());
        }
        if (all.size() > kMaxWaitHandles && !told_limit) {
            told_limit = true;
            tell("more directories than can be watched at once (" +
                 std::to_string(kMaxWaitHandles) + "): some perches are not followed");
        }
        return all;
    }

    // Takes in what woke the wait: a perch whose marker changed (a message
    // was appended) is due at once; one whose directory changed otherwise
    // (a commit is under way, a message was handed out, another reader
    // looked) is due once the change has settled, so that nothing is read
    // while a commit runs. Looks for new perches when the zibery or a nest
    // changed.
    void take_changes() {
        bool structure = zibery_watch && zibery_watch->drain();
        for (auto& [dir, nest] : nests) structure = nest.watch.drain() || structure;
        const auto now = std::chrono::steady_clock::now();
        for (FollowedPerch& p : perches) {
            if (p.watch && p.watch->drain()) p.due = true;
            if (p.state_watch && p.state_watch->drain() && !p.later) {
                p.later = now + kChangeSettles;
            }
            if (p.later && *p.later <= now) {
                p.later.reset();
                p.due = true;
                p.check_states = true;
            }
        }
        if (structure) rescan();
    }

    // Watches the whole directory of each perch with messages shown
    // pending, and no other. A watch opened now may have missed a hand-out
    // since the read: the spool is looked at once it has settled.
    void watch_states() {
        for (FollowedPerch& p : perches) {
            if (p.pending.empty()) {
                p.state_watch.reset();
            } else if (!p.state_watch) {
                p.state_watch = DirWatch::open(p.perch.dir);
                if (!p.later) p.later = std::chrono::steady_clock::now() + kChangeSettles;
            }
        }
    }

    // How long the wait may last: until the first spool due later.
    std::optional<std::chrono::milliseconds> wait_limit() const {
        std::optional<std::chrono::steady_clock::time_point> first;
        for (const FollowedPerch& p : perches) {
            if (p.later && (!first || *p.later < *first)) first = p.later;
        }
        if (!first) return std::nullopt;
        const auto left = *first - std::chrono::steady_clock::now();
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(left));
    }

    void tell_unreadable(const Error& error) {
        if (told_unreadable.insert(error.message).second) tell(error.message);
    }

    // Reads what the due perches' spools gained: the messages shown
    // pending that were handed out since, and the rows new since, oldest
    // first. A spool replaced by a new file (moved aside, made again) is
    // read from its first row.
    Round read_due(SpoolReaders& readers, const Selection& selection) {
        Round round;
        std::vector<SpoolSource> sources;
        std::vector<FollowedPerch*> read;
        for (FollowedPerch& p : perches) {
            if (!p.due) continue;
            p.due = false;
            // A commit made during the read is read next time all the same:
            // the stamp taken before the read does not show it. The rows
            // shown pending are looked at when the spool changed since they
            // were last (an append's read may have seen that change first).
            const SpoolStamp before = spool_stamp(p.perch);
            const auto changed = [&](const std::optional<SpoolStamp>& last) {
                return !last || *last != before || before.recent();
            };
            const bool rows_due = changed(p.stamp);
            const bool states_due = p.check_states && changed(p.states_stamp);
            p.check_states = false;
            if (!rows_due && !states_due) continue;
            if (rows_due) p.stamp = before;
            if (states_due) p.states_stamp = before;
            auto opened = readers.of(p.perch);
            if (opened.is_err()) {
                tell_unreadable(opened.error());
                continue;
            }
            SpoolReader* reader = opened.value();
            const auto file = file_identity(p.perch.dir / names::spool_db);
            bool replaced = reader == nullptr || (p.spool_file && file != p.spool_file);
            if (reader != nullptr && !replaced) {
                auto last = reader->last_row();
                replaced = last.is_ok() && last.value() < p.last_row;
            }
            p.spool_file = file;
            if (replaced) {
                p.last_row = 0;
                p.pending.clear();
            }
            if (reader == nullptr) continue;
            if (states_due) take_handed_out(*reader, p, round.changes);
            if (!rows_due) continue;
            sources.push_back({p.perch, p.last_row,
                               selection.perch.empty() || p.perch.id == selection.perch
                                   ? std::nullopt
                                   : std::optional<std::string>(selection.perch)});
            read.push_back(&p);
        }
        const WalkRead walked = walk_in_order(readers, sources, [&](const StoredMessage& m) {
            StoredMessage head = m;
            head.text.clear();
            round.fresh.push_back(std::move(head));
            return true;
        });
        for (std::size_t i = 0; i < read.size(); ++i) read[i]->last_row = walked.last_rows[i];
        for (const UnreadableSpool& spool : walked.unreadable) tell_unreadable(spool.why);
        return round;
    }

    // The changes of the rows shown pending: those handed out since, each
    // as a line of its own; those gone are forgotten.
    static void take_handed_out(SpoolReader& reader, FollowedPerch& p,
                                std::vector<LogEntry>& changes) {
        if (p.pending.empty()) return;
        const std::vector<std::int64_t> rows(p.pending.begin(), p.pending.end());
        auto states = reader.states_of(rows);
        if (states.is_err()) return;
        std::set<std::int64_t> still;
        for (const RowState& state : states.value()) {
            if (!state.delivered) {
                still.insert(state.row);
                continue;
            }
            auto row = reader.row(state.row);
            if (row.is_err() || !row.value()) continue;
            LogEntry entry = entry_of(*row.value());
            entry.state = LogState::HandedOut;
            entry.changed_at = state.handed_out_at ? *state.handed_out_at * 1000 : spool_now_ms();
            changes.push_back(std::move(entry));
        }
        p.pending = std::move(still);
    }

    void note_pending(const StoredMessage& m) {
        if (m.delivered) return;
        for (FollowedPerch& p : perches) {
            if (p.perch.id == m.to) p.pending.insert(m.row);
        }
    }
};

// The line of a message answered by `reply`, when the log shows that
// message.
std::optional<LogEntry> answered(const fs::path& zibery, const Selection& selection,
                                 const StoredMessage& reply) {
    if (reply.reply_to.size() != 32) return std::nullopt;
    SpoolReaders readers(zibery);
    const std::vector<Perch> perches = perch_dirs(zibery);
    const auto head = head_with_key(readers, perches, reply.reply_to, reply.from);
    if (!head || !selection.wants(*head)) return std::nullopt;
    auto reader = readers.of_id(head->to);
    if (reader.is_err() || reader.value() == nullptr) return std::nullopt;
    auto row = reader.value()->row(head->row);
    if (row.is_err() || !row.value()) return std::nullopt;
    LogEntry entry = entry_of(*row.value());
    entry.state = LogState::Answered;
    entry.changed_at = reply.at_ms;
    return entry;
}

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
            if (page.messages.size() < kLogPageMessages && bytes < kLogPageBytes) return true;
            failed = !shown.page(page, false);
            page.messages.clear();
            bytes = 0;
            return !failed;
        },
        backlog);
    const Error unshown{"cannot write standard output", ErrorCode::Io};
    if (failed) return unshown;
    if (each.is_err()) return each;
    auto unread = unread_error(backlog.unreadable);
    // Nothing to show but that a spool could not be read: that alone.
    if (unread.is_err() && !any) return unread;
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
        const std::string self = request.thread.empty() ? context.self : std::string();
        request.perch = args.text("id").value_or(self);
    }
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

Result<LogOutcome, Error> log_result(const Home& home, const LogRequest& request) {
    std::deque<LogEntry> newest;
    std::size_t bytes = 0;
    Backlog backlog;
    auto each = each_selected(
        home, request,
        [&](const LogEntry& entry) {
            bytes += entry.text.size();
            newest.push_back(entry);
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

Result<Unit, Error> follow_log(const Home& home, const LogRequest& request, const LogSink& show,
                               const Wakeup* cancel,
                               const std::function<void(std::string_view)>& notice) {
    if (auto checked = check_request(home, request); checked.is_err()) {
        return std::move(checked).error();
    }
    Following following{zibery_dir(home), notice, std::nullopt, {}, {}, false};
    following.zibery_watch = DirWatch::open(following.zibery);
    if (!following.zibery_watch) {
        following.tell("cannot watch " + path_display(following.zibery) +
                       ": perches that appear later are not followed");
    }
    // The watches first, then the backlog: what comes meanwhile is read by
    // the first round.
    following.rescan();
    const Error unshown{"cannot write standard output", ErrorCode::Io};
    bool failed = false;
    Backlog backlog;
    auto shown_backlog = each_selected(
        home, request,
        [&](const LogEntry& entry) {
            if (cancel != nullptr && cancel->raised()) return false;
            failed = !show(entry);
            return !failed;
        },
        backlog);
    if (shown_backlog.is_err()) return shown_backlog;
    if (failed) return unshown;
    // The spool of the perch followed must be readable; another one that
    // is not is told of, and followed all the same.
    for (const UnreadableSpool& spool : backlog.unreadable) {
        if (!request.perch.empty() && spool.perch == request.perch) return spool.why;
    }
    following.start_after(backlog);
    following.watch_states();
    Selection& selection = backlog.selection;
    for (;;) {
        // No time limit but that of a change to settle: only a change or
        // the cancel ends the wait.
        if (cancel != nullptr && cancel->raised()) return Unit{};
        (void)wait_any(following.handles(cancel), following.wait_limit());
        if (cancel != nullptr && cancel->raised()) return Unit{};
        following.take_changes();
        SpoolReaders readers(following.zibery);
        Round round = following.read_due(readers, selection);
        for (const LogEntry& change : round.changes) {
            if (cancel != nullptr && cancel->raised()) return Unit{};
            if (!show(change)) return unshown;
        }
        selection.take_in(round.fresh);
        for (const StoredMessage& head : round.fresh) {
            if (cancel != nullptr && cancel->raised()) return Unit{};
            if (!selection.wants(head)) continue;
            // A reply stored while the thread was read was shown with it.
            if (selection.thread && !backlog.shown_keys.insert(head.key).second) continue;
            auto reader = readers.of_id(head.to);
            if (reader.is_err() || reader.value() == nullptr) continue;
            auto row = reader.value()->row(head.row);
            if (row.is_err() || !row.value()) continue;
            following.note_pending(*row.value());
            if (!show(entry_of(*row.value()))) return unshown;
            if (auto answer = answered(following.zibery, selection, head)) {
                if (!show(*answer)) return unshown;
            }
        }
        following.watch_states();
    }
}

std::string log_entry_text(const Voice& voice, const LogEntry& entry) {
    const std::int64_t when = entry.changed_at.value_or(entry.at);
    const std::string id = entry.message ? short_id(*entry.message) : std::string();
    const std::string re = entry.reply_to ? "re " + short_id(*entry.reply_to) : std::string();
    const std::string from =
        entry.from.empty() ? std::string("(no sender)") : outside_name(voice, entry.from);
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
        const std::string text = message_lines(voice, entry.text).substr(kMessageIndent.size());
        if (text.empty()) return line + to + "\n";
        return line + pad(to, kLogNameWidth) + "  " + text + "\n";
    }
    line += to;
    // Each line of a longer text under the first, indented.
    return line + "\n" + message_lines(voice, entry.text) + "\n";
}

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
