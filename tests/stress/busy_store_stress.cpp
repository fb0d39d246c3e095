// A spool whose write lock another connection keeps for longer than the
// busy time-out: the append waits about five seconds, then fails as busy,
// and the send command reports the message as not stored instead of
// claiming success.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "commands/send.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "stress/stress_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The lock is held for six seconds, and longer if the machine is so busy
// that an attempt has not given up by then: an attempt must fail because the
// lock was held, never succeed because it came late.
constexpr milliseconds kHold{6000};
// "About five seconds": the busy time-out, with room for a loaded machine.
constexpr milliseconds kAtLeast{4500};
constexpr milliseconds kAtMost{8000};

TEST(StressBusyStore, AppendsGiveUpAfterTheBusyTimeOutAndSendSaysSo) {
    test::TempHome home;
    const std::string id = "locked";
    test::write_perch_record(home.zibery() / id, "listener", std::to_string(test::reaped_pid()));
    ASSERT_TRUE(spool_enqueue(home.home(), id, "before", "first").is_ok());
    const auto db_file = perch_dir(home.home(), id) / "spool.db";

    // A second connection takes the write lock and keeps it.
    std::latch locked(1), attempts_over(2);
    std::thread holder([&] {
        sqlite3* db = nullptr;
        sqlite3_open(db_file.c_str(), &db);
        const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        locked.count_down();
        if (rc == SQLITE_OK) {
            std::this_thread::sleep_for(kHold);
            attempts_over.wait();
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
    });
    locked.wait();
    const auto start = Clock::now();

    // The append and the send meet the lock at the same time.
    Result<Unit, Error> appended = Error{"not run", ErrorCode::Cancelled};
    milliseconds append_took{0};
    std::thread appender([&] {
        appended = spool_enqueue(home.home(), id, "during", "second");
        append_took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        attempts_over.count_down();
    });
    auto sent = send_result(home.home(), id, "during", "third");
    const auto send_took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    attempts_over.count_down();
    appender.join();
    holder.join();

    ASSERT_TRUE(appended.is_err());
    EXPECT_EQ(appended.error().message, "database is locked");
    EXPECT_GE(append_took, kAtLeast);
    EXPECT_LT(append_took, kAtMost);

    ASSERT_TRUE(sent.is_err()) << "the send reported " << to_json_text(sent.value()).value();
    EXPECT_EQ(sent.error().message, "failed to queue the message for locked: database is locked");
    EXPECT_GE(send_took, kAtLeast);
    EXPECT_LT(send_took, kAtMost);

    // Neither message was stored, and once the lock is gone appends work.
    ASSERT_TRUE(spool_enqueue(home.home(), id, "after", "fourth").is_ok());
    const auto rows = test::spool_rows(db_file);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::string>>{{"before", "first"},
                                                                       {"after", "fourth"}}));
    EXPECT_EQ(test::integrity_check(db_file), "ok");
}

}  // namespace
}  // namespace zib
