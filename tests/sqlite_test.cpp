/*
 * Checks the SQLite wrapper on a real file: opening, running SQL, binding and reading values, and
 * waiting for locks. A connection prepares statements; a statement is bound, then stepped or run,
 * and must be reset before it takes new values. Parameters count from 1 and columns from 0, so ?1
 * in a plain SELECT comes back as column 0. Failures arrive as results, and many tests compare
 * them with the engine's own message text. What ended up on disk is checked through the raw
 * helpers, apart from the wrapper's connection.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
  protected:
    // Throws instead of using ASSERT, which works only in functions that return void. GoogleTest
    // reports the exception as a failure of the test.
    SqliteDb open_db() {
        auto db = SqliteDb::open(file_);
        if (db.is_err()) throw std::runtime_error(db.error().message);
        return std::move(db).value();
    }

    test::TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialised in order of
    // declaration.
    fs::path file_ = dir_.path() / "t.db";
};

TEST_F(SqliteTest, OpenExistingNeitherCreatesNorConfigures) {
    auto missing = SqliteDb::open_existing(file_);
    ASSERT_TRUE(missing.is_err());
    EXPECT_EQ(missing.error().message, "unable to open database file");
    EXPECT_FALSE(path_exists(file_));

    // The file now exists but holds a different table, so opening succeeds and the missing table
    // shows up only when the statement is prepared.
    test::sql_exec(file_, "CREATE TABLE other (x)");
    auto db = SqliteDb::open_existing(file_);
    ASSERT_TRUE(db.is_ok()) << db.error().message;
    auto stmt = db.value().prepare("SELECT id, address, pid FROM agents");
    ASSERT_TRUE(stmt.is_err());
    EXPECT_EQ(stmt.error().message, "no such table: agents");
    // "delete" is SQLite's default mode; it would read "wal" had the open configured the file as
    // open_store_db does.
    EXPECT_EQ(test::sql_value(file_, "PRAGMA journal_mode"), "delete");
}

TEST_F(SqliteTest, ExecRunsEveryStatementAndReportsTheEnginesMessage) {
    SqliteDb db = open_db();
    // Running has to continue past the first statement and accept a tail that holds only a
    // comment.
    ASSERT_TRUE(db.exec("CREATE TABLE t (a); INSERT INTO t VALUES (1);\n"
                        "INSERT INTO t VALUES (2); -- trailing comment")
                    .is_ok());
    auto count = db.query_int64("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count.is_ok());
    EXPECT_EQ(count.value(), 2);

    auto bad = db.exec("INSERT INTO nope VALUES (1)");
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error().message, "no such table: nope");
    EXPECT_EQ(db.error_message(), "no such table: nope");
    // An ordinary error must not pass for a lock, since only a lock goes away by waiting.
    EXPECT_FALSE(db.last_error_was_busy());
}

TEST_F(SqliteTest, StatementsBindStepAndReadEveryType) {
    SqliteDb db = open_db();
    // Literals fill in the types that are not bound here, so that one row shows all five. ?3 is
    // the sixth value and is read as column 5.
    auto prepared = db.prepare("SELECT ?1, ?2, NULL, 1.5, x'00ff', ?3");
    ASSERT_TRUE(prepared.is_ok());
    SqliteStmt stmt = std::move(prepared).value();  // statements move
    // The explicit length keeps the zero byte; built from the literal alone the string would end
    // after "a".
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(stmt.bind_text(1, with_nul).is_ok());
    ASSERT_TRUE(stmt.bind_int64(2, std::numeric_limits<std::int64_t>::min()).is_ok());
    // A default string_view has a null data pointer, which sqlite3_bind_text would take as NULL.
    // The value must still arrive as an empty text, as column 5 shows below.
    ASSERT_TRUE(stmt.bind_text(3, std::string_view()).is_ok());
    // The statement has three parameters. The refused bind does not spoil it: the step below still
    // yields the row.
    auto out_of_range = stmt.bind_int64(7, 1);
    ASSERT_TRUE(out_of_range.is_err());
    EXPECT_EQ(out_of_range.error().message, "column index out of range");

    auto row = stmt.step();
    ASSERT_TRUE(row.is_ok());
    ASSERT_TRUE(row.value());
    EXPECT_EQ(stmt.column_type(0), SqliteType::Text);
    EXPECT_EQ(stmt.column_text(0), with_nul);
    EXPECT_EQ(stmt.column_type(1), SqliteType::Integer);
    EXPECT_EQ(stmt.column_int64(1), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(stmt.column_type(2), SqliteType::Null);
    EXPECT_EQ(stmt.column_type(3), SqliteType::Float);
    EXPECT_EQ(stmt.column_type(4), SqliteType::Blob);
    EXPECT_EQ(stmt.column_type(5), SqliteType::Text);  // an empty text, not NULL
    EXPECT_EQ(stmt.column_text(5), "");
    // Running out of rows is a success with the value false, not an error.
    auto end = stmt.step();
    ASSERT_TRUE(end.is_ok());
    EXPECT_FALSE(end.value());
}

// bind_all: every kind of value it takes lands on its own parameter, in
// order; an optional or null_if_empty binds NULL when empty.
TEST_F(SqliteTest, BindAllBindsEachValueToItsParameterInOrder) {
    SqliteDb db = open_db();
    auto prepared = db.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12");
    ASSERT_TRUE(prepared.is_ok());
    SqliteStmt& stmt = prepared.value();
    const std::string text("a\0b", 3);
    // 4294967295 would turn into -1 if it passed through a signed 32-bit integer. The two empty
    // strings near the end differ on purpose: inside an optional the text is kept, while
    // null_if_empty turns it into NULL.
    ASSERT_TRUE(stmt.bind_all(text, std::string_view("view"), "literal",
                              std::numeric_limits<std::int64_t>::min(), std::uint32_t{4294967295u},
                              -1, std::nullopt, std::optional<std::string>(),
                              std::optional<std::int64_t>(7), std::optional<std::string_view>(""),
                              null_if_empty(""), null_if_empty("key"))
                    .is_ok());
    ASSERT_TRUE(stmt.step().value());

    struct Expected {
        SqliteType type;
        std::string text;          // for Text
        std::int64_t integer = 0;  // for Integer
    };
    const Expected expected[] = {
        {SqliteType::Text, text},
        {SqliteType::Text, "view"},
        {SqliteType::Text, "literal"},
        {SqliteType::Integer, "", std::numeric_limits<std::int64_t>::min()},
        {SqliteType::Integer, "", 4294967295},
        {SqliteType::Integer, "", -1},
        {SqliteType::Null, ""},
        {SqliteType::Null, ""},
        {SqliteType::Integer, "", 7},
        {SqliteType::Text, ""},  // an empty text in an optional is a text
        {SqliteType::Null, ""},
        {SqliteType::Text, "key"},
    };
    for (int col = 0; col < static_cast<int>(std::size(expected)); ++col) {
        SCOPED_TRACE("column " + std::to_string(col));
        const Expected& e = expected[col];
        // The type is checked before the value is read, as SQLite converts on reading and could
        // hide a wrong type.
        ASSERT_EQ(stmt.column_type(col), e.type);
        if (e.type == SqliteType::Text) {
            EXPECT_EQ(stmt.column_text(col), e.text);
        } else if (e.type == SqliteType::Integer) {
            EXPECT_EQ(stmt.column_int64(col), e.integer);
        }
    }
}

// One INSERT prepared once serves a batch: reset, bind_all, run. Binding
// without the reset, or a value beyond the statement's parameters, is the
// engine's error.
TEST_F(SqliteTest, BindAllRebindsAResetStatementAndRefusesExtraValues) {
    SqliteDb db = open_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)").is_ok());
    {
        // The enclosing block ends the statement's life before the table is read through another
        // connection.
        auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(insert.is_ok());
        const std::pair<std::string, std::string> rows[] = {{"x", "k1"}, {"y", ""}, {"z", "k3"}};
        std::int64_t n = 0;
        for (const auto& [a, c] : rows) {
            // Resetting a statement that has not run yet succeeds too, so the first pass needs no
            // special case.
            ASSERT_TRUE(insert.value().reset().is_ok());
            // Column b receives 1, 2, 3 from the counter, and the empty c of the second row
            // becomes NULL.
            ASSERT_TRUE(insert.value().bind_all(a, ++n, null_if_empty(c)).is_ok());
            ASSERT_TRUE(insert.value().run().is_ok());
            EXPECT_EQ(insert.value().changes(), 1);
        }
        // A statement that has run takes new values only once reset.
        auto not_reset = insert.value().bind_all("a");
        ASSERT_TRUE(not_reset.is_err());
        EXPECT_EQ(not_reset.error().message, "bad parameter or other API misuse");
        ASSERT_TRUE(insert.value().reset().is_ok());
        // The fourth value has no parameter to go to. The statement is not run after this, so the
        // table keeps its three rows.
        auto extra = insert.value().bind_all("a", 1, "c", "d");
        ASSERT_TRUE(extra.is_err());
        EXPECT_EQ(extra.error().message, "column index out of range");
    }
    // The helper shows NULL as "<null>", which tells it apart from an empty text.
    EXPECT_EQ(test::sql_rows(file_, "SELECT a, b, c FROM t ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{
                  {"x", "1", "k1"}, {"y", "2", "<null>"}, {"z", "3", "k3"}}));
}

TEST_F(SqliteTest, SingleValueNeedsOneIntegerRow) {
    SqliteDb db = open_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a)").is_ok());
    // The table is empty, so there is no row to take a value from.
    EXPECT_TRUE(db.query_int64("SELECT a FROM t").is_err());
    // A text is refused, where SQLite's own conversion would quietly read it as 0.
    EXPECT_TRUE(db.query_int64("SELECT 'seven'").is_err());
    EXPECT_TRUE(db.query_int64("SELECT * FROM missing").is_err());
    // SQLite compiles blank text without error but yields no statement, so the wrapper has to
    // report this case itself.
    EXPECT_TRUE(db.prepare("   ").is_err());
    // The smallest 64-bit integer has no positive counterpart, so abs fails while stepping, not
    // while preparing. It is written as a subtraction because 9223372036854775808 alone is too
    // large for an integer literal and would be read as a float.
    auto step_error = db.query_int64("SELECT abs(-9223372036854775807 - 1)");
    ASSERT_TRUE(step_error.is_err());
    EXPECT_EQ(step_error.error().message, "integer overflow");
}

TEST_F(SqliteTest, StoreOpenSetsWalAndCreatesTheFile) {
    auto db = open_store_db(file_);
    ASSERT_TRUE(db.is_ok()) << db.error().message;
    // The pragma's 5-second wait is handed on to wait_when_busy, whose
    // handler replaces the engine's own, so the pragma reads 0 afterwards.
    EXPECT_EQ(db.value().query_int64("PRAGMA busy_timeout").value(), 0);
    EXPECT_TRUE(path_exists(file_));
    // Read through a second connection, which shows that the mode was saved in the file and not
    // just set for the first one.
    EXPECT_EQ(test::sql_value(file_, "PRAGMA journal_mode"), "wal");
}

// wait_when_busy: a lock that goes away within the limit is waited out; one
// held past it fails as busy once the limit has passed on the clock.
TEST_F(SqliteTest, BusyWaitOutlastsAShortLockAndGivesUpOnALongOne) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    test::sql_exec(file_, "PRAGMA journal_mode=WAL; CREATE TABLE t (a)");
    SqliteDb db = open_db();
    // Two latches fix the order: the lock is held before the first insert starts, and is not given
    // up before that insert has been refused.
    std::latch locked(1), release(1);
    std::thread holder([&] {
        sqlite3* raw = nullptr;
        sqlite3_open(file_.string().c_str(), &raw);
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        locked.count_down();
        release.wait();
        // Keeps the lock a little longer after the release, so the second insert has a lock to
        // wait out.
        std::this_thread::sleep_for(milliseconds(150));
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    });
    locked.wait();

    ASSERT_TRUE(db.wait_when_busy(300).is_ok());
    auto start = Clock::now();
    auto refused = db.exec("INSERT INTO t VALUES (1)");
    // Taken right after the call so that it measures the wait alone.
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(refused.is_err());
    EXPECT_TRUE(db.last_error_was_busy());
    EXPECT_GE(waited, milliseconds(300));

    // Replaces the limit of 300 ms; the 150 ms the lock is still held fit well within it.
    ASSERT_TRUE(db.wait_when_busy(5000).is_ok());
    release.count_down();
    auto accepted = db.exec("INSERT INTO t VALUES (2)");
    holder.join();
    ASSERT_TRUE(accepted.is_ok()) << accepted.error().message;
    // Only the value 2 is stored: the refused insert left nothing behind.
    EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM t").value(), 1);
}

}  // namespace
}  // namespace zib
