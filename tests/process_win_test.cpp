// Process probes on Windows, against real processes: the test's own, a
// child started for the purpose, and ids that name no process.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/process.h"
#include "support/win_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::WinChild;

// Waits until a process that has ended and whose handles are closed can no
// longer be opened. Windows releases the id with the last handle; Wine's
// server lets go of it a little later.
void settle(std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (is_pid_alive(pid) && std::chrono::steady_clock::now() < deadline) ::Sleep(20);
}

// The id of a process that has ended and whose last handle is closed, so
// that no process has it (until the system hands it out again).
std::uint32_t pid_of_a_gone_process() {
    WinChild child = WinChild::start(test::test_child_exe(), {"exit", "0"});
    EXPECT_TRUE(child.wait(10s));
    const std::uint32_t pid = child.pid();
    child.release();
    settle(pid);
    return pid;
}

TEST(ProcessProbeWin, OwnProcessIsAliveAndMissingOnesAreNot) {
    EXPECT_TRUE(is_pid_alive(::GetCurrentProcessId()));
    EXPECT_FALSE(is_pid_alive(0));
    // Process ids are multiples of four and stay far below these.
    EXPECT_FALSE(is_pid_alive(4294967292u));
    EXPECT_FALSE(is_pid_alive(4294967295u));
    EXPECT_FALSE(is_pid_alive(pid_of_a_gone_process()));
}

TEST(ProcessProbeWin, AStartTimeOnlyWhileTheProcessRuns) {
    WinChild child = WinChild::start(test::test_child_exe(), {"sleep", "30000"});
    const auto started = process_start_time(child.pid());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(process_start_time(child.pid()), started);
    terminate_pid(child.pid());
    ASSERT_TRUE(child.wait(10s));
    // Ended but still held open by this test: it can be opened, yet it no
    // longer runs.
    EXPECT_FALSE(process_start_time(child.pid()).has_value());
    EXPECT_FALSE(process_start_time(pid_of_a_gone_process()).has_value());
}

TEST(ProcessProbeWin, TerminateEndsAChildWithExitCodeOne) {
    WinChild child = WinChild::start(test::test_child_exe(), {"sleep", "30000"});
    EXPECT_TRUE(is_pid_alive(child.pid()));
    EXPECT_FALSE(child.exit_code().has_value());

    terminate_pid(child.pid());
    ASSERT_TRUE(child.wait(10s));
    EXPECT_EQ(child.exit_code(), 1u);
    // Ended but still held open by this test: it can still be opened, and
    // the probe does not look at the exit status.
    EXPECT_TRUE(is_pid_alive(child.pid()));
    // Terminating it again changes nothing.
    terminate_pid(child.pid());
    EXPECT_EQ(child.exit_code(), 1u);

    const std::uint32_t pid = child.pid();
    child.release();
    settle(pid);
    EXPECT_FALSE(is_pid_alive(pid));
}

TEST(ProcessProbeWin, TerminatingMissingProcessesReturnsQuietly) {
    terminate_pid(0);
    terminate_pid(4294967292u);
    terminate_pid(pid_of_a_gone_process());
    EXPECT_TRUE(is_pid_alive(::GetCurrentProcessId()));
}

// A held process is opened only while the process with that id started
// when asked; it is ended through its handle, and no request to end reaches
// another process here. Once it has ended nothing opens it any more.
TEST(ProcessProbeWin, AHeldProcessIsTheChildThatStartedThen) {
    WinChild child = WinChild::start(test::test_child_exe(), {"sleep", "30000"});
    const auto started = process_start_time(child.pid());
    ASSERT_TRUE(started.has_value());
    for (const std::uint64_t other : {*started + 1, *started - 1, std::uint64_t{0}}) {
        EXPECT_FALSE(HeldProcess::open(child.pid(), other).has_value());
    }
    const auto held = HeldProcess::open(child.pid(), *started);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->pinned());
    EXPECT_FALSE(held->ended());
    EXPECT_FALSE(held->request_end());
    EXPECT_FALSE(child.exit_code().has_value());

    EXPECT_TRUE(held->terminate());
    ASSERT_TRUE(child.wait(10s));
    EXPECT_EQ(child.exit_code(), 1u);
    EXPECT_TRUE(held->ended());
    EXPECT_FALSE(HeldProcess::open(child.pid(), *started).has_value());
    EXPECT_FALSE(HeldProcess::open(child.pid()).has_value());
    EXPECT_FALSE(HeldProcess::open(0).has_value());
}

}  // namespace
}  // namespace zib
