#include "home/spool.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/random.h"
#include "base/utf8.h"
#include "base/write_transaction.h"
#include "home/layout.h"
#include "home/limits.h"
#include "home/perch_path.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Random bytes in the part of an owner token that tells one holder of a
// process from another.
constexpr std::size_t kOwnerRandomBytes = 8;

// The pauses of an append that meets a closing mark: short at first (a
// removal takes a few milliseconds), never long enough to miss the spool's
// return by much.
constexpr milliseconds kClosedFirstPause{5};
constexpr milliseconds kClosedLongestPause{100};

// A removal that opens a spool just as another one moves its directory
// away opens it again from its path, a few times at most.
constexpr int kCloseAttempts = 3;

// Only plain decimal digits, the whole text.
template <typename T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The owner of the spool's closing mark; nothing when there is none.
Result<std::optional<std::string>, Error> closing_owner_of(SqliteDb& db) {
    auto prepared = db.prepare(kSpoolClosingOwnerSql);
    if (prepared.is_err()) return std::move(prepared).error();
    auto row = prepared.value().step();
    if (row.is_err()) return std::move(row).error();
    if (!row.value() || prepared.value().column_type(0) == SqliteType::Null)
        return std::optional<std::string>{};
    return std::optional<std::string>{prepared.value().column_text(0)};
}

// The bytes of the spool's pages, the free ones left out unless `all`
// (which bounds them from above at less cost).
Result<std::int64_t, Error> spool_bytes(SqliteDb& db, bool all) {
    auto pages = db.query_int64(kSpoolPageCountSql);
    if (pages.is_err()) return pages;
    auto size = db.query_int64(kSpoolPageSizeSql);
    if (size.is_err()) return size;
    std::int64_t in_use = pages.value();
    if (!all) {
        auto free_pages = db.query_int64(kSpoolFreePagesSql);
        if (free_pages.is_err()) return free_pages;
        in_use -= free_pages.value();
    }
    return in_use * size.value();
}

Result<Unit, Error> run_bound(SqliteDb& db, std::string_view sql, std::string_view owner) {
    auto prepared = db.prepare(sql);
    if (prepared.is_err()) return std::move(prepared).error();
    auto bound = prepared.value().bind_text(1, owner);
    if (bound.is_err()) return bound;
    return prepared.value().run();
}

// The marker, written once an append has committed: in the directory the
// connection holds when it holds one (no walk to it again), else by path.
void write_marker(const SqliteDb& db, const Perch& perch) {
    if (const DirHold* dir = db.held_directory()) {
        (void)write_empty_file_in(*dir, names::has_messages);
    } else {
        (void)write_empty_file_below(perch.zibery, perch.dir / names::has_messages);
    }
}

// One append on an open connection. Nothing when a live closing mark holds
// the spool (or the spool was moved from its path since it was opened):
// nothing was appended, and the owner of the mark is in `closing_owner`.
Result<std::optional<std::vector<AppendFate>>, Error> append_once(SqliteDb& db, const Perch& perch,
                                                                  const std::vector<SpoolRow>& rows,
                                                                  std::string& closing_owner) {
    using Fates = std::optional<std::vector<AppendFate>>;
    auto transaction = WriteTransaction::begin(db);
    if (transaction.is_err()) return std::move(transaction).error();
    // Read with the write lock held: a message judged in time here is
    // committed before any copy its sender queues after giving up on it.
    const auto deadline_now = Clock::now();
    const std::int64_t now_ms = spool_now_ms();
    auto prepared = db.prepare(kSpoolInsertSql);
    if (prepared.is_err()) return std::move(prepared).error();
    // Every page first; the free ones are told apart (and what was read
    // dropped to make room) only when the spool comes near its cap.
    auto measured = spool_bytes(db, true);
    if (measured.is_err()) return std::move(measured).error();
    std::int64_t used = measured.value();
    bool exact = false;
    bool made_room = false;
    // The insert changes nothing while a closing mark is there: the first
    // one that changes nothing looks for it.
    bool mark_looked_at = false;
    std::vector<AppendFate> fates(rows.size(), AppendFate::Late);
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SpoolRow& row = rows[i];
        if (row.store_by && *row.store_by < deadline_now) continue;
        const auto size = static_cast<std::int64_t>(row.text.size());
        if (row.text.size() > kMaxMessageBytes) {
            fates[i] = AppendFate::TooLong;
            continue;
        }
        const auto cap = static_cast<std::int64_t>(kMaxSpoolBytes);
        if (used + size > cap && !exact) {
            exact = true;
            auto in_use = spool_bytes(db, false);
            if (in_use.is_err()) return std::move(in_use).error();
            used = in_use.value();
        }
        if (used + size > cap && !made_room) {
            // What was read goes before anything is refused.
            made_room = true;
            auto dropped = spool_drop_delivered(db, 0, std::numeric_limits<std::int64_t>::max(),
                                                now_ms / 1000);
            if (dropped.is_err()) return std::move(dropped).error();
            auto in_use = spool_bytes(db, false);
            if (in_use.is_err()) return std::move(in_use).error();
            used = in_use.value();
        }
        if (used + size > cap) {
            fates[i] = AppendFate::SpoolFull;
            continue;
        }
        auto inserted = spool_insert(prepared.value(), row, now_ms);
        if (inserted.is_err()) return std::move(inserted).error();
        if (!inserted.value() && !mark_looked_at) {
            mark_looked_at = true;
            auto owner = closing_owner_of(db);
            if (owner.is_err()) return std::move(owner).error();
            if (owner.value()) {
                closing_owner = *owner.value();
                // A live removal, or a spool no longer at its path (whatever
                // removed it there): the path is tried again.
                if (spool_owner_is_live(closing_owner) || db.file_has_moved()) return Fates{};
                // The removal ended before it moved the directory, which is
                // still here: its mark is a leftover.
                auto cleared = db.exec(kSpoolClearClosingSql);
                if (cleared.is_err()) return std::move(cleared).error();
                inserted = spool_insert(prepared.value(), row, now_ms);
                if (inserted.is_err()) return std::move(inserted).error();
            }
        }
        fates[i] = inserted.value() ? AppendFate::Stored : AppendFate::AlreadyThere;
        if (inserted.value()) used += size;
        any = true;
    }
    auto committed = transaction.value().commit();
    if (committed.is_err()) return std::move(committed).error();
    if (any) write_marker(db, perch);
    return Fates{std::move(fates)};
}

std::string closed_spool_error(const Perch& perch, std::string_view owner) {
    std::string by;
    if (const auto pid = spool_owner_pid(owner)) by = " by process " + std::to_string(*pid);
    return "the spool of " + spool_label(perch) + " is being removed" + by +
           " and was not given back within " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(kClosingSpoolWait).count()) +
           " s";
}

}  // namespace

std::string spool_label(const Perch& perch) {
    return perch.id.empty() ? final_name_lossy(perch.dir) : perch.id;
}

Result<std::string, Error> spool_owner_token() {
    const std::uint32_t pid = current_pid();
    const auto started = process_start_time(pid);
    if (!started) return Error{"cannot tell when this process started", ErrorCode::Io};
    const auto unique = random_hex(kOwnerRandomBytes);
    if (!unique) return Error{"cannot draw a random number for a claim", ErrorCode::Io};
    return std::to_string(pid) + ":" + std::to_string(*started) + ":" + *unique;
}

std::optional<std::uint32_t> spool_owner_pid(std::string_view token) {
    const std::size_t first = token.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    return decimal<std::uint32_t>(token.substr(0, first));
}

bool spool_owner_is_live(std::string_view token) {
    const std::size_t first = token.find(':');
    if (first == std::string_view::npos) return false;
    const std::size_t second = token.find(':', first + 1);
    if (second == std::string_view::npos || second + 1 == token.size()) return false;
    const auto pid = decimal<std::uint32_t>(token.substr(0, first));
    const auto started = decimal<std::uint64_t>(token.substr(first + 1, second - first - 1));
    if (!pid || !started) return false;
    const auto running_since = process_start_time(*pid);
    return running_since && *running_since == *started;
}

Result<std::vector<AppendFate>, Error> spool_append_rows(SqliteDb* held,
                                                         std::optional<SqliteDb>& opened,
                                                         const Perch& perch,
                                                         const std::vector<SpoolRow>& rows) {
    const auto deadline = Clock::now() + kClosingSpoolWait;
    milliseconds pause = kClosedFirstPause;
    SqliteDb* db = held;
    std::string closing_owner;
    for (;;) {
        if (db == nullptr) {
            auto fresh = open_spool(perch.zibery, perch.dir);
            if (fresh.is_err()) {
                // A removal moved the directory away between its making and
                // the open: the next open makes it again.
                if (is_dir(perch.dir) || Clock::now() + pause > deadline) {
                    return std::move(fresh).error();
                }
                std::this_thread::sleep_for(pause);
                continue;
            }
            opened.emplace(std::move(fresh).value());
            db = &*opened;
        }
        auto appended = append_once(*db, perch, rows, closing_owner);
        if (appended.is_err()) return std::move(appended).error();
        if (appended.value()) return std::move(*appended.value());
        // Closed: a connection of our own goes, so that nothing of ours
        // keeps the removal from moving the directory.
        opened.reset();
        db = nullptr;
        if (Clock::now() + pause > deadline) {
            return Error{closed_spool_error(perch, closing_owner), ErrorCode::Refused};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kClosedLongestPause);
    }
}

Result<Unit, Error> spool_drop_delivered(SqliteDb& db, std::int64_t keep_newest,
                                         std::int64_t appended_before, std::int64_t now) {
    {
        auto prepared = db.prepare(spool_keep_dropped_keys_sql());
        if (prepared.is_err()) return std::move(prepared).error();
        auto bound = prepared.value().bind_all(keep_newest, appended_before, now);
        if (bound.is_err()) return bound;
        auto done = prepared.value().run();
        if (done.is_err()) return done;
    }
    {
        auto prepared = db.prepare(spool_drop_old_delivered_sql());
        if (prepared.is_err()) return std::move(prepared).error();
        auto bound = prepared.value().bind_all(keep_newest, appended_before);
        if (bound.is_err()) return bound;
        auto done = prepared.value().run();
        if (done.is_err()) return done;
    }
    auto prepared = db.prepare(kSpoolForgetDroppedKeysSql);
    if (prepared.is_err()) return std::move(prepared).error();
    auto bound = prepared.value().bind_int64(1, now - KEPT_DROPPED_KEY_SECONDS);
    if (bound.is_err()) return bound;
    return prepared.value().run();
}

SpoolCloseResult close_spool(const fs::path& zibery, const fs::path& dir, std::string_view owner) {
    // Not a file any append would open: nothing to mark.
    if (!is_regular_or_absent(dir / names::spool_db))
        return SpoolCloseResult::of(SpoolClosing::Closed);
    for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
        auto db = open_spool(zibery, dir);
        if (db.is_err()) return SpoolCloseResult::of(SpoolClosing::Unreadable);
        auto transaction = WriteTransaction::begin(db.value());
        if (transaction.is_err()) return SpoolCloseResult::of(SpoolClosing::Unreadable);
        auto mark = db.value().prepare(kSpoolClosingOwnerSql);
        if (mark.is_err()) return SpoolCloseResult::of(SpoolClosing::Unreadable);
        auto row = mark.value().step();
        if (row.is_err()) return SpoolCloseResult::of(SpoolClosing::Unreadable);
        if (row.value()) {
            const std::string holder = mark.value().column_text(0);
            if (holder != owner && spool_owner_is_live(holder)) {
                return SpoolCloseResult::of(SpoolClosing::InOtherHands, 0, spool_owner_pid(holder));
            }
        }
        // Moved away since the open (by a removal that ended since): what is
        // at the path now is what this removal takes.
        if (db.value().file_has_moved()) continue;
        auto unread = spool_pending_count(db.value(), spool_now());
        if (unread.is_err()) return SpoolCloseResult::of(SpoolClosing::Unreadable);
        if (unread.value() > 0)
            return SpoolCloseResult::of(SpoolClosing::HoldsMail, unread.value());
        auto cleared = db.value().exec(kSpoolClearClosingSql);
        if (cleared.is_err()) return SpoolCloseResult::of(SpoolClosing::Unreadable);
        if (run_bound(db.value(), kSpoolSetClosingSql, owner).is_err() ||
            transaction.value().commit().is_err()) {
            return SpoolCloseResult::of(SpoolClosing::Unreadable);
        }
        return SpoolCloseResult::of(SpoolClosing::Closed);
    }
    return SpoolCloseResult::of(SpoolClosing::Unreadable);
}

void reopen_spool(const fs::path& zibery, const fs::path& dir, std::string_view owner) {
    const fs::path file = dir / names::spool_db;
    if (!is_plain_dir_below(zibery, dir) || !path_exists(file) || !is_regular_or_absent(file)) {
        return;
    }
    auto db = open_spool(zibery, dir);
    if (db.is_err()) return;
    (void)run_bound(db.value(), kSpoolReopenSql, owner);
}

Result<bool, Error> spool_insert(SqliteStmt& insert, const SpoolRow& row, std::int64_t now_ms) {
    auto bound = insert.reset();
    if (bound.is_ok()) {
        // One clock reading is bound twice: 1700000000123 goes in as 1700000000 whole seconds and
        // again in full milliseconds.
        bound = insert.bind_all(row.from, row.text, now_ms / 1000, null_if_empty(row.key),
                                null_if_empty(row.reply_to), now_ms);
    }
    if (bound.is_err()) return std::move(bound).error();
    auto done = insert.run();
    if (done.is_err()) return std::move(done).error();
    return insert.changes() > 0;
}

Result<SqliteDb, Error> open_spool(const std::filesystem::path& root,
                                   const std::filesystem::path& dir) {
    // The engine opens the database, then (at its first read) the files
    // beside it, and removes these when it closes, each by its path: the
    // directory is held for as long as the connection is open, so that a
    // removal cannot move it meanwhile and leave the connection with the
    // files of two directories. One that goes between its making and the
    // hold is made again.
    auto hold = make_and_hold_dir_below(root, dir);
    if (!hold) {
        return Error{"not a usable perch directory: " + path_display(dir), ErrorCode::Refused};
    }
    auto db = open_store_db(dir / names::spool_db);
    if (db.is_err()) return db;
    db.value().hold_directory(std::move(*hold));
    // On a spool whose schema statements have all run they change nothing;
    // its header says so (kSpoolSchemaId), which costs one look at a number
    // where they cost a dozen statements. Anything else (a new spool, an
    // older one, one another program made) runs them as always.
    if (const auto id = db.value().query_int64(kSpoolSchemaIdSql);
        id.is_ok() && id.value() == kSpoolSchemaId) {
        return db;
    }
    auto created = db.value().exec(kSpoolCreateTable);
    if (created.is_err()) return std::move(created).error();
    for (const char* migration : kSpoolMigrations) {
        (void)db.value().exec(migration);
    }
    // Only where they all hold now (a statement may have met a lock, or a
    // table another program made in another shape): else the next open
    // runs them again.
    if (db.value().prepare(kSpoolCurrentSchemaProbe).is_ok()) {
        (void)db.value().exec(kSpoolSetSchemaIdSql);
    }
    return db;
}

Result<std::int64_t, Error> spool_pending_count(const Home& home, std::string_view id) {
    return spool_pending_count(resolve_perch(home, id));
}

// Asking for the count can write to disk: open_spool creates what is absent, so a perch without a
// spool gets an empty one and the answer 0.
Result<std::int64_t, Error> spool_pending_count(const Perch& perch) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    return spool_pending_count(db.value(), spool_now());
}

Result<std::int64_t, Error> spool_pending_count(SqliteDb& db, std::int64_t now) {
    auto stmt = db.prepare(spool_pending_count_sql());
    if (stmt.is_err()) return std::move(stmt).error();
    auto bound = stmt.value().bind_int64(1, now);
    if (bound.is_err()) return std::move(bound).error();
    return stmt.value().single_int64();
}

Result<Unit, Error> spool_enqueue(const Home& home, std::string_view target_id,
                                  std::string_view sender_id, std::string_view body,
                                  std::string_view message_key) {
    // No reply mark is passed on here, so the default empty one is bound as NULL.
    return spool_enqueue(resolve_perch(home, target_id), sender_id, body, message_key);
}

Result<Unit, Error> spool_enqueue(const Perch& target, std::string_view sender_id,
                                  std::string_view body, std::string_view message_key,
                                  std::string_view reply_to) {
    std::optional<SqliteDb> db;
    auto appended =
        spool_append_rows(nullptr, db, target, {{sender_id, body, message_key, reply_to}});
    if (appended.is_err()) return std::move(appended).error();
    switch (appended.value().front()) {
        case AppendFate::Stored:
        case AppendFate::AlreadyThere:
        case AppendFate::Late:
            return Unit{};
        case AppendFate::TooLong:
            return Error{"the message is " + std::to_string(body.size()) +
                             " bytes long; a message to " + spool_label(target) +
                             " holds at most " + std::to_string(kMaxMessageBytes) + " bytes",
                         ErrorCode::Invalid};
        case AppendFate::SpoolFull:
            return Error{"the spool of " + spool_label(target) + " is full: it holds at most " +
                             std::to_string(kMaxSpoolBytes) +
                             " bytes of messages until its mail is read",
                         ErrorCode::Refused};
    }
    return Unit{};
}

Result<SpoolStats, Error> spool_stats(const Home& home, std::string_view id) {
    return spool_stats(resolve_perch(home, id));
}

Result<SpoolStats, Error> spool_stats(const Perch& perch) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    auto count = db.value().query_int64(kSpoolMessageCountSql);
    if (count.is_err()) return std::move(count).error();
    auto length = db.value().query_int64(kSpoolBodyLengthSql);
    if (length.is_err()) return std::move(length).error();
    return SpoolStats{count.value(), length.value()};
}

void touch_has_messages(const std::filesystem::path& root, const std::filesystem::path& dir) {
    // No spool has been opened on this path, so the directory has to be made here before the
    // marker.
    if (create_directories_below(root, dir))
        (void)write_empty_file_below(root, dir / names::has_messages);
}

}  // namespace zib
