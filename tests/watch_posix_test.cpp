// Directory and process watches on Linux, waited on through their
// descriptors as a caller's own poll loop would, and processes that end
// while watched.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/process.h"
#include "base/unique_handle.h"
#include "base/watch.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

constexpr int kQuietMs = 200;
constexpr int kGenerousMs = 30000;

// True when the descriptor became readable within the time.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// True when this kernel has pidfds, so that a watch must not fall back to
// probing.
bool kernel_has_pidfd() {
    const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    return fd.valid() || errno != ENOSYS;
}

// A watch for one entry sleeps through changes of the others (the spool's
// writes beside a marker) and wakes for that entry.
TEST(DirWatchPosix, ANamedWatchReportsOnlyThatEntry) {
    TempDir dir;
    auto watch = DirWatch::open(dir.path(), ".has-messages");
    ASSERT_TRUE(watch.has_value());
    write_file(dir.path() / "spool.db-wal", "x");
    EXPECT_FALSE(watch->wait(std::chrono::milliseconds(kQuietMs)));
    write_file(dir.path() / ".has-messages", "");
    EXPECT_TRUE(watch->wait(std::chrono::milliseconds(kGenerousMs)));
    std::filesystem::remove(dir.path() / ".has-messages");
    EXPECT_TRUE(watch->wait(std::chrono::milliseconds(kGenerousMs)));
}

TEST(DirWatchPosix, DescriptorIsReadableUntilDrained) {
    const TempDir dir;
    std::optional<DirWatch> watch = DirWatch::open(dir.path());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(readable(watch->native(), 0));

    write_file(dir.path() / "a", "x");
    EXPECT_TRUE(readable(watch->native(), kGenerousMs));
    EXPECT_TRUE(readable(watch->native(), 0));  // still pending: nothing consumed yet
    watch->drain();
    EXPECT_FALSE(readable(watch->native(), 0));
    EXPECT_FALSE(watch->wait(std::chrono::milliseconds(kQuietMs)));

    // Still armed after the drain.
    write_file(dir.path() / "b", "x");
    EXPECT_TRUE(readable(watch->native(), kGenerousMs));
    EXPECT_TRUE(watch->wait(0ms));
    EXPECT_FALSE(readable(watch->native(), 0));
}

TEST(ProcessWatchPosix, KilledChildEndsTheWatch) {
    test::SleepingChild child;
    std::optional<ProcessWatch> watch = ProcessWatch::open(child.pid());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->has_notification(), kernel_has_pidfd());
    EXPECT_FALSE(watch->ended());
    EXPECT_FALSE(watch->wait(std::chrono::milliseconds(kQuietMs)));
    if (watch->has_notification()) {
        EXPECT_FALSE(readable(watch->native(), 0));
    }

    terminate_pid(child.pid());
    // Ended while the child is a zombie that nobody has reaped yet.
    EXPECT_TRUE(watch->wait(std::chrono::milliseconds(kGenerousMs)));
    EXPECT_TRUE(watch->ended());
    if (watch->has_notification()) {
        EXPECT_TRUE(readable(watch->native(), 0));
    }
    EXPECT_FALSE(ProcessWatch::open(child.pid()));

    ASSERT_TRUE(child.wait_killed(kGenerousMs));
    EXPECT_TRUE(watch->ended());
    EXPECT_TRUE(watch->wait(0ms));
    if (watch->has_notification()) {
        EXPECT_TRUE(readable(watch->native(), 0));
    }
    EXPECT_FALSE(ProcessWatch::open(child.pid()));
}

TEST(ProcessWatchPosix, ChildThatExitsEndsTheWatchThroughItsDescriptor) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exits once the parent closes its end of the pipe.
        ::close(pipe_fds[1]);
        char byte;
        while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    read_end.reset();

    std::optional<ProcessWatch> watch = ProcessWatch::open(static_cast<std::uint32_t>(pid));
    const bool opened = watch.has_value();
    write_end.reset();  // the child exits
    if (opened && watch->has_notification()) {
        EXPECT_TRUE(readable(watch->native(), kGenerousMs));
    }
    if (opened) {
        EXPECT_TRUE(watch->wait(std::chrono::milliseconds(kGenerousMs)));
        EXPECT_TRUE(watch->ended());
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(watch->ended());
}

TEST(ProcessWatchPosix, ReapedChildCannotBeWatched) {
    EXPECT_FALSE(ProcessWatch::open(test::reaped_pid()));
}

}  // namespace
}  // namespace zib
