#pragma once
// The per-perch spool "spool.db": messages queued for later pickup. Each
// operation opens its own connection and closes it before returning.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "home/perch_path.h"
#include "home/spool_sql.h"  // IWYU pragma: keep

namespace zib {

struct SpoolStats {
    std::int64_t total_messages = 0;
    std::int64_t total_body_length = 0;
    friend bool operator==(const SpoolStats&, const SpoolStats&) = default;
};

// One message as it is appended: its sender, its text, its id (empty for
// none) and the id of the message it answers (empty for none). A message
// whose sender waits for the perch's word is stored only up to store_by
// (see IncomingMessage).
struct SpoolRow {
    std::string_view from;
    std::string_view text;
    std::string_view key = {};
    std::string_view reply_to = {};
    std::optional<std::chrono::steady_clock::time_point> store_by = {};
};

// What an append did with one message.
enum class AppendFate {
    Stored,        // appended now
    AlreadyThere,  // its key was there already (or was, for a message read since): a no-op
    Late,          // past its store_by: left out
    TooLong,       // longer than kMaxMessageBytes: refused
    SpoolFull,     // it would take the spool past kMaxSpoolBytes: refused
};

// The keys of delivered messages whose rows were dropped are kept this long
// (seconds after they were dropped): no sender, however long it was held
// up, queues a second copy of a message read since.
inline constexpr std::int64_t KEPT_DROPPED_KEY_SECONDS = std::int64_t{7} * 24 * 60 * 60;

// How long an append waits for a spool that is being removed (its closing
// mark, below) before it gives up on it.
inline constexpr std::chrono::milliseconds kClosingSpoolWait{5000};

// The perch a spool's error names: its id, or its directory's name.
std::string spool_label(const Perch& perch);

// The one append, which spool_enqueue and spool_append_all both go by: the
// rows go into the spool of `perch` in one transaction, then
// perch.dir/.has-messages is written (when any of them is in the spool).
// `held` is a connection from open_spool for perch.dir to use first, or
// null; a connection it opens itself is left in `opened`.
//
// The write lock is held for the whole append, and no row goes in while
// the spool has a closing mark: a spool whose directory a removal is taking
// away (close_spool, below). Finding one, it rolls back, lets the
// connection go (a connection it opened; `held` stays open), waits a moment
// and opens the spool again from its path, where it finds the mark gone
// (the removal gave the spool back, or it left and the path leads to a new
// spool), for up to kClosingSpoolWait; after that it fails, appending
// nothing. A mark whose owner has ended, on a spool still at its path, is a
// removal that died before it moved the directory: the mark is dropped and
// the rows are appended.
//
// Each row is refused when its text is longer than kMaxMessageBytes, or
// when it would take the spool past kMaxSpoolBytes (the pages in use, which
// bound what the file holds): delivered rows are dropped first (their keys
// kept) to make room. All or nothing: on an error nothing was appended.
Result<std::vector<AppendFate>, Error> spool_append_rows(SqliteDb* held,
                                                         std::optional<SqliteDb>& opened,
                                                         const Perch& perch,
                                                         const std::vector<SpoolRow>& rows);

// Drops the delivered rows beyond the newest `keep_newest` of them that were
// appended before `appended_before` (seconds), keeping their keys for
// KEPT_DROPPED_KEY_SECONDS, and forgets keys kept longer. To be run inside a
// write transaction.
Result<Unit, Error> spool_drop_delivered(SqliteDb& db, std::int64_t keep_newest,
                                         std::int64_t appended_before, std::int64_t now);

// ---- Owners ------------------------------------------------------------------
//
// A reader's claim and a removal's closing mark name the process holding
// them by a token "<pid>:<start time>:<random hex>". The pid and the start
// time (process_start_time) name the process, which a pid alone does not
// once the system has given it to another process; the random part tells
// apart two holders in one process. A token is live while that process
// runs; anything else (a process that ended, a pid that now belongs to
// another process, a value some other program wrote) is stale.
Result<std::string, Error> spool_owner_token();
bool spool_owner_is_live(std::string_view token);
// The pid a token names, when it names one.
std::optional<std::uint32_t> spool_owner_pid(std::string_view token);

// ---- Closing a spool for the removal of its directory -------------------------

enum class SpoolClosing {
    Closed,        // nothing unread: the mark is there (or there is no spool to mark)
    HoldsMail,     // unread messages (pending or claimed): left as it was
    Unreadable,    // it could not be opened or read: left as it was
    InOtherHands,  // another live process holds a closing mark on it
};

struct SpoolCloseResult {
    SpoolClosing state = SpoolClosing::Unreadable;
    std::int64_t unread = 0;                 // HoldsMail: how many
    std::optional<std::uint32_t> other_pid;  // InOtherHands: its pid, when the token names one

    static SpoolCloseResult of(SpoolClosing state, std::int64_t unread = 0,
                               std::optional<std::uint32_t> other_pid = std::nullopt) {
        return {state, unread, other_pid};
    }
    friend bool operator==(const SpoolCloseResult&, const SpoolCloseResult&) = default;
};

// Closes the spool in dir (below the zibery) for the removal of dir, made
// when missing: in one write transaction it counts the unread messages and,
// with none, writes the closing mark with the owner token, so that from its
// commit on no append commits there. A spool.db that is not a regular file
// (which no append opens) needs no mark.
SpoolCloseResult close_spool(const std::filesystem::path& zibery, const std::filesystem::path& dir,
                             std::string_view owner);

// Takes back the closing mark of `owner` from the spool in dir, when dir
// still holds one (none is made). Failures are ignored: a mark left behind
// is stale once its owner has ended.
void reopen_spool(const std::filesystem::path& zibery, const std::filesystem::path& dir,
                  std::string_view owner);

// Runs a statement prepared from kSpoolInsertSql (home/spool_sql.h holds it
// and the rest of the spool's SQL), reset first, so that one statement
// serves a whole batch; `now_ms` is spool_now_ms(). True when a row was
// added, false when the key was there already. An empty key or mark binds
// NULL.
Result<bool, Error> spool_insert(SqliteStmt& insert, const SpoolRow& row, std::int64_t now_ms);

// Opens dir / "spool.db", creating the database and any missing directory
// between the root (the zibery) and dir. Refused with an error, touching
// nothing, when a part of dir below the root is a link or not a directory, or
// when the database or a file beside it is a link or not a regular file. The
// connection holds dir in place (DirHold) until it closes: a removal moves
// the directory only when no connection to its spool is open.
Result<SqliteDb, Error> open_spool(const std::filesystem::path& root,
                                   const std::filesystem::path& dir);

// The spool of a resolved perch: perch.dir below perch.zibery.
Result<std::int64_t, Error> spool_pending_count(const Perch& perch);
// The pending messages (kSpoolPendingCondition) on an open spool at `now`.
Result<std::int64_t, Error> spool_pending_count(SqliteDb& db, std::int64_t now);
// A message with a key the spool already holds is not appended again (its
// sender tried the perch first, which stored it); that is a success too. A
// message the spool refuses (too long, a full spool) is an error naming the
// perch and the limit; so is a spool that stays closed (spool_append_rows).
Result<Unit, Error> spool_enqueue(const Perch& target, std::string_view sender_id,
                                  std::string_view body, std::string_view message_key = {},
                                  std::string_view reply_to = {});
Result<SpoolStats, Error> spool_stats(const Perch& perch);

// The same for an id, resolved against the home's zibery.
Result<std::int64_t, Error> spool_pending_count(const Home& home, std::string_view id);
Result<Unit, Error> spool_enqueue(const Home& home, std::string_view target_id,
                                  std::string_view sender_id, std::string_view body,
                                  std::string_view message_key = {});
Result<SpoolStats, Error> spool_stats(const Home& home, std::string_view id);
// Makes dir / ".has-messages" an empty file (dir made when missing), under
// the same rules as open_spool; failures are ignored.
void touch_has_messages(const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace zib
