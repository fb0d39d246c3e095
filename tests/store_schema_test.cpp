// Opening a spool or the registry skips its schema statements when the table
// is already complete. That must leave every file exactly as running the
// statements would: for each starting state, one copy is opened by the
// store and another by the full sequence through the bare SQLite API, and
// the two directories must end up byte for byte the same.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "home/registry.h"
#include "home/spool.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSpoolMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN message_key TEXT",
    "ALTER TABLE messages ADD COLUMN claimed_by TEXT",
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_message_key ON messages (message_key)",
    "ALTER TABLE messages ADD COLUMN reply_to TEXT",
    "ALTER TABLE messages ADD COLUMN created_ms INTEGER",
    "ALTER TABLE messages ADD COLUMN handed_out_at INTEGER",
    "CREATE INDEX IF NOT EXISTS messages_reply_to ON messages (reply_to)",
    "CREATE TABLE IF NOT EXISTS dropped_keys (message_key TEXT NOT NULL UNIQUE, "
    "dropped_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS closing (owner TEXT NOT NULL)",
};

// The statements every open is described by, run one by one; failures of
// the migrations are ignored as the stores ignore them. Then, when
// `then_if` compiles, `then` runs (a spool's schema id once its schema is
// complete).
void open_by_the_statements(const fs::path& file, const std::vector<std::string>& schema,
                            const char* then_if = nullptr, const char* then = nullptr) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.string().c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& sql : schema) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (then_if != nullptr) {
        sqlite3_stmt* probe = nullptr;
        const bool complete = sqlite3_prepare_v2(db, then_if, -1, &probe, nullptr) == SQLITE_OK;
        sqlite3_finalize(probe);
        if (complete) {
            EXPECT_EQ(sqlite3_exec(db, then, nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
    sqlite3_close(db);
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files[e.path().filename().string()] = test::read_file(e.path());
    }
    return files;
}

struct Start {
    const char* what;
    const char* sql;  // run on a fresh file first; nullptr: no file at all
};

// A copy opened by the store, a copy opened by the statements: same bytes.
template <class OpenByStore>
void expect_same_files(const Start& start, const std::string& file_name,
                       const std::vector<std::string>& schema, OpenByStore open_by_store,
                       const char* then_if = nullptr, const char* then = nullptr) {
    SCOPED_TRACE(start.what);
    test::TempDir by_store, by_statements;
    for (const auto& dir : {by_store.path(), by_statements.path()}) {
        if (start.sql != nullptr) test::sql_exec(dir / file_name, start.sql);
    }
    open_by_store(by_store.path());
    open_by_the_statements(by_statements.path() / file_name, schema, then_if, then);
    const auto mine = snapshot(by_store.path());
    const auto theirs = snapshot(by_statements.path());
    EXPECT_EQ(mine.size(), theirs.size());
    for (const auto& [name, bytes] : theirs) {
        const auto it = mine.find(name);
        ASSERT_NE(it, mine.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
}

TEST(StoreSchema, OpeningASpoolLeavesTheSameFilesAsItsStatements) {
    const Start starts[] = {
        {"no file", nullptr},
        {"an empty database", "PRAGMA user_version = 0"},
        {"a table from before both migrations",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
         "0); INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', "
         "'two', 2)"},
        {"a table with only the first migration",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
         "0, delivered INTEGER NOT NULL DEFAULT 0); INSERT INTO messages (from_id, body, "
         "created_at, delivered) VALUES ('a', 'one', 1, 1)"},
        {"a current table in WAL mode with rows",
         "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY "
         "AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
         "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred "
         "INTEGER NOT NULL DEFAULT 0); INSERT INTO messages (from_id, body, created_at) VALUES "
         "('a', 'one', 1)"},
        {"a current table in rollback mode",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
         "0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)"},
        {"a view of that name with the new columns",
         "CREATE TABLE t (x); CREATE VIEW messages AS SELECT x AS delivered, x AS deferred FROM "
         "t"},
        {"another table only", "CREATE TABLE other (x); INSERT INTO other VALUES (1)"},
    };
    std::vector<std::string> schema{kSpoolCreateTable};
    for (const char* m : kSpoolMigrations) schema.emplace_back(m);
    for (const Start& start : starts) {
        expect_same_files(
            start, "spool.db", schema,
            [](const fs::path& dir) {
                auto db = open_spool(dir.parent_path(), dir);
                EXPECT_TRUE(db.is_ok()) << db.error().message;
            },
            kSpoolCurrentSchemaProbe, "PRAGMA application_id = 2053726771");
    }
}

// Once its statements have all run, a spool says so in its header, and
// the next open changes nothing; a spool they cannot complete (a view in the
// table's place) is not marked, and gets them again.
TEST(StoreSchema, ASpoolWhoseSchemaIsCompleteIsOpenedWithoutItsStatements) {
    test::TempDir dir;
    ASSERT_TRUE(open_spool(dir.path().parent_path(), dir.path()).is_ok());
    const auto before = snapshot(dir.path());
    ASSERT_TRUE(open_spool(dir.path().parent_path(), dir.path()).is_ok());
    EXPECT_TRUE(snapshot(dir.path()) == before);
    EXPECT_EQ(test::sql_value(dir.path() / "spool.db", "PRAGMA application_id"),
              std::to_string(kSpoolSchemaId));

    test::TempDir view;
    test::sql_exec(view.path() / "spool.db",
                   "CREATE TABLE t (x); CREATE VIEW messages AS SELECT x AS delivered FROM t");
    (void)open_spool(view.path().parent_path(), view.path());
    EXPECT_EQ(test::sql_value(view.path() / "spool.db", "PRAGMA application_id"), "0");
}

TEST(StoreSchema, OpeningTheRegistryLeavesTheSameFilesAsItsStatements) {
    const Start starts[] = {
        {"no file", nullptr},
        {"the table with rows",
         "PRAGMA journal_mode=WAL; CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT "
         "NULL, pid INTEGER NOT NULL, started TEXT NOT NULL); INSERT INTO agents VALUES ('a', "
         "'127.0.0.1:1', 1, 't')"},
        {"another table only", "CREATE TABLE other (x)"},
        {"an agents table of another shape", "CREATE TABLE agents (name TEXT)"},
    };
    for (const Start& start : starts) {
        expect_same_files(start, ".registry", {kRegistryCreateTable}, [](const fs::path& dir) {
            auto db = open_registry(dir);
            EXPECT_TRUE(db.is_ok()) << db.error().message;
        });
    }
}

}  // namespace
}  // namespace zib
