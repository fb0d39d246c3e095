// What ends a serving process, as the waiter watches it: a stop that holds
// already when it opens is its first answer; a request, a stop file made
// later (in a directory made later too) and a watched process ending end
// the wait, or a frame server's serving; other entries changing beside the
// stop file do not.

#include "base/stop_waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/frame_server_harness.h"
#include "support/test_support.h"

#ifdef _WIN32
#include "support/win_support.h"
#else
#include <signal.h>

#include "support/posix_fixtures.h"
#endif

namespace zib {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr std::uint32_t kGonePid = 0xFFFFFFF0u;
#endif

TEST(StopWaiter, AStopThatHoldsAlreadyIsTheFirstAnswer) {
    test::TempDir dir;
    const std::filesystem::path stop = dir.path() / "stop";
    test::write_file(stop, "");
#ifdef _WIN32
    const std::uint32_t gone = kGonePid;
#else
    const std::uint32_t gone = test::reaped_pid();
#endif
    std::optional<Wakeup> raised = Wakeup::create();
    ASSERT_TRUE(raised);
    raised->raise();
    struct Case {
        const char* name;
        StopWhen when;
        StopReason expected;
    };
    const std::vector<Case> cases = {
        {"stop file there", {stop, std::nullopt, nullptr, nullptr}, StopReason::StopFile},
        {"watched process gone",
         {std::nullopt, gone, nullptr, nullptr},
         StopReason::WatchedProcessEnded},
        {"request raised", {std::nullopt, std::nullopt, &*raised, nullptr}, StopReason::Requested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopWaiter waiter(c.when);
        EXPECT_EQ(waiter.check(), std::optional<StopReason>(c.expected));
    }
}

TEST(StopWaiter, NothingHoldsNothingIsSaid) {
    test::TempDir dir;
    std::optional<Wakeup> request = Wakeup::create();
    ASSERT_TRUE(request);
    StopWaiter waiter({dir.path() / "stop", std::nullopt, &*request, nullptr});
    EXPECT_EQ(waiter.check(), std::nullopt);
    // Another entry beside the stop file, as a perch's spool beside its
    // poison marker.
    test::write_file(dir.path() / "spool", "");
    EXPECT_EQ(waiter.check(), std::nullopt);
    EXPECT_EQ(waiter.check(), std::nullopt);
}

// Each stop that comes while the waiter waits ends the wait with its
// reason: the stop file in a directory that does not exist yet when the
// waiter opens, another thread's request, whether raised before or while
// it waits.
TEST(StopWaiter, AStopThatComesEndsTheWait) {
    test::TempDir dir;
    const std::filesystem::path later = dir.path() / "later";
    const std::filesystem::path stop = later / "stop";
    std::optional<Wakeup> request = Wakeup::create();
    ASSERT_TRUE(request);
    {
        SCOPED_TRACE("stop file in a directory made later");
        StopWaiter waiter({stop, std::nullopt, nullptr, nullptr});
        std::thread maker([&] {
            std::this_thread::sleep_for(20ms);
            std::filesystem::create_directory(later);
            test::write_file(stop, "");
        });
        EXPECT_EQ(waiter.wait(), StopReason::StopFile);
        maker.join();
    }
    {
        SCOPED_TRACE("a request while it waits");
        StopWaiter waiter({dir.path() / "no-stop", std::nullopt, &*request, nullptr});
        std::thread raiser([&] {
            std::this_thread::sleep_for(20ms);
            request->raise();
        });
        EXPECT_EQ(waiter.wait(), StopReason::Requested);
        raiser.join();
    }
}

// Served as a perch serves: the frames that came before the end are handed
// over, then the serving ends.
TEST(StopWaiter, TheWatchedProcessEndingEndsTheServing) {
#ifdef _WIN32
    test::WinChild child = test::WinChild::start(test::test_child_exe(), {"sleep", "600000"});
#else
    test::SleepingChild child;
#endif
    const test::Served served = test::serve(
        {},
        [&](const test::ClientSide& side) {
            side.send_bytes(test::frame_bytes("before the end"));
            EXPECT_TRUE(side.received.wait_for(1));
#ifdef _WIN32
            child.release();
#else
            ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
            EXPECT_TRUE(child.wait_killed(30000));
#endif
        },
        /*client_stops=*/true, child.pid());
    EXPECT_EQ(served.reason, StopReason::WatchedProcessEnded);
    EXPECT_EQ(served.frames, std::vector<std::string>{"before the end"});
}

}  // namespace
}  // namespace zib
