#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "home/spool.h"
#include "support/test_support.h"

namespace zib {
namespace {

// Several processes open one fresh spool at the same moment, as senders and
// the owning perch do. None may fail: the busy handler has to be in place
// before the journal-mode change.
TEST(SpoolPosix, ConcurrentProcessesOpeningAFreshSpoolNeverFail) {
    test::TempHome home;
    constexpr int kRounds = 10;
    constexpr int kChildren = 6;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "proc-race-" + std::to_string(round);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int c = 0; c < kChildren; ++c) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(gate[1]);
                char byte = 0;
                (void)::read(gate[0], &byte, 1);  // returns when the parent closes the gate
                const bool ok = c % 3 == 2 ? spool_pending_count(home.home(), id).is_ok()
                                           : spool_enqueue(home.home(), id, "child", "m").is_ok();
                ::_exit(ok ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // releases every child at once
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        auto stats = spool_stats(home.home(), id);
        ASSERT_TRUE(stats.is_ok()) << stats.error().message;
        EXPECT_EQ(stats.value().total_messages, kChildren - kChildren / 3);
    }
}

}  // namespace
}  // namespace zib
