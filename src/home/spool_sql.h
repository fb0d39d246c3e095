#pragma once
// Every statement the per-perch spool "spool.db" runs, in one place: the
// messages table and its migrations, the append, what "pending" means, and
// the statements of the readers (select, claim, mark, release, prune). The
// spool's clock is here too: `now` in all of them is spool_now().
//
// Values never go into the SQL text; the numbered parameters each statement
// takes are listed with it.

#include <cstdint>
#include <string>
#include <string_view>

namespace zib {

// The exact CREATE TABLE statement of the messages table.
inline constexpr const char* kSpoolCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed get them on open; on a current
// spool the statements fail because the column is there, which is fine.
// The two added last are nullable, so every row written by an older program
// (or by outside tooling that does not know them) stays valid: a row
// without a key is never taken for another message, and one that nobody
// claimed is free to be handed out. The unique index makes a second append
// of the same key a no-op (NULLs never collide).
inline constexpr const char* kSpoolMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN message_key TEXT",
    "ALTER TABLE messages ADD COLUMN claimed_by TEXT",
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_message_key ON messages (message_key)",
};

// Compiles only when the messages table exists with every migrated column
// and the key's index. It is prepared, never run.
inline constexpr const char* kSpoolCurrentSchemaProbe =
    "SELECT delivered, deferred, message_key, claimed_by FROM messages "
    "INDEXED BY messages_message_key WHERE message_key IS NULL";

// The one statement that appends a message: ?1 sender, ?2 body, ?3 now,
// ?4 the message's key (NULL for none). The row never expires and is not
// deferred; delivered takes its default 0. Appending a key the spool holds
// already changes nothing.
inline constexpr const char* kSpoolInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_key) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4) ON CONFLICT (message_key) DO NOTHING";

// A pending message: not delivered, and not expired at ?1 (now). A row
// whose ttl_seconds is 0 or less never expires. The count, the readers'
// selection and the removal of the marker all go by this condition.
inline constexpr std::string_view kSpoolPendingCondition =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// The number of pending messages; ?1 now.
std::string spool_pending_count_sql();

// The pending messages in arrival order, as id, from_id, body, created_at,
// claimed_by: ?1 now, ?2 only rows with a greater id, and, with
// `by_sender`, ?3 only rows from that sender.
std::string spool_select_pending_sql(bool by_sender);

// The heads of the statements that change a list of rows: each goes on with
// "?2, ?3, ...)" for the ids, ?1 being the reader's claim token. Claiming
// writes the token; marking delivered ends the claim, and only touches rows
// the token still claims.
inline constexpr std::string_view kSpoolClaimIdsHead =
    "UPDATE messages SET claimed_by = ?1 WHERE id IN (";
inline constexpr std::string_view kSpoolMarkDeliveredIdsHead =
    "UPDATE messages SET delivered = 1, claimed_by = NULL WHERE claimed_by = ?1 AND id IN (";

// Gives back every row claimed by the token ?1.
inline constexpr const char* kSpoolReleaseClaimSql =
    "UPDATE messages SET claimed_by = NULL WHERE claimed_by = ?1";

// Delivered rows beyond the newest ?1 of them that were appended before ?2;
// pending rows are never touched. A delivered row is kept for a while
// whatever the count: its key is what makes a late second copy of the same
// message (queued by a sender that did not hear back from the perch in
// time) a no-op.
inline constexpr const char* kSpoolDropOldDeliveredSql =
    "DELETE FROM messages WHERE delivered <> 0 AND created_at < ?2 AND id NOT IN "
    "(SELECT id FROM messages WHERE delivered <> 0 ORDER BY id DESC LIMIT ?1)";

// The totals of spool_stats: every row, and the length of every body.
inline constexpr const char* kSpoolMessageCountSql = "SELECT COUNT(*) FROM messages";
inline constexpr const char* kSpoolBodyLengthSql =
    "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// The greatest id the table's AUTOINCREMENT sequence ever gave (0 when the
// table has none), and the greatest id in the table now.
inline constexpr const char* kSpoolSequenceSql =
    "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'messages'";
inline constexpr const char* kSpoolGreatestIdSql = "SELECT COALESCE(MAX(id), 0) FROM messages";

// Whole seconds since 1970-01-01 UTC. A clock before that ends the command
// with "System clock before UNIX epoch".
std::uint64_t unix_now_secs();

// unix_now_secs as the spool stores it (created_at) and compares it (now).
std::int64_t spool_now();

}  // namespace zib
