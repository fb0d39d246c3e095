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

// The keys of delivered messages whose rows were dropped, each with the
// time it was moved here (seconds): kept for KEPT_DROPPED_KEY_SECONDS, so
// that a copy of a message that a sender queues long after it was read is
// still a no-op. Rows are added in the order of that time, so the oldest
// have the lowest row ids.
inline constexpr const char* kSpoolDroppedKeysTable =
    "CREATE TABLE IF NOT EXISTS dropped_keys (message_key TEXT NOT NULL UNIQUE, "
    "dropped_at INTEGER NOT NULL)";

// Spools made before these columns existed get them on open; on a current
// spool the statements fail because the column is there, which is fine.
// Those added after the first two are nullable, so every row written by an
// older program (or by outside tooling that does not know them) stays
// valid: a row without a key is never taken for another message, one that
// nobody claimed is free to be handed out, one without a mark answers
// nothing, and one without its milliseconds or its time of handing out
// goes by created_at, or has no such time to tell. The unique index makes a
// second append of the same key a no-op (NULLs never collide).
//
// The message key is the message's id, which its sender shows; reply_to
// holds the id of the message a reply answers.
inline constexpr const char* kSpoolMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN message_key TEXT",
    "ALTER TABLE messages ADD COLUMN claimed_by TEXT",
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_message_key ON messages (message_key)",
    "ALTER TABLE messages ADD COLUMN reply_to TEXT",
    "ALTER TABLE messages ADD COLUMN created_ms INTEGER",
    "ALTER TABLE messages ADD COLUMN handed_out_at INTEGER",
    "CREATE INDEX IF NOT EXISTS messages_reply_to ON messages (reply_to)",
    kSpoolDroppedKeysTable,
    // The closing mark: a row here says that a process (its owner token, as
    // spool_owner_token makes it) is removing the spool's directory. No
    // append commits while it is there.
    "CREATE TABLE IF NOT EXISTS closing (owner TEXT NOT NULL)",
};

// Compiles only when the messages table exists with every migrated column
// and both indexes, and the other two tables are there. It is prepared,
// never run.
inline constexpr const char* kSpoolCurrentSchemaProbe =
    "SELECT delivered, deferred, messages.message_key, claimed_by, created_ms, handed_out_at, "
    "dropped_at, owner FROM messages INDEXED BY messages_message_key, dropped_keys, closing "
    "WHERE messages.message_key IS NULL AND reply_to IN (SELECT reply_to FROM messages "
    "INDEXED BY messages_reply_to WHERE reply_to IS NULL)";

// A spool whose schema statements (the table and the migrations above) have
// all run, as the probe shows, carries this number as the application id
// in its header ("zib" and the schema's version), which an open reads
// without compiling anything; one with any other id gets the statements,
// which change nothing where they have run already, and then the number.
inline constexpr std::int64_t kSpoolSchemaId = 0x7a696233;
inline constexpr const char* kSpoolSchemaIdSql = "PRAGMA application_id";
// "PRAGMA application_id = " and kSpoolSchemaId (a pragma takes no
// parameters).
inline constexpr const char* kSpoolSetSchemaIdSql = "PRAGMA application_id = 2053726771";
static_assert(kSpoolSchemaId == 2053726771);

// The one statement that appends a message: ?1 sender, ?2 body, ?3 now in
// seconds, ?4 the message's key (NULL for none), ?5 the id of the message
// it answers (NULL for none), ?6 now in milliseconds. The row never expires
// and is not deferred; delivered takes its default 0. Appending a key the
// spool holds already, or one of a message delivered and dropped since,
// changes nothing; nor does any append while the spool has a closing mark
// (the append then looks at the mark, see spool_append_rows).
inline constexpr const char* kSpoolInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_key, "
    "reply_to, created_ms) SELECT ?1, ?2, ?3, 0, 0, ?4, ?5, ?6 "
    "WHERE NOT EXISTS (SELECT 1 FROM dropped_keys WHERE message_key = ?4) "
    "AND NOT EXISTS (SELECT 1 FROM closing) "
    "ON CONFLICT (message_key) DO NOTHING";

// What bounds what a spool holds, as an append measures it with the write
// lock held: its pages (page_count times page_size), of which the free ones
// (freelist_count) hold nothing; each a single number, read in constant
// time.
inline constexpr const char* kSpoolPageCountSql = "PRAGMA page_count";
inline constexpr const char* kSpoolPageSizeSql = "PRAGMA page_size";
inline constexpr const char* kSpoolFreePagesSql = "PRAGMA freelist_count";

// The closing mark: cleared; set for the owner token ?1; given back by its
// owner ?1 (a mark of another owner stays).
inline constexpr const char* kSpoolClearClosingSql = "DELETE FROM closing";
inline constexpr const char* kSpoolSetClosingSql = "INSERT INTO closing (owner) VALUES (?1)";
inline constexpr const char* kSpoolReopenSql = "DELETE FROM closing WHERE owner = ?1";
// The owner of the closing mark, when there is one.
inline constexpr const char* kSpoolClosingOwnerSql = "SELECT owner FROM closing LIMIT 1";

// A pending message: not delivered, and not expired at ?1 (now). A row
// whose ttl_seconds is 0 or less never expires. The count, the readers'
// selection and the removal of the marker all go by this condition.
inline constexpr std::string_view kSpoolPendingCondition =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// The number of pending messages; ?1 now.
std::string spool_pending_count_sql();

// The pending messages in arrival order, as id, from_id, body, created_at,
// claimed_by, message_key, reply_to: ?1 now, ?2 only rows with a greater
// id, ?3 only rows from that sender (NULL for any), ?4 only replies to that
// message (NULL for any).
std::string spool_select_pending_sql();

// Every row kept: pending at ?1 (now) or delivered, with an id above ?2,
// in row order, as id, from_id, body, created_at, message_key, reply_to,
// delivered, created_ms, handed_out_at.
inline constexpr const char* kSpoolSelectKeptSql =
    "SELECT id, from_id, body, created_at, message_key, reply_to, delivered, created_ms, "
    "handed_out_at FROM messages WHERE (delivered <> 0 OR ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1) AND id > ?2 ORDER BY id";

// The statements of the readers that look rows up without taking them (the
// message store): ?1 is now in each, and only kept rows (pending at ?1, or
// delivered) are read. A whole row comes as the columns of
// kSpoolSelectKeptSql, in that order; a row's head the same with NULL for
// its body and its sender cut after 256 characters, so that a head never
// holds a text. A key or a mark that is not 32 characters long names no
// message and is left out of the lookups.
//
// The whole row of id ?2.
std::string spool_select_row_sql();
// The place of each row above ?2 in row order, as id, created_ms,
// created_at: only rows from the sender ?3 unless it is NULL.
std::string spool_select_places_sql();
// The heads of the rows whose key is at least ?2 and below ?3 (a key
// prefix and the prefix followed by "g"), at most three.
std::string spool_select_key_range_sql();
// The heads of the rows that answer the message ?2, in row order.
std::string spool_select_replies_sql();
// The heads of the rows that answer any of the messages in the JSON array
// of ids ?2, in row order.
std::string spool_select_replies_to_any_sql();
// For each of the row ids in the JSON array ?1 that is still there: id,
// delivered, handed_out_at.
inline constexpr const char* kSpoolSelectRowStatesSql =
    "SELECT id, delivered, handed_out_at FROM messages WHERE id IN "
    "(SELECT value FROM json_each(?1)) ORDER BY id";

// The heads of the statements that change a list of rows: each goes on with
// "?2, ?3, ...)" for the ids, ?1 being the reader's claim token. Claiming
// writes the token; marking delivered ends the claim, and only touches rows
// the token still claims.
inline constexpr std::string_view kSpoolClaimIdsHead =
    "UPDATE messages SET claimed_by = ?1 WHERE id IN (";
inline constexpr std::string_view kSpoolMarkDeliveredIdsHead =
    "UPDATE messages SET delivered = 1, claimed_by = NULL, "
    "handed_out_at = CAST(strftime('%s', 'now') AS INTEGER) WHERE claimed_by = ?1 AND id IN (";

// Gives back every row claimed by the token ?1.
inline constexpr const char* kSpoolReleaseClaimSql =
    "UPDATE messages SET claimed_by = NULL WHERE claimed_by = ?1";

// Delivered rows beyond the newest ?1 of them that were appended before ?2
// (seconds); pending rows are never touched. Their keys go into
// dropped_keys first (?3 now, in seconds), so that a late second copy of
// such a message (queued by a sender that did not hear back from the perch
// in time) is still a no-op; then the rows go.
inline constexpr std::string_view kSpoolOldDeliveredCondition =
    "delivered <> 0 AND created_at < ?2 AND id NOT IN "
    "(SELECT id FROM messages WHERE delivered <> 0 ORDER BY id DESC LIMIT ?1)";
std::string spool_keep_dropped_keys_sql();
std::string spool_drop_old_delivered_sql();
// Forgets the keys dropped before ?1. Only the oldest rows are looked at:
// those before the first one dropped at ?1 or later (a clock set back
// keeps some a while longer, never fewer).
inline constexpr const char* kSpoolForgetDroppedKeysSql =
    "DELETE FROM dropped_keys WHERE rowid < COALESCE((SELECT rowid FROM dropped_keys "
    "WHERE dropped_at >= ?1 ORDER BY rowid LIMIT 1), (SELECT COALESCE(MAX(rowid), 0) + 1 "
    "FROM dropped_keys))";

// The totals of spool_stats: every row, and the length of every body.
inline constexpr const char* kSpoolMessageCountSql = "SELECT COUNT(*) FROM messages";
inline constexpr const char* kSpoolBodyLengthSql =
    "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// The greatest id the table's AUTOINCREMENT sequence ever gave (0 when the
// table has none), and the greatest id in the table now.
inline constexpr const char* kSpoolSequenceSql =
    "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'messages'";
inline constexpr const char* kSpoolGreatestIdSql = "SELECT COALESCE(MAX(id), 0) FROM messages";

// Whole seconds since 1970-01-01 UTC. A clock set before that reads as
// 1970-01-01: a time the spool stores or compares is never negative.
std::uint64_t unix_now_secs();

// unix_now_secs as the spool stores it (created_at) and compares it (now).
std::int64_t spool_now();

// The same clock in milliseconds (created_ms).
std::int64_t spool_now_ms();

}  // namespace zib
