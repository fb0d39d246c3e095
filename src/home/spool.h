#pragma once
// The per-perch spool "spool.db": messages queued for later pickup. Each
// operation opens its own connection and closes it before returning.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"
#include "base/store_error.h"
#include "home/perch_path.h"

namespace zib {

struct SpoolStats {
    std::int64_t total_messages = 0;
    std::int64_t total_body_length = 0;
    friend bool operator==(const SpoolStats&, const SpoolStats&) = default;
};

// The exact CREATE TABLE statement of the messages table.
extern const char* const kSpoolCreateTable;

// The one statement that appends a message: ?1 sender, ?2 body, ?3 now,
// ?4 the message's key (NULL for none). The row never expires and is not
// deferred; delivered takes its default 0. Appending a key the spool holds
// already changes nothing.
extern const char* const kSpoolInsertSql;

// Runs a statement prepared from kSpoolInsertSql (reset first, so one
// statement serves a whole batch). True when a row was added, false when the
// key was there already. An empty key binds NULL.
Result<bool, StoreError> spool_insert(SqliteStmt& insert, std::string_view sender_id,
                                      std::string_view body, std::int64_t now,
                                      std::string_view message_key);

// Opens dir / "spool.db", creating the database and any missing directory
// between the root (the zibery) and dir. Refused with an error, touching
// nothing, when a part of dir below the root is a link or not a directory, or
// when the database or a file beside it is a link or not a regular file.
Result<SqliteDb, StoreError> open_spool(const std::filesystem::path& root,
                                        const std::filesystem::path& dir);

// The spool of a resolved perch: perch.dir below perch.zibery.
Result<std::int64_t, StoreError> spool_pending_count(const Perch& perch);
// A message with a key the spool already holds is not appended again (its
// sender tried the perch first, which stored it); that is a success too.
Result<Unit, StoreError> spool_enqueue(const Perch& target, std::string_view sender_id,
                                       std::string_view body, std::string_view message_key = {});
Result<SpoolStats, StoreError> spool_stats(const Perch& perch);

// The same for an id, resolved against zibery_dir().
Result<std::int64_t, StoreError> spool_pending_count(std::string_view id);
Result<Unit, StoreError> spool_enqueue(std::string_view target_id, std::string_view sender_id,
                                       std::string_view body, std::string_view message_key = {});
Result<SpoolStats, StoreError> spool_stats(std::string_view id);
// Makes dir / ".has-messages" an empty file (dir made when missing), under
// the same rules as open_spool; failures are ignored.
void touch_has_messages(const std::filesystem::path& root, const std::filesystem::path& dir);

// Whole seconds since 1970-01-01 UTC. A clock before that ends the command
// with "System clock before UNIX epoch".
std::uint64_t unix_now_secs();

}  // namespace zib
