// A writer killed at a random moment: a child process appends to a spool in
// a loop and reports each append that returned success over a pipe before
// it goes on; the parent kills it with SIGKILL. Whatever the moment, the
// spool must open again, pass the integrity check and hold every append
// that was reported.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "home/layout.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "stress/stress_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

constexpr int kRounds = 20;

std::string body_of(int round, std::uint32_t i) {
    return "round " + std::to_string(round) + " append " + std::to_string(i);
}

// The child: appends until it is killed, writing the number of each append
// that succeeded to the pipe (4 bytes, written in one piece). A failed
// append ends the child with status 3.
[[noreturn]] void append_forever(const Home& home, int report_fd, const std::string& id,
                                 int round) {
    for (std::uint32_t i = 0;; ++i) {
        if (spool_enqueue(home, id, "crasher", body_of(round, i)).is_err()) ::_exit(3);
        if (::write(report_fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(4);
    }
}

// Every number the child reported before it died.
std::set<std::uint32_t> read_reports(int fd) {
    std::set<std::uint32_t> reported;
    std::uint32_t i = 0;
    while (::read(fd, &i, sizeof i) == static_cast<ssize_t>(sizeof i)) reported.insert(i);
    return reported;
}

TEST(StressCrash, SpoolSurvivesSigkillAtRandomMoments) {
    test::TempHome home;
    const std::uint32_t seed = test::stress_seed();
    std::mt19937 random(seed);
    SCOPED_TRACE("ZIB_STRESS_SEED=" + std::to_string(seed));

    for (int round = 0; round < kRounds; ++round) {
        // Even rounds keep adding to one long-lived spool; odd rounds start a
        // fresh one, so that some kills land while the database file, its
        // journal and its table are being created.
        const std::string id =
            round % 2 == 0 ? std::string("crash-shared") : "crash-fresh-" + std::to_string(round);
        const int max_delay_ms = round % 2 == 0 ? 150 : 25;
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<int>(0, max_delay_ms * 1000)(random));
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " +
                     std::to_string(delay.count()) + " us");

        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            append_forever(home.home(), report[1], id, round);
        }
        ::close(report[1]);
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended on its own with status " << WEXITSTATUS(status);
        const std::set<std::uint32_t> reported = read_reports(report[0]);
        ::close(report[0]);

        // The spool opens through the store layer, and counts.
        ASSERT_TRUE(open_spool(zibery_dir(home.home()), perch_dir(home.home(), id)).is_ok());
        const auto stats = spool_stats(home.home(), id);
        ASSERT_TRUE(stats.is_ok()) << stats.error().message;
        const auto db = perch_dir(home.home(), id) / "spool.db";
        EXPECT_EQ(test::integrity_check(db), "ok");

        // Every reported append is there, once; at most one more (the append
        // in flight when the kill came) may have reached the disk.
        const auto rows = test::spool_rows(db);
        ASSERT_TRUE(rows.has_value());
        std::set<std::string> bodies;
        std::size_t this_round = 0;
        const std::string prefix = "round " + std::to_string(round) + " ";
        for (const auto& [from, body] : *rows) {
            EXPECT_TRUE(bodies.insert(body).second) << "twice: " << body;
            if (body.starts_with(prefix)) ++this_round;
        }
        for (const std::uint32_t i : reported) {
            EXPECT_TRUE(bodies.contains(body_of(round, i))) << "lost: " << body_of(round, i);
        }
        EXPECT_GE(this_round, reported.size());
        EXPECT_LE(this_round, reported.size() + 1);
        EXPECT_EQ(stats.value().total_messages, static_cast<std::int64_t>(rows->size()));
    }
}

}  // namespace
}  // namespace zib
