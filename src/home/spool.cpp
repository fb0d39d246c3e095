/*
 * Queues messages in a perch's SQLite spool and reports on what it holds. The forms that take a
 * home and an id resolve them to a perch, and the forms that take a perch open a connection for
 * that one call. Each of those connections comes from open_spool, which makes the directories and
 * sets up the table before the caller prepares its own statement. Enqueueing stores the message
 * first and writes the marker file after it.
 */
#include "home/spool.h"

#include <system_error>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"

namespace zib {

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
    // The directories come first because SQLite creates a missing database file but not a missing
    // directory.
    if (!create_directories_below(root, dir)) {
        return Error{"not a usable perch directory: " + path_display(dir)};
    }
    auto db = open_store_db(dir / names::spool_db);
    if (db.is_err()) return db;
    // On a spool whose table already has every column, the CREATE TABLE IF
    // NOT EXISTS statement and the two migrations change nothing; the probe
    // costs one statement compilation where they cost three. Anything else
    // (no table, an older one, a failed probe) runs them as always.
    if (db.value().prepare(kSpoolCurrentSchemaProbe).is_ok()) return db;
    auto created = db.value().exec(kSpoolCreateTable);
    if (created.is_err()) return std::move(created).error();
    // A migration's error is dropped, so the spool still opens; a column that is absent after this
    // makes a later statement naming it fail to prepare.
    for (const char* migration : kSpoolMigrations) {
        (void)db.value().exec(migration);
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
    auto db = open_spool(target.zibery, target.dir);
    if (db.is_err()) return std::move(db).error();
    {
        auto stmt = db.value().prepare(kSpoolInsertSql);
        if (stmt.is_err()) return std::move(stmt).error();
        auto inserted =
            spool_insert(stmt.value(), {sender_id, body, message_key, reply_to}, spool_now_ms());
        // Only an error stops here. The flag for a key already in the spool is not looked at, so a
        // repeated message still leads to the marker being written.
        if (inserted.is_err()) return std::move(inserted).error();
    }
    // open_spool made the directory; only the marker is left to write.
    (void)write_empty_file_below(target.zibery, target.dir / names::has_messages);
    // A marker that could not be written does not become an error, since the message is already
    // stored by now.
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
