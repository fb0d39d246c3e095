// The owner lock against real processes: its holder is found while a child
// holds it, requests through the holder reach that child, and nothing is
// found once it has ended; a file nobody holds, a missing one, one that is
// no regular file and one reached through a link name no holder; a lock
// taken here is what other processes see, and a second taker is told who
// holds it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/owner_lock.h"
#include "base/process.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// What another process sees of the lock on the file.
enum class Seen { Unlocked, HeldByThisProcess, Other };

Seen seen_from_a_child(const fs::path& file) {
    const std::string path = file.string();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return Seen::Other;
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &whole) != 0) ::_exit(2);
        if (whole.l_type == F_UNLCK) ::_exit(0);
        ::_exit(whole.l_pid == parent ? 1 : 2);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Seen::Other;
    switch (WEXITSTATUS(status)) {
        case 0:
            return Seen::Unlocked;
        case 1:
            return Seen::HeldByThisProcess;
        default:
            return Seen::Other;
    }
}

TEST(FindLockHolder, NamesTheChildThatHoldsTheLockUntilItEnds) {
    test::TempDir dir;
    const fs::path file = dir.path() / "perch.lock";
    test::SleepingChild child({.lock = file});
    const auto holder = find_lock_holder(dir.path(), file);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid(), child.pid());
    EXPECT_FALSE(holder->ended());

    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
    EXPECT_EQ(test::ending_signal(child.pid()), SIGKILL);
    // Ended but not reaped yet: the lock went with its end.
    EXPECT_TRUE(holder->ended());
    EXPECT_FALSE(find_lock_holder(dir.path(), file).has_value());
    EXPECT_TRUE(child.wait_killed(5000));
    EXPECT_FALSE(find_lock_holder(dir.path(), file).has_value());
}

// A request goes to the holder and ends it by the signal it names; one that
// ignores the request to end is ended outright by the same holder.
TEST(FindLockHolder, RequestsReachTheHolder) {
    const struct {
        const char* what;
        bool ignores_end_request;
        bool (LockHolder::*send)() const;
        int ended_by;
    } cases[] = {
        {"asked to end", false, &LockHolder::request_end, SIGTERM},
        {"ended outright", true, &LockHolder::terminate, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path file = dir.path() / "perch.lock";
        test::SleepingChild child({.lock = file, .ignore_end_request = c.ignores_end_request});
        const auto holder = find_lock_holder(dir.path(), file);
        ASSERT_TRUE(holder.has_value());
        if (c.ignores_end_request) {
            EXPECT_TRUE(holder->request_end());
            EXPECT_FALSE(child.wait_killed(200));
            EXPECT_FALSE(holder->ended());
        }
        EXPECT_TRUE(((*holder).*c.send)());
        EXPECT_EQ(test::ending_signal(child.pid()), c.ended_by);
        EXPECT_TRUE(holder->ended());
        EXPECT_TRUE(child.wait_killed(5000));
    }
}

// Every file here is locked by a child, but none is the file at the path
// asked for below the root, or it is not reached without a link: no holder
// is found, and nothing blocks.
TEST(FindLockHolder, NoneForAFileThatIsNotTheLockedOneBelowTheRoot) {
    const struct {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& locked)> setup;
    } cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}},
        {"nobody holds it",
         [](const fs::path& root, const fs::path&) {
             test::write_file(root / "p" / "perch.lock", "");
         }},
        {"a link to the locked file",
         [](const fs::path& root, const fs::path& locked) {
             fs::create_directories(root / "p");
             fs::create_symlink(locked, root / "p" / "perch.lock");
         }},
        {"its directory a link to the locked file's",
         [](const fs::path& root, const fs::path& locked) {
             fs::create_directory_symlink(locked.parent_path(), root / "p");
         }},
        {"a directory", [](const fs::path& root,
                           const fs::path&) { fs::create_directories(root / "p" / "perch.lock"); }},
        {"a FIFO",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "p");
             ASSERT_EQ(::mkfifo((root / "p" / "perch.lock").c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir root;
        test::TempDir outside;
        const fs::path locked = outside.path() / "perch.lock";
        test::SleepingChild child({.lock = locked});
        c.setup(root.path(), locked);
        EXPECT_FALSE(find_lock_holder(root.path(), root.path() / "p" / "perch.lock").has_value());
        // The control: the child does hold the file it locked.
        const auto holder = find_lock_holder(outside.path(), locked);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid(), child.pid());
    }
}

TEST(OwnerLock, OtherProcessesSeeItHeldUntilItGoes) {
    test::TempDir dir;
    const fs::path file = dir.path() / "p" / "perch.lock";
    fs::create_directories(file.parent_path());
    {
        auto lock = OwnerLock::take(dir.path(), file);
        ASSERT_TRUE(lock.is_ok()) << lock.error().message;
        EXPECT_EQ(seen_from_a_child(file), Seen::HeldByThisProcess);
    }
    EXPECT_EQ(seen_from_a_child(file), Seen::Unlocked);
}

TEST(OwnerLock, RefusedWhileAnotherProcessHoldsIt) {
    test::TempDir dir;
    const fs::path file = dir.path() / "perch.lock";
    {
        test::SleepingChild child({.lock = file});
        auto refused = OwnerLock::take(dir.path(), file);
        ASSERT_TRUE(refused.is_err());
        EXPECT_EQ(refused.error().message,
                  "the running process " + std::to_string(child.pid()) + " holds it");
    }
    // Its holder ended: free again.
    EXPECT_TRUE(OwnerLock::take(dir.path(), file).is_ok());
}

// A link at the name, or on the way to it, is never taken through.
TEST(OwnerLock, NeverTakenThroughALink) {
    const struct {
        const char* what;
        const char* link;  // below the root, to the outside directory or its file
        bool to_file;
    } cases[] = {
        {"the file a link", "perch.lock", true},
        {"its directory a link", "p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir root;
        test::TempDir outside;
        const fs::path target = outside.path() / "perch.lock";
        if (c.to_file) {
            fs::create_symlink(target, root.path() / c.link);
        } else {
            fs::create_directory_symlink(outside.path(), root.path() / c.link);
        }
        const fs::path file =
            c.to_file ? root.path() / "perch.lock" : root.path() / "p" / "perch.lock";
        const auto taken = OwnerLock::take(root.path(), file);
        EXPECT_TRUE(taken.is_err());
        EXPECT_FALSE(fs::exists(target));
    }
}

}  // namespace
}  // namespace zib
