// The stop requests of `zib mcp` and of a following log: the first ends the
// wait, and one that comes after it is the same request, not the end of the
// process once the signals get their former handling back.

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/watch.h"
#include "commands/mcp_signals.h"

namespace zib {
namespace {

bool blocked_here(int signal) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

TEST(StopRequestsPosix, ASecondRequestDoesNotEndTheProcess) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        auto heard = Wakeup::create();
        ASSERT_TRUE(heard);
        {
            auto stops = StopRequests::open([&] { heard->raise(); });
            ASSERT_TRUE(stops.is_ok()) << stops.error().message;
            ASSERT_TRUE(blocked_here(signal));
            // Process-directed, as kill(1) and a terminal send them.
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            ASSERT_TRUE(wait_any({heard->native()}, std::chrono::seconds(10)).has_value());
            ASSERT_EQ(::kill(::getpid(), signal), 0);
        }
        EXPECT_FALSE(blocked_here(signal));
    }
}

}  // namespace
}  // namespace zib
