// Directory and process watches on Windows, waited on through their handles
// as a caller's own wait loop would, and a child process ended while
// watched.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/process.h"
#include "base/watch.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

constexpr DWORD kQuietMs = 200;
constexpr DWORD kGenerousMs = 30000;

bool signalled(void* h, DWORD timeout_ms) {
    return ::WaitForSingleObject(h, timeout_ms) == WAIT_OBJECT_0;
}

// Drains until no further notification comes within the quiet time; false
// when the handle stays signalled (drain() does not consume).
bool settle(DirWatch& watch) {
    for (int i = 0; i < 20; ++i) {
        if (!signalled(watch.native(), kQuietMs)) return true;
        watch.drain();
    }
    return false;
}

TEST(DirWatchWin, HandleIsSignalledUntilDrained) {
    const TempDir dir;
    std::optional<DirWatch> watch = DirWatch::open(dir.path());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(signalled(watch->native(), 0));

    write_file(dir.path() / "a", "x");
    EXPECT_TRUE(signalled(watch->native(), kGenerousMs));
    EXPECT_TRUE(signalled(watch->native(), 0));  // still pending: nothing consumed yet
    EXPECT_TRUE(settle(*watch));
    EXPECT_FALSE(watch->wait(std::chrono::milliseconds(kQuietMs)));

    // Still armed after the drain.
    write_file(dir.path() / "b", "x");
    EXPECT_TRUE(signalled(watch->native(), kGenerousMs));
    EXPECT_TRUE(watch->wait(0ms));
}

TEST(ProcessWatchWin, EndedChildEndsTheWatch) {
    test::WinChild child = test::WinChild::start(test::test_child_exe(), {"sleep", "120000"});
    std::optional<ProcessWatch> watch = ProcessWatch::open(child.pid());
    ASSERT_TRUE(watch);
    EXPECT_TRUE(watch->has_notification());
    EXPECT_FALSE(watch->ended());
    EXPECT_FALSE(watch->wait(std::chrono::milliseconds(kQuietMs)));
    EXPECT_FALSE(signalled(watch->native(), 0));

    terminate_pid(child.pid());
    EXPECT_TRUE(watch->wait(std::chrono::milliseconds(kGenerousMs)));
    EXPECT_TRUE(watch->ended());
    EXPECT_TRUE(signalled(watch->native(), 0));
    // The test still holds the child's handle: the process object remains,
    // but it does not run.
    EXPECT_FALSE(ProcessWatch::open(child.pid()));

    child.release();
    EXPECT_TRUE(watch->ended());
    EXPECT_FALSE(ProcessWatch::open(child.pid()));
}

TEST(ProcessWatchWin, ChildThatExitsEndsTheWatchThroughItsHandle) {
    // The child's sleep gives ample time to open the watch before it exits.
    test::WinChild child = test::WinChild::start(test::test_child_exe(), {"sleep", "3000"});
    std::optional<ProcessWatch> watch = ProcessWatch::open(child.pid());
    ASSERT_TRUE(watch);
    EXPECT_TRUE(signalled(watch->native(), kGenerousMs));
    EXPECT_TRUE(watch->ended());
    EXPECT_EQ(child.exit_code(), std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace zib
