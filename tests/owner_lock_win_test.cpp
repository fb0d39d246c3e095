// The owner lock on Windows against a child that holds it as a perch does:
// its holder is found by the pid and start time the file holds, ended
// through the handle the proof gave, and found no more once it has ended; a
// missing file, one nobody holds and this process's own lock name none; a
// second taker is refused while the child holds it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/owner_lock.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The holder of the lock once one is found within the time.
std::optional<LockHolder> holder_within(const fs::path& root, const fs::path& file,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto holder = find_lock_holder(root, file);
        if (holder || std::chrono::steady_clock::now() >= deadline) return holder;
        std::this_thread::sleep_for(20ms);
    }
}

// True once no holder is found within the time (the system lets go of an
// ended process's locks a little after its end).
bool released_within(const fs::path& root, const fs::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (find_lock_holder(root, file)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(OwnerLockWin, TheChildThatHoldsItIsFoundUntilItEnds) {
    test::TempDir dir;
    const fs::path file = dir.path() / "perch.lock";
    test::WinChild child = test::WinChild::start(
        test::test_child_exe(), {"lock", dir.path().string(), file.string(), "60000"});
    const auto holder = holder_within(dir.path(), file, 10s);
    ASSERT_TRUE(holder.has_value()) << "the child took no lock";
    EXPECT_EQ(holder->pid(), child.pid());
    EXPECT_FALSE(holder->ended());
    EXPECT_TRUE(OwnerLock::take(dir.path(), file).is_err());

    EXPECT_FALSE(holder->request_end());
    EXPECT_TRUE(holder->terminate());
    ASSERT_TRUE(child.wait(10s));
    EXPECT_EQ(child.exit_code(), 1u);
    EXPECT_TRUE(holder->ended());
    EXPECT_TRUE(released_within(dir.path(), file, 10s));
    EXPECT_TRUE(OwnerLock::take(dir.path(), file).is_ok());
}

TEST(OwnerLockWin, NoHolderWithoutAnotherProcessHoldingIt) {
    test::TempDir dir;
    const fs::path file = dir.path() / "perch.lock";
    EXPECT_FALSE(find_lock_holder(dir.path(), file).has_value());
    {
        auto own = OwnerLock::take(dir.path(), file);
        ASSERT_TRUE(own.is_ok()) << own.error().message;
        EXPECT_FALSE(find_lock_holder(dir.path(), file).has_value());
    }
    // The file is left with the content of a lock nobody holds any more.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(find_lock_holder(dir.path(), file).has_value());
}

}  // namespace
}  // namespace zib
