#pragma once
// The per-perch spool "spool.db": messages queued for later pickup. Each
// operation opens its own connection and closes it before returning.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"
#include "home/perch_path.h"
#include "home/spool_sql.h"

namespace zib {

struct SpoolStats {
    std::int64_t total_messages = 0;
    std::int64_t total_body_length = 0;
    friend bool operator==(const SpoolStats&, const SpoolStats&) = default;
};

// One message as it is appended: its sender, its text, its id (empty for
// none) and the id of the message it answers (empty for none).
struct SpoolRow {
    std::string_view from;
    std::string_view text;
    std::string_view key = {};
    std::string_view reply_to = {};
};

// Runs a statement prepared from kSpoolInsertSql (home/spool_sql.h holds it
// and the rest of the spool's SQL), reset first, so that one statement
// serves a whole batch; `now_ms` is spool_now_ms(). True when a row was
// added, false when the key was there already. An empty key or mark binds
// NULL.
Result<bool, Error> spool_insert(SqliteStmt& insert, const SpoolRow& row, std::int64_t now_ms);

// Opens dir / "spool.db", creating the database and any missing directory
// between the root (the zibery) and dir. Refused with an error, touching
// nothing, when a part of dir below the root is a link or not a directory, or
// when the database or a file beside it is a link or not a regular file.
Result<SqliteDb, Error> open_spool(const std::filesystem::path& root,
                                   const std::filesystem::path& dir);

// The spool of a resolved perch: perch.dir below perch.zibery.
Result<std::int64_t, Error> spool_pending_count(const Perch& perch);
// The pending messages (kSpoolPendingCondition) on an open spool at `now`.
Result<std::int64_t, Error> spool_pending_count(SqliteDb& db, std::int64_t now);
// A message with a key the spool already holds is not appended again (its
// sender tried the perch first, which stored it); that is a success too.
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
