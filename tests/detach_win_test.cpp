// Starting a detached child on Windows, against the test helper program and
// the test executable itself: the first line, the ways a child can fail to
// write one, and that a child that does not write in time is ended.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/detach.h"
#include "base/process.h"
#include "base/unique_handle.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using detail::start_detached;

// Long enough for a slow machine; the children that end do so at once.
constexpr std::chrono::milliseconds generous = 10s;

// A child that runs on after its first line, ended when the test is done
// with it. Opened while it is known to run, so the handle is its own.
class RunningChild {
  public:
    explicit RunningChild(std::uint32_t pid)
        : process_(pid == 0 ? nullptr
                            : ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {}
    ~RunningChild() {
        if (!process_.valid()) return;
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), 10000);
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    // True while the child has not ended.
    bool running() const {
        return process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
    }

  private:
    UniqueHandle process_;
};

// Waits until an ended process whose handles are closed can no longer be
// opened; Wine's server lets go of it a little after Windows would. True
// when it is gone.
bool gone(std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (is_pid_alive(pid) && std::chrono::steady_clock::now() < deadline) ::Sleep(20);
    return !is_pid_alive(pid);
}

TEST(DetachWin, FirstLineReturnsWithTheChildRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases{
        {"a line, then sleeping", {"line", "up 1", "30000"}, "up 1"},
        // "args" prints each argument on a line of its own and ends.
        {"arguments unchanged", {"args", "say \"hi\" c:\\dir\\", "x"}, "say \"hi\" c:\\dir\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetachedStart start = start_detached(test::test_child_exe(), c.args, generous);
        RunningChild child(start.pid);
        ASSERT_TRUE(start.started) << start.error;
        ASSERT_TRUE(start.first_line.has_value()) << start.output;
        EXPECT_EQ(*start.first_line, c.line);
        EXPECT_FALSE(start.ended);
        EXPECT_FALSE(start.timed_out);
        if (c.args[0] == "line") {
            EXPECT_TRUE(child.running());
        }
    }
}

TEST(DetachWin, ChildWithoutALineEndsWithItsOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::chrono::milliseconds timeout;
        bool ended;
        int exit_code;
        std::string output;
        std::string errors;
    };
    const std::vector<Case> cases{
        {"exit code and standard error", {"err", "no line", "3"}, generous, true, 3, "", "no line"},
        // A line on standard error is the child's message, never its first line.
        {"a line on standard error", {"fail", "on stderr"}, generous, true, 1, "", "on stderr\n"},
        {"no console", {"console"}, generous, true, 0, "no-window", ""},
        {"silent past the timeout", {"sleep", "30000"}, 300ms, false, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetachedStart start = start_detached(test::test_child_exe(), c.args, c.timeout);
        ASSERT_TRUE(start.started) << start.error;
        EXPECT_FALSE(start.first_line.has_value());
        EXPECT_EQ(start.ended, c.ended);
        EXPECT_EQ(start.timed_out, !c.ended);
        if (c.ended) {
            EXPECT_EQ(start.exit_code, c.exit_code);
        }
        EXPECT_EQ(start.output, c.output);
        EXPECT_EQ(start.errors, c.errors);
        EXPECT_TRUE(gone(start.pid));
    }
}

TEST(DetachWin, ProgramThatCannotRunIsNotStarted) {
    test::TempDir dir;
    test::write_file(dir.path() / "not-a-program.exe", "text, not a program\n");
    for (const std::filesystem::path& program :
         {dir.path() / "missing.exe", dir.path() / "not-a-program.exe"}) {
        SCOPED_TRACE(program.string());
        const DetachedStart start = start_detached(program, {"line", "up", "30000"}, generous);
        EXPECT_FALSE(start.started);
        EXPECT_FALSE(start.error.empty());
        EXPECT_FALSE(start.first_line.has_value());
    }
}

TEST(DetachWin, SelfStartRunsThisExecutable) {
    // The test executable's main greets first, whatever the arguments; these
    // make it list a few names and end.
    const DetachedStart start =
        start_self_detached({"--gtest_list_tests", "--gtest_filter=DetachWin.*"}, generous);
    RunningChild child(start.pid);
    ASSERT_TRUE(start.first_line.has_value()) << start.error << start.output;
    EXPECT_EQ(start.first_line->rfind("Running main() from", 0), 0u) << *start.first_line;
}

}  // namespace
}  // namespace zib
