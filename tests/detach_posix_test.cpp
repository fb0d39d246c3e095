// Starting a detached child on POSIX systems, against /bin/sh scripts and
// the test executable itself: the first line, the ways a child can fail to
// write one, what the child starts with, and that nothing is left unreaped.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/detach.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using detail::start_detached;

// Long enough for a slow machine; the children that end do so at once.
constexpr std::chrono::milliseconds generous = 10s;

DetachedStart run_script(const std::string& script, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& script_args = {}) {
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), script_args.begin(), script_args.end());
    return start_detached("/bin/sh", args, timeout);
}

// True when the call left no child of ours behind with this id: reaped,
// not a zombie.
bool reaped(std::uint32_t pid) {
    int status = 0;
    return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) < 0 && errno == ECHILD;
}

// A child that runs on after its first line: ended (with what it started in
// its group) and reaped when the test is done with it. SIGKILL makes the
// wait short.
class RunningChild {
  public:
    explicit RunningChild(std::uint32_t pid) : pid_(static_cast<pid_t>(pid)) {}
    ~RunningChild() {
        if (pid_ <= 0) return;
        int status = 0;
        // Only a child still ours (running or a zombie) is signalled, never
        // an id the call has reaped already.
        if (::waitpid(pid_, &status, WNOHANG) != 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

  private:
    pid_t pid_;
};

TEST(DetachPosix, FirstLineReturnsWithTheChildRunningInASessionOfItsOwn) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> args;
        std::string line;
        std::string errors;
    };
    const std::vector<Case> cases{
        {"standard output", "echo 'up 1'; exec sleep 30", {}, "up 1", ""},
        // Standard error is kept apart: a line there is no first line.
        {"standard error before the line",
         "echo 'note' >&2; echo 'up 2'; exec sleep 30",
         {},
         "up 2",
         "note\n"},
        {"only the first line", "printf 'one\\ntwo\\n'; exec sleep 30", {}, "one", ""},
        {"arguments unchanged",
         "printf '%s|%s\\n' \"$1\" \"$2\"; exec sleep 30",
         {"a b", "\"c\\ *"},
         "a b|\"c\\ *",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetachedStart start = run_script(c.script, generous, c.args);
        RunningChild child(start.pid);
        ASSERT_TRUE(start.started) << start.error;
        ASSERT_TRUE(start.first_line.has_value()) << start.output;
        EXPECT_EQ(*start.first_line, c.line);
        EXPECT_EQ(start.errors, c.errors);
        EXPECT_FALSE(start.ended);
        EXPECT_FALSE(start.timed_out);
        const auto pid = static_cast<pid_t>(start.pid);
        EXPECT_EQ(::kill(pid, 0), 0);
        EXPECT_EQ(::getsid(pid), pid);
        EXPECT_EQ(::getpgid(pid), pid);
    }
}

// A signal mask and ignored signals of the caller for the scope.
class CallerSignals {
  public:
    CallerSignals() {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    }
    ~CallerSignals() {
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    CallerSignals(const CallerSignals&) = delete;
    CallerSignals& operator=(const CallerSignals&) = delete;

  private:
    sigset_t old_mask_;
    struct sigaction old_pipe_;
};

TEST(DetachPosix, ChildReadsTheNullDeviceWithDefaultSignals) {
    // Each field as the child's own programs see it: where standard input
    // leads, the ignored and the blocked signals.
    const std::string script =
        "printf '%s %s %s\\n' \"$(readlink /proc/self/fd/0)\""
        " \"$(grep SigIgn /proc/self/status | cut -f2)\""
        " \"$(grep SigBlk /proc/self/status | cut -f2)\"; exec sleep 30";
    DetachedStart start;
    {
        CallerSignals signals;
        start = run_script(script, generous);
    }
    RunningChild child(start.pid);
    ASSERT_TRUE(start.first_line.has_value()) << start.error << start.output;
    EXPECT_EQ(*start.first_line, "/dev/null 0000000000000000 0000000000000000");
}

TEST(DetachPosix, ChildWithoutALineIsReapedWithItsOutput) {
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds timeout;
        bool ended;
        int exit_code;
        std::string output;
        std::string errors;
    };
    const std::vector<Case> cases{
        {"exit code and standard error", "printf 'no line' >&2; exit 3", generous, true, 3, "",
         "no line"},
        // A message of a child that failed is never taken for its line.
        {"a line on standard error", "echo 'cannot start' >&2; exit 1", generous, true, 1, "",
         "cannot start\n"},
        {"both streams, ended by a signal", "printf a; printf b >&2; kill -9 $$", generous, true,
         137, "a", "b"},
        // The child ends while what it started still holds the pipes open.
        {"ends before the pipe does", "sleep 30 & exit 4", generous, true, 4, "", ""},
        {"silent past the timeout", "exec sleep 30", 300ms, false, -1, "", ""},
        {"partial line past the timeout", "printf partial; printf e >&2; exec sleep 30", 300ms,
         false, -1, "partial", "e"},
        {"output closed, running on", "exec >/dev/null 2>&1; exec sleep 30", 300ms, false, -1, "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DetachedStart start = run_script(c.script, c.timeout);
        ASSERT_TRUE(start.started) << start.error;
        EXPECT_FALSE(start.first_line.has_value());
        EXPECT_EQ(start.ended, c.ended);
        EXPECT_EQ(start.timed_out, !c.ended);
        if (c.ended) {
            EXPECT_EQ(start.exit_code, c.exit_code);
        }
        EXPECT_EQ(start.output, c.output);
        EXPECT_EQ(start.errors, c.errors);
        EXPECT_TRUE(reaped(start.pid));
        // What the child started in its group goes too.
        ::kill(-static_cast<pid_t>(start.pid), SIGKILL);
    }
}

TEST(DetachPosix, ProgramThatCannotRunIsNotStarted) {
    test::TempDir dir;
    test::write_file(dir.path() / "not-executable", "#!/bin/sh\necho up\n");
    for (const std::filesystem::path& program :
         {dir.path() / "missing", dir.path() / "not-executable"}) {
        SCOPED_TRACE(program.string());
        const DetachedStart start = start_detached(program, {}, generous);
        EXPECT_FALSE(start.started);
        EXPECT_FALSE(start.error.empty());
        EXPECT_FALSE(start.first_line.has_value());
    }
}

// Standard streams of ours closed for the scope, restored after.
class ClosedStandardStreams {
  public:
    ClosedStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) {
            saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
        }
    }
    ~ClosedStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) {
            if (saved_[fd] < 0) continue;
            ::dup2(saved_[fd], fd);
            ::close(saved_[fd]);
        }
    }
    ClosedStandardStreams(const ClosedStandardStreams&) = delete;
    ClosedStandardStreams& operator=(const ClosedStandardStreams&) = delete;

  private:
    int saved_[3] = {-1, -1, -1};
};

TEST(DetachPosix, CallerWithClosedStandardStreamsStillHandsThemOver) {
    // The null device and the pipes then take the numbers 0 to 2 themselves.
    DetachedStart start;
    {
        ClosedStandardStreams closed;
        start = run_script(
            "printf '%s\\n' \"$(readlink /proc/self/fd/0)\" >&2;"
            " printf '%s\\n' \"$(readlink /proc/self/fd/0)\"; exec sleep 30",
            generous);
    }
    RunningChild child(start.pid);
    ASSERT_TRUE(start.first_line.has_value()) << start.error << start.output;
    EXPECT_EQ(*start.first_line, "/dev/null");
    EXPECT_EQ(start.errors, "/dev/null\n");
}

TEST(DetachPosix, SelfStartRunsThisExecutable) {
    // The test executable's main greets first, whatever the arguments; these
    // make it list a few names and end.
    const DetachedStart start =
        start_self_detached({"--gtest_list_tests", "--gtest_filter=DetachPosix.*"}, generous);
    RunningChild child(start.pid);
    ASSERT_TRUE(start.first_line.has_value()) << start.error << start.output;
    EXPECT_EQ(start.first_line->rfind("Running main() from", 0), 0u) << *start.first_line;
}

}  // namespace
}  // namespace zib
