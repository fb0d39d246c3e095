// The stop signals on POSIX systems: held, SIGINT, SIGTERM and SIGHUP end a
// serving (also one sent to the serving thread alone) and get their former
// handling back with their holder, a mask blocked before stays blocked; and
// a request that comes after the first, heard or pending when the holder
// goes, is the same request, not the end of the process once the signals
// get their former handling back.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop_signals.h"
#include "base/watch.h"
#include "support/frame_server_harness.h"

namespace zib {
namespace {

bool blocked_here(int signal) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A signal sent to the serving thread (process-directed signals may be taken
// by any thread of the test program that does not block them).
TEST(StopSignalsPosix, HeldSignalsEndTheServingAndAreReleasedWithTheHolder) {
    for (const int signal : kStopSignals) {
        SCOPED_TRACE(signal);
        ASSERT_FALSE(blocked_here(signal));
        test::Served served;
        {
            auto held = StopSignals::hold();
            ASSERT_TRUE(held.is_ok()) << held.error().message;
            ASSERT_TRUE(blocked_here(signal));
            const pthread_t serving = ::pthread_self();
            served = test::serve(
                {},
                [&](const test::ClientSide& side) {
                    side.send_bytes(test::frame_bytes("before the signal"));
                    EXPECT_TRUE(side.received.wait_for(1));
                    ::pthread_kill(serving, signal);
                },
                /*client_stops=*/true, std::nullopt, &held.value());
        }
        EXPECT_EQ(served.reason, StopReason::Signal);
        EXPECT_EQ(served.frames, std::vector<std::string>{"before the signal"});
        EXPECT_FALSE(blocked_here(signal));
    }
}

TEST(StopSignalsPosix, MaskBlockedBeforeStaysBlocked) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    {
        auto held = StopSignals::hold();
        ASSERT_TRUE(held.is_ok()) << held.error().message;
        EXPECT_TRUE(blocked_here(SIGHUP));
    }
    EXPECT_TRUE(blocked_here(SIGTERM));
    EXPECT_FALSE(blocked_here(SIGHUP));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A stop signal that comes once the signals are held (a stop's SIGTERM
// beside its poison marker, the second SIGINT that a terminal or a timeout
// sends to the whole process group) is the same request: giving the signals
// back does not end the process with it.
TEST(StopSignalsPosix, ASignalPendingWhenTheHolderGoesDoesNotEndTheProcess) {
    for (const int signal : kStopSignals) {
        SCOPED_TRACE(signal);
        {
            auto held = StopSignals::hold();
            ASSERT_TRUE(held.is_ok()) << held.error().message;
            ASSERT_TRUE(blocked_here(signal));
            ASSERT_EQ(::pthread_kill(::pthread_self(), signal), 0);
        }
        // Still here, and the signal has its former handling back.
        EXPECT_FALSE(blocked_here(signal));
    }
}

// The stop requests of `zib mcp` and of a following log: the first ends the
// wait, and one that comes after it is the same request.
TEST(StopSignalsPosix, ASecondRequestDoesNotEndTheProcess) {
    for (const int signal : kStopSignals) {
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
