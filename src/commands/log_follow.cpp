// `zib log --follow`: after the backlog, each message as it is stored,
// and each change of one shown pending, until cancelled.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "commands/log.h"
#include "commands/log_internal.h"
#include "home/layout.h"
#include "home/message_store.h"
#include "home/perch_path.h"
#include "home/spool_sql.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace log_detail;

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

}  // namespace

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

}  // namespace zib
