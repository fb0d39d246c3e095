/*
 * Exercises a perch's spool through its open, count, stats and append functions, each test working
 * in a temporary home. Raw SQL on the same database file plays two parts: it checks what was
 * really stored, and it sets up states such as delivered rows, old schemas or a held write lock.
 * Calls that only count still open the spool, and opening creates or upgrades it, so several tests
 * make one first to have tables for their raw SQL. Later tests turn to corrupt files, concurrent
 * writers and the caps on size.
 */
#include "home/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "commands/send.h"
#include "home/limits.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// The schema text as the database keeps it in sqlite_master ("IF NOT EXISTS"
// is not part of the stored text): the table as created, then the two
// nullable columns every spool gets on open, as the engine records them.
const std::string kStoredMessagesSchema =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        , message_key TEXT, claimed_by TEXT, reply_to TEXT, created_ms INTEGER, handed_out_at "
    "INTEGER)";

// The test framework builds a new fixture for each test, so tests can reuse an id such as alpha
// without seeing each other's messages.
class SpoolTest : public ::testing::Test {
  protected:
    // Goes through perch_dir rather than joining the id to the home, because some ids live in a
    // nested directory under their parent.
    fs::path spool_file(const std::string& id) { return perch_dir(home_.home(), id) / "spool.db"; }

    test::TempHome home_;
};

// Whitespace counts here: SQLite keeps the text of a CREATE TABLE as it was written, so
// reindenting the constant would give new spools a different stored schema from existing ones.
TEST_F(SpoolTest, CreateStatementIsExact) {
    EXPECT_EQ(std::string(kSpoolCreateTable),
              "CREATE TABLE IF NOT EXISTS messages (\n"
              "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            from_id TEXT NOT NULL,\n"
              "            body TEXT NOT NULL,\n"
              "            created_at INTEGER NOT NULL,\n"
              "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
              "            delivered INTEGER NOT NULL DEFAULT 0,\n"
              "            deferred INTEGER NOT NULL DEFAULT 0\n"
              "        )");
}

// Counting is not a read-only operation: on a perch that does not exist yet it makes the
// directory, the database and its full schema, then reports zero.
TEST_F(SpoolTest, PendingCountOfANewPerchCreatesAnEmptySpool) {
    ASSERT_FALSE(path_exists(home_.zibery() / "alpha"));
    auto count = spool_pending_count(home_.home(), "alpha");
    ASSERT_TRUE(count.is_ok()) << count.error().message;
    EXPECT_EQ(count.value(), 0);

    const fs::path db = home_.zibery() / "alpha" / "spool.db";
    ASSERT_TRUE(path_exists(db));
    // SQLite appends each added column to the stored CREATE text, so this comparison also fixes
    // the order in which the later columns are added.
    EXPECT_EQ(test::sql_value(db, "SELECT sql FROM sqlite_master WHERE name = 'messages'"),
              kStoredMessagesSchema);
    EXPECT_EQ(test::sql_value(db, "SELECT COUNT(*) FROM messages"), "0");
    // WAL mode is recorded in the database file itself, which is why a separate raw connection
    // sees it.
    EXPECT_EQ(test::sql_value(db, "PRAGMA journal_mode"), "wal");
    // The marker belongs to appends only.
    EXPECT_FALSE(path_exists(home_.zibery() / "alpha" / ".has-messages"));
}

// An unknown perch gives zero messages and zero characters, not an error, and like the count the
// call leaves a spool behind.
TEST_F(SpoolTest, StatsOfANewPerchAreZeroAndCreateTheSpool) {
    auto stats = spool_stats(home_.home(), "beta");
    ASSERT_TRUE(stats.is_ok()) << stats.error().message;
    EXPECT_EQ(stats.value(), (SpoolStats{0, 0}));
    EXPECT_TRUE(path_exists(spool_file("beta")));
}

// A row is pending while it is undelivered and either has a ttl of zero or less, or has not passed
// created_at + ttl. The deferred flag plays no part in the count.
TEST_F(SpoolTest, PendingFollowsDeliveryAndInclusiveExpiry) {
    struct Case {
        const char* what;
        std::int64_t age;  // seconds before now
        std::int64_t ttl;
        int delivered;
        int deferred;
        bool pending;
    };
    // With an age of 10, a ttl of 10 puts the expiry at exactly now and the row still counts; a
    // ttl of 9 puts it one second back and the row is gone.
    const Case cases[] = {
        {"expires this very second", 10, 10, 0, 0, true},
        {"expired a second ago", 10, 9, 0, 0, false},
        {"negative ttl never expires", 10, -5, 0, 0, true},
        {"zero ttl never expires", 1000000, 0, 0, 0, true},
        {"fresh with ttl", 0, 60, 0, 0, true},
        {"delivered", 0, 0, 1, 0, false},
        {"delivered and not expired", 0, 60, 1, 0, false},
        {"deferred counts as pending", 0, 0, 0, 1, true},
        {"deferred but expired", 100, 5, 0, 1, false},
    };
    // Called for its side effect: it creates the messages table that the raw statements below
    // need.
    ASSERT_TRUE(spool_pending_count(home_.home(), "alpha").is_ok());
    const fs::path db = spool_file("alpha");
    for (const Case& c : cases) {
        // Retry when the clock ticks over between the insert and the count,
        // which would move the expiry bound under the test.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Clears the row of the previous case, and that of an abandoned attempt, so the count
            // can only be 0 or 1.
            test::sql_exec(db, "DELETE FROM messages");
            const std::uint64_t before = unix_now_secs();
            const std::int64_t created = static_cast<std::int64_t>(before) - c.age;
            test::sql_exec(db,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                           "delivered, deferred) VALUES ('s', 'b', " +
                               std::to_string(created) + ", " + std::to_string(c.ttl) + ", " +
                               std::to_string(c.delivered) + ", " + std::to_string(c.deferred) +
                               ")");
            auto count = spool_pending_count(home_.home(), "alpha");
            // Only when the second is the same before and after did the count judge expiry against
            // the time the row was built from. This is checked before the result is looked at,
            // since a result from another second proves nothing.
            if (unix_now_secs() != before) continue;
            ASSERT_TRUE(count.is_ok()) << c.what << ": " << count.error().message;
            EXPECT_EQ(count.value(), c.pending ? 1 : 0) << c.what;
            break;
        }
    }
}

// An append with no key and no ttl: each call adds a row, in order, with ttl, delivered and
// deferred all 0.
TEST_F(SpoolTest, EnqueueAppendsANeverExpiringRowAndWritesTheMarker) {
    const std::uint64_t before = unix_now_secs();
    // Quotes and statement separators travel as bound values, untouched.
    const std::string body = "it's done'); DROP TABLE messages; --";
    auto first = spool_enqueue(home_.home(), "alpha", "sender-1", body);
    ASSERT_TRUE(first.is_ok()) << first.error().message;
    auto second = spool_enqueue(home_.home(), "alpha", "sender-2", "again");
    ASSERT_TRUE(second.is_ok()) << second.error().message;
    const std::uint64_t after = unix_now_secs();

    // SQLite column types are only preferences, so typeof is asked for to show that the time was
    // stored as an integer and not as text.
    const auto rows =
        test::sql_rows(spool_file("alpha"),
                       "SELECT id, from_id, body, typeof(created_at), created_at, ttl_seconds, "
                       "delivered, deferred FROM messages ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "sender-1");
    EXPECT_EQ(rows[0][2], body);
    EXPECT_EQ(rows[0][3], "integer");
    const std::uint64_t created = std::stoull(rows[0][4]);
    // The append reads the clock itself, so its time can only be bounded by the readings taken
    // around both calls; either bound may be equal.
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(rows[0][5], "0");
    EXPECT_EQ(rows[0][6], "0");
    EXPECT_EQ(rows[0][7], "0");
    EXPECT_EQ(rows[1][1], "sender-2");
    // Only the order of the ids is relied on, not their values.
    EXPECT_GT(std::stoll(rows[1][0]), std::stoll(rows[0][0]));

    EXPECT_TRUE(path_exists(home_.zibery() / "alpha" / ".has-messages"));
    EXPECT_EQ(test::read_file(home_.zibery() / "alpha" / ".has-messages"), "");
    auto pending = spool_pending_count(home_.home(), "alpha");
    ASSERT_TRUE(pending.is_ok());
    EXPECT_EQ(pending.value(), 2);
}

// The parent alpha was never created here: the append makes the whole nested path itself, and
// nothing appears under the psyche's own id at the top level.
TEST_F(SpoolTest, EnqueueToAPsycheLandsInTheParentsNestedDirectory) {
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha-psyche", "me", "hello").is_ok());
    const fs::path nested = home_.zibery() / "alpha" / "nested" / "alpha-psyche";
    EXPECT_TRUE(path_exists(nested / "spool.db"));
    EXPECT_TRUE(path_exists(nested / ".has-messages"));
    EXPECT_FALSE(path_exists(home_.zibery() / "alpha-psyche"));
    EXPECT_EQ(test::sql_value(nested / "spool.db", "SELECT body FROM messages"), "hello");
}

TEST_F(SpoolTest, OpeningAnOldSpoolAddsTheMissingColumns) {
    const fs::path db = home_.zibery() / "old" / "spool.db";
    fs::create_directories(db.parent_path());
    // A table without delivered, deferred or the nullable columns. Its rows date from 1970 but
    // have the default ttl of 0, so they must still be pending after the upgrade.
    test::sql_exec(db,
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                   "ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                   "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1);"
                   "INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'two', 2);");

    auto count = spool_pending_count(home_.home(), "old");
    ASSERT_TRUE(count.is_ok()) << count.error().message;
    EXPECT_EQ(count.value(), 2);
    // The typeof calls tell a real 0 from a NULL: an upgraded row with NULL in delivered would be
    // neither delivered nor undelivered to a comparison.
    const auto rows = test::sql_rows(
        db, "SELECT typeof(delivered), delivered, typeof(deferred), deferred FROM messages");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row, (std::vector<std::string>{"integer", "0", "integer", "0"}));
    }
    // A second open finds the columns present and still works.
    ASSERT_TRUE(spool_enqueue(home_.home(), "old", "c", "three").is_ok());
    EXPECT_EQ(spool_pending_count(home_.home(), "old").value(), 3);
    // The rows of the older program have no key and no claim; the key's
    // unique index came with the columns.
    EXPECT_EQ(test::sql_value(db,
                              "SELECT COUNT(*) FROM messages WHERE message_key IS NULL "
                              "AND claimed_by IS NULL"),
              "3");
    EXPECT_EQ(test::sql_value(db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                              "name = 'messages_message_key'"),
              "1");
}

// The key identifies the message, whatever became of the first copy: a repeat reports success so
// that the sender can stop retrying, but adds no row.
TEST_F(SpoolTest, AKeyIsAppendedOnceHoweverOftenItComes) {
    const std::string key = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "once", key).is_ok());
    // The second copy (its sender did not hear back from the perch that
    // stored the first) succeeds and changes nothing, even once the first
    // was handed out.
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "once", key).is_ok());
    EXPECT_EQ(spool_pending_count(home_.home(), "alpha").value(), 1);
    test::sql_exec(spool_file("alpha"), "UPDATE messages SET delivered = 1");
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "once", key).is_ok());
    // Zero shows that the repeat neither added a row nor made the delivered one pending again.
    EXPECT_EQ(spool_pending_count(home_.home(), "alpha").value(), 0);
    // Messages without a key never collide.
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "same").is_ok());
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "same").is_ok());
    // One row for the three keyed sends and two for the keyless ones. Keyless rows hold NULL, and
    // a unique index in SQLite treats NULLs as distinct.
    EXPECT_EQ(spool_stats(home_.home(), "alpha").value().total_messages, 3);
}

TEST_F(SpoolTest, StatsCountRowsAndCharacters) {
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "hi").is_ok());
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "\xc3\xa9\xc3\xa0\xc3\xbc")
                    .is_ok());  // three 2-byte
    auto stats = spool_stats(home_.home(), "alpha");
    ASSERT_TRUE(stats.is_ok()) << stats.error().message;
    // Characters are counted, not bytes: 2 for the first body and 3 for the second make 5, where
    // bytes would make 8.
    EXPECT_EQ(stats.value(), (SpoolStats{2, 5}));

    // Delivered rows still count.
    test::sql_exec(spool_file("alpha"), "UPDATE messages SET delivered = 1");
    EXPECT_EQ(spool_stats(home_.home(), "alpha").value(), (SpoolStats{2, 5}));
    EXPECT_EQ(spool_pending_count(home_.home(), "alpha").value(), 0);
}

// A file that is not a database has to be reported, not replaced by a fresh spool, and no call may
// claim success on it.
TEST_F(SpoolTest, ACorruptDatabaseIsAStoreError) {
    const fs::path dir = home_.zibery() / "broken";
    test::write_file(dir / "spool.db", std::string(4096, '\x5a') + "not a database at all");

    auto count = spool_pending_count(home_.home(), "broken");
    ASSERT_TRUE(count.is_err());
    EXPECT_FALSE(count.error().message.empty());
    EXPECT_TRUE(spool_stats(home_.home(), "broken").is_err());
    auto enqueued = spool_enqueue(home_.home(), "broken", "s", "lost");
    ASSERT_TRUE(enqueued.is_err());
    // Counting and appending fail with the same error, so a caller sees one cause whichever call
    // met the file first.
    EXPECT_EQ(enqueued.error(), count.error());
    // The marker would announce mail that was never stored, so a failed append must not leave one.
    EXPECT_FALSE(path_exists(dir / ".has-messages"));
}

// A regular file stands where a parent directory is needed, so the directory cannot be made; the
// failure has to come back as an error with a message.
TEST_F(SpoolTest, APerchDirectoryThatCannotBeMadeIsAStoreError) {
    test::write_file(home_.root() / "plain-file", "x");
    auto db = open_spool(home_.root(), home_.root() / "plain-file" / "perch");
    ASSERT_TRUE(db.is_err());
    EXPECT_FALSE(db.error().message.empty());
}

// Touching makes missing parent directories and truncates a marker that is already there, so the
// marker ends up empty either way.
TEST_F(SpoolTest, TouchCreatesTheDirectoryAndEmptiesTheMarker) {
    const fs::path dir = home_.root() / "a" / "b";
    touch_has_messages(home_.root(), dir);
    EXPECT_TRUE(path_exists(dir / ".has-messages"));
    test::write_file(dir / ".has-messages", "stale content");
    touch_has_messages(home_.root(), dir);
    EXPECT_EQ(test::read_file(dir / ".has-messages"), "");
    // Failure is silent.
    test::write_file(home_.root() / "f", "x");
    // The parent is a regular file, so nothing can be created. The call returns no result to
    // check; the test passes if it comes back without throwing.
    touch_has_messages(home_.root(), home_.root() / "f" / "sub");
}

// A writer that finds the spool locked waits for its turn instead of reporting the lock as a
// failure.
TEST_F(SpoolTest, AnAppendWaitsForAnotherWritersLock) {
    ASSERT_TRUE(spool_enqueue(home_.home(), "alpha", "s", "first").is_ok());
    std::latch locked(1);
    std::thread holder([&] {
        sqlite3* db = nullptr;
        sqlite3_open(spool_file("alpha").string().c_str(), &db);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would take no lock until its first
        // statement that needs one, and the append would have nothing to wait for.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        locked.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    // Without this wait the append could run before the holder has its lock, and the test would
    // pass without testing anything.
    locked.wait();
    auto sent = spool_enqueue(home_.home(), "alpha", "s", "second");
    // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    holder.join();
    ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    EXPECT_EQ(spool_pending_count(home_.home(), "alpha").value(), 2);
}

// Concurrent first opens of one fresh spool: the journal-mode change must
// wait for the other connections' locks instead of failing at once.
TEST_F(SpoolTest, ConcurrentFirstOpensOfAFreshSpoolNeverFail) {
    constexpr int kRounds = 15;
    constexpr int kThreads = 6;
    for (int round = 0; round < kRounds; ++round) {
        // Each round needs an id of its own: the race exists only while the spool has not been
        // created yet.
        const std::string id = "race-" + std::to_string(round);
        std::latch start(kThreads);
        // Each thread writes only its own element, so no lock is needed; the strings are read
        // after every thread has been joined.
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop goes on changing t while the threads
            // run.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                if (t % 3 == 2) {
                    auto count = spool_pending_count(home_.home(), id);
                    if (count.is_err()) failures[t] = "count: " + count.error().message;
                } else {
                    auto sent = spool_enqueue(home_.home(), id, "s" + std::to_string(t), "m");
                    if (sent.is_err()) failures[t] = "enqueue: " + sent.error().message;
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(failures[t], "") << "round " << round << " thread " << t;
        }
        auto stats = spool_stats(home_.home(), id);
        ASSERT_TRUE(stats.is_ok());
        // Of the threads 0 to 5, numbers 2 and 5 only count, so 6 - 6 / 3 = 4 messages must have
        // been stored.
        EXPECT_EQ(stats.value().total_messages, kThreads - kThreads / 3);
    }
}

// Every append goes by the caps: a message longer than kMaxMessageBytes is
// refused, and so is one that would take the spool past kMaxSpoolBytes,
// once the messages already read have made room; a send then says so and
// queues nothing. A perch appending a batch leaves out what is refused (its
// senders queue it themselves, and are refused in turn).
TEST_F(SpoolTest, AppendsAreHeldToTheCapsOnAMessageAndOnASpool) {
    const Perch alpha = resolve_perch(home_.home(), "alpha");
    const std::string longest(kMaxMessageBytes, 'm');
    // One byte over the cap. The next append uses exactly the cap and is accepted, so the limit is
    // inclusive.
    auto too_long = spool_enqueue(alpha, "s", longest + "m");
    ASSERT_TRUE(too_long.is_err());
    EXPECT_EQ(too_long.error().message,
              "the message is 1048577 bytes long; a message to alpha holds at most 1048576 bytes");
    EXPECT_FALSE(path_exists(alpha.dir / ".has-messages"));
    ASSERT_TRUE(spool_enqueue(alpha, "s", longest).is_ok());

    // Filled to within a message of the cap, in one commit.
    auto db = open_spool(alpha.zibery, alpha.dir);
    ASSERT_TRUE(db.is_ok());
    // 33554432 / 1048576 - 2 = 30 messages, which with the one already stored makes 31 of the
    // longest size.
    const std::size_t fill = kMaxSpoolBytes / kMaxMessageBytes - 2;
    const std::vector<IncomingMessage> filler(fill, IncomingMessage{"s", longest});
    auto filled = spool_append_all(db.value(), alpha, filler);
    ASSERT_TRUE(filled.is_ok()) << filled.error().message;
    EXPECT_EQ(filled.value(), std::vector<bool>(fill, true));

    const std::string full_error =
        "the spool of alpha is full: it holds at most 33554432 bytes of messages until its mail "
        "is read";
    // A 32nd body would bring the bodies alone to 33554432 bytes, the cap itself, and is refused,
    // while short messages still fit below.
    auto refused = spool_enqueue(alpha, "s", longest);
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().message, full_error);
    // A send passes the spool's reason on, with the recipient put in front of it.
    auto sent = send_result(home_.home(), "alpha", "s", longest);
    ASSERT_TRUE(sent.is_err());
    EXPECT_EQ(sent.error().message, "failed to queue the message for alpha: " + full_error);
    // A batch: what fits goes in, the rest is left out.
    auto batch = spool_append_all(
        db.value(), alpha, {{"s", "small"}, {"s", longest + "m"}, {"s", longest}, {"s", "tiny"}});
    ASSERT_TRUE(batch.is_ok()) << batch.error().message;
    // One answer per message, in the order given. The second breaks the message cap and the third
    // the spool cap; neither stops the last from going in.
    EXPECT_EQ(batch.value(), (std::vector<bool>{true, false, false, true}));
    // The first message, the 30 of the filler and the 2 accepted from the batch make 33; the
    // refused sends added nothing.
    EXPECT_EQ(spool_pending_count(alpha).value(), static_cast<std::int64_t>(fill + 3));

    // Read: the messages read go to make room (their keys stay).
    test::sql_exec(spool_file("alpha"),
                   "UPDATE messages SET delivered = 1, message_key = 'k' || id");
    // The same append that was refused above now succeeds, because the 33 messages marked as read
    // can be dropped first. Their keys were built from the row ids because the unique index allows
    // no two alike.
    ASSERT_TRUE(spool_enqueue(alpha, "s", longest).is_ok());
    EXPECT_EQ(test::sql_value(spool_file("alpha"), "SELECT COUNT(*) FROM messages"), "1");
    // All 33 keys outlive their rows in a table of their own, apart from the bodies that took up
    // the room.
    EXPECT_EQ(test::sql_value(spool_file("alpha"), "SELECT COUNT(*) FROM dropped_keys"),
              std::to_string(fill + 3));
}

TEST(UnixNowSecs, MatchesTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::uint64_t now = unix_now_secs();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    // The clock may pass into the next second between the two readings, so one second more is
    // allowed.
    EXPECT_LE(now, static_cast<std::uint64_t>(before) + 1);
}

}  // namespace
}  // namespace zib
