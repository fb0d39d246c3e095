#include "home/spool.h"

#include <chrono>
#include <system_error>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"

namespace zib {

const char* const kSpoolCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

namespace {

// Spools made before these columns existed get them on open; on a current
// spool the statements fail because the column is there, which is fine.
// The two added last are nullable, so every row written by an older program
// (or by outside tooling that does not know them) stays valid: a row
// without a key is never taken for another message, and one that nobody
// claimed is free to be handed out. The unique index makes a second append
// of the same key a no-op (NULLs never collide).
constexpr const char* kSpoolMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN message_key TEXT",
    "ALTER TABLE messages ADD COLUMN claimed_by TEXT",
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_message_key ON messages (message_key)",
};

// Compiles only when the messages table exists with every migrated column
// and the key's index. It is prepared, never run.
constexpr const char* kCurrentSchemaProbe =
    "SELECT delivered, deferred, message_key, claimed_by FROM messages "
    "INDEXED BY messages_message_key WHERE message_key IS NULL";

constexpr const char* kPendingCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

std::int64_t now_as_i64() {
    return static_cast<std::int64_t>(unix_now_secs());
}

}  // namespace

const char* const kSpoolInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_key) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4) ON CONFLICT (message_key) DO NOTHING";

Result<bool, StoreError> spool_insert(SqliteStmt& insert, std::string_view sender_id,
                                      std::string_view body, std::int64_t now,
                                      std::string_view message_key) {
    auto bound = insert.reset();
    if (bound.is_ok()) bound = insert.bind_text(1, sender_id);
    if (bound.is_ok()) bound = insert.bind_text(2, body);
    if (bound.is_ok()) bound = insert.bind_int64(3, now);
    if (bound.is_ok()) {
        bound = message_key.empty() ? insert.bind_null(4) : insert.bind_text(4, message_key);
    }
    if (bound.is_err()) return std::move(bound).error();
    auto done = insert.run();
    if (done.is_err()) return std::move(done).error();
    return insert.changes() > 0;
}

Result<SqliteDb, StoreError> open_spool(const std::filesystem::path& root,
                                        const std::filesystem::path& dir) {
    if (!create_directories_below(root, dir)) {
        return StoreError{"not a usable perch directory: " + path_display(dir)};
    }
    auto db = open_store_db(dir / names::spool_db);
    if (db.is_err()) return db;
    // On a spool whose table already has every column, the CREATE TABLE IF
    // NOT EXISTS statement and the two migrations change nothing; the probe
    // costs one statement compilation where they cost three. Anything else
    // (no table, an older one, a failed probe) runs them as always.
    if (db.value().prepare(kCurrentSchemaProbe).is_ok()) return db;
    auto created = db.value().exec(kSpoolCreateTable);
    if (created.is_err()) return std::move(created).error();
    for (const char* migration : kSpoolMigrations) {
        (void)db.value().exec(migration);
    }
    return db;
}

Result<std::int64_t, StoreError> spool_pending_count(std::string_view id) {
    return spool_pending_count(resolve_perch(id));
}

Result<std::int64_t, StoreError> spool_pending_count(const Perch& perch) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    const std::int64_t now = now_as_i64();
    auto stmt = db.value().prepare(kPendingCountSql);
    if (stmt.is_err()) return std::move(stmt).error();
    auto bound = stmt.value().bind_int64(1, now);
    if (bound.is_err()) return std::move(bound).error();
    return stmt.value().single_int64();
}

Result<Unit, StoreError> spool_enqueue(std::string_view target_id, std::string_view sender_id,
                                       std::string_view body, std::string_view message_key) {
    return spool_enqueue(resolve_perch(target_id), sender_id, body, message_key);
}

Result<Unit, StoreError> spool_enqueue(const Perch& target, std::string_view sender_id,
                                       std::string_view body, std::string_view message_key) {
    auto db = open_spool(target.zibery, target.dir);
    if (db.is_err()) return std::move(db).error();
    const std::int64_t now = now_as_i64();
    {
        auto stmt = db.value().prepare(kSpoolInsertSql);
        if (stmt.is_err()) return std::move(stmt).error();
        auto inserted = spool_insert(stmt.value(), sender_id, body, now, message_key);
        if (inserted.is_err()) return std::move(inserted).error();
    }
    // open_spool made the directory; only the marker is left to write.
    (void)write_empty_file_below(target.zibery, target.dir / names::has_messages);
    return Unit{};
}

Result<SpoolStats, StoreError> spool_stats(std::string_view id) {
    return spool_stats(resolve_perch(id));
}

Result<SpoolStats, StoreError> spool_stats(const Perch& perch) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    auto count = db.value().query_int64("SELECT COUNT(*) FROM messages");
    if (count.is_err()) return std::move(count).error();
    auto length = db.value().query_int64("SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (length.is_err()) return std::move(length).error();
    return SpoolStats{count.value(), length.value()};
}

void touch_has_messages(const std::filesystem::path& root, const std::filesystem::path& dir) {
    if (create_directories_below(root, dir))
        (void)write_empty_file_below(root, dir / names::has_messages);
}

std::uint64_t unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) throw HomeError("System clock before UNIX epoch");
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace zib
