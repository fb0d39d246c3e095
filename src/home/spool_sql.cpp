/*
 * Builds the spool's longer SQL texts from shared condition strings, and reads the system clock
 * for the times they compare. The pending count and selection append one condition, so they agree
 * on what is pending; the lookups go through select_kept, which puts the kept condition before
 * their own. Those conditions already use fixed parameter numbers, so text joined to them must
 * number its own to fit.
 */
#include "home/spool_sql.h"

#include <chrono>

namespace zib {

std::string spool_pending_count_sql() {
    std::string sql = "SELECT COUNT(*) FROM messages WHERE ";
    sql += kSpoolPendingCondition;
    return sql;
}

std::string spool_select_pending_sql() {
    std::string sql =
        "SELECT id, from_id, body, created_at, claimed_by, message_key, reply_to FROM messages "
        "WHERE ";
    sql += kSpoolPendingCondition;
    // A NULL ?3 or ?4 switches its filter off; a bare comparison with NULL would match no row.
    sql += " AND id > ?2 AND (?3 IS NULL OR from_id = ?3) AND (?4 IS NULL OR reply_to = ?4)";
    sql += " ORDER BY id";
    return sql;
}

namespace {

// The outer parentheses keep the ORs together before the AND that follows. An undelivered row
// created at 40 with ttl 60 is kept at 100, not at 101.
constexpr std::string_view kKeptCondition =
    "(delivered <> 0 OR ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kHeadColumns =
    "id, substr(from_id, 1, 256), NULL, created_at, message_key, reply_to, delivered, "
    "created_ms, handed_out_at";

// SELECT <columns> FROM messages WHERE <kept> AND <condition> ORDER BY id.
std::string select_kept(std::string_view columns, std::string_view condition,
                        std::string_view tail = {}) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM messages WHERE ";
    sql += kKeptCondition;
    sql += " AND ";
    sql += condition;
    sql += " ORDER BY id";
    sql += tail;
    return sql;
}

}  // namespace

std::string spool_select_row_sql() {
    return select_kept(
        "id, from_id, body, created_at, message_key, reply_to, delivered, created_ms, "
        "handed_out_at",
        "id = ?2");
}

std::string spool_select_places_sql() {
    return select_kept("id, created_ms, created_at", "id > ?2 AND (?3 IS NULL OR from_id = ?3)");
}

std::string spool_select_key_range_sql() {
    return select_kept(kHeadColumns,
                       "message_key >= ?2 AND message_key < ?3 AND length(message_key) = 32",
                       " LIMIT 3");
}

std::string spool_select_replies_sql() {
    return select_kept(kHeadColumns, "reply_to = ?2 AND length(reply_to) = 32");
}

std::string spool_select_replies_to_any_sql() {
    // json_each lets one bound parameter carry a list of any length, so the statement's text stays
    // the same.
    return select_kept(kHeadColumns,
                       "reply_to IN (SELECT value FROM json_each(?2)) AND length(reply_to) = 32");
}

std::string spool_keep_dropped_keys_sql() {
    // OR IGNORE skips a key already in dropped_keys, whose UNIQUE constraint would otherwise fail
    // the whole copy.
    std::string sql =
        "INSERT OR IGNORE INTO dropped_keys (message_key, dropped_at) SELECT message_key, ?3 "
        "FROM messages WHERE message_key IS NOT NULL AND ";
    sql += kSpoolOldDeliveredCondition;
    return sql;
}

std::string spool_drop_old_delivered_sql() {
    std::string sql = "DELETE FROM messages WHERE ";
    sql += kSpoolOldDeliveredCondition;
    return sql;
}

namespace {

// The time since 1970-01-01 UTC on the system clock, none before it.
std::chrono::system_clock::duration since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Clamped before unix_now_secs casts to unsigned, where -1 would wrap to a huge time.
    return since.count() < 0 ? std::chrono::system_clock::duration::zero() : since;
}

}  // namespace

std::uint64_t unix_now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count());
}

std::int64_t spool_now() {
    return static_cast<std::int64_t>(unix_now_secs());
}

std::int64_t spool_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch()).count();
}

}  // namespace zib
