// Directory and process watches, through the calls every platform has.

#include "base/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// A wait that is expected to run out, and one that is expected to end early.
constexpr auto kQuiet = 200ms;
// A wait that works returns as soon as its event comes, so this bound can be long enough for a
// slow machine without slowing a passing run.
constexpr auto kGenerous = 30s;

#ifdef _WIN32
// What native() gives for a watch that holds no handle, as the checks on moved-from watches
// expect.
const NativeWaitable kNoHandle = nullptr;
#else
// Zero is a valid descriptor on POSIX, so the empty value has to be negative.
const NativeWaitable kNoHandle = -1;
#endif

// A wakeup raised from another thread ends a directory wait at once and
// stays raised; raising it again changes nothing.
TEST(Wakeup, EndsADirectoryWaitFromAnotherThread) {
    const TempDir dir;
    std::optional<Wakeup> wakeup = Wakeup::create();
    ASSERT_TRUE(wakeup);
    EXPECT_FALSE(wakeup->raised());
    std::optional<DirWatch> watch = DirWatch::open(dir.path());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->wait(kQuiet, &*wakeup));  // not raised: runs out

    // The raise may come before or after the wait below begins. Both orders must pass, because the
    // wakeup stays raised once it is set.
    std::thread raiser([&] { wakeup->raise(); });
    const auto started = std::chrono::steady_clock::now();
    // False alone would also fit a timeout. The elapsed time checked below tells an early end from
    // a wait that ran its full 30 seconds.
    EXPECT_FALSE(watch->wait(kGenerous, &*wakeup));
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);
    EXPECT_TRUE(wakeup->raised());
    wakeup->raise();
    EXPECT_TRUE(wakeup->raised());
    EXPECT_FALSE(watch->wait(0ms, &*wakeup));

    // A change is still reported to a wait without the wakeup.
    write_file(dir.path() / "a", "x");
    EXPECT_TRUE(watch->wait(kGenerous));
}

TEST(DirWatch, QuietDirectoryTimesOut) {
    const TempDir dir;
    std::optional<DirWatch> watch = DirWatch::open(dir.path());
    ASSERT_TRUE(watch);
    EXPECT_NE(watch->native(), kNoHandle);
    EXPECT_FALSE(watch->wait(0ms));
    EXPECT_FALSE(watch->wait(kQuiet));
    watch->drain();  // nothing pending: returns at once
    EXPECT_FALSE(watch->wait(0ms));
}

// Each change is made after open() to a directory that was quiet until then;
// what is set up before open() must not be reported.
TEST(DirWatch, SeesChangesMadeAfterOpen) {
    using Step = std::function<void(const fs::path&)>;
    struct Case {
        const char* what;
        Step before;
        Step after;
    };
    const Step nothing = [](const fs::path&) {};
    const Step write_a = [](const fs::path& d) { write_file(d / "a", "old"); };
    // The rows that start from an existing file write "old" first. The same-size rewrite replaces
    // it with "new", also three bytes, so a watch that compared only sizes would miss it.
    const Case cases[] = {
        {"file created", nothing, write_a},
        {"file rewritten, same size", write_a,
         [](const fs::path& d) { write_file(d / "a", "new"); }},
        {"file rewritten, longer", write_a,
         [](const fs::path& d) { write_file(d / "a", "a longer content"); }},
        {"file deleted", write_a, [](const fs::path& d) { fs::remove(d / "a"); }},
        {"file renamed", write_a, [](const fs::path& d) { fs::rename(d / "a", d / "b"); }},
        {"file moved in from a subdirectory",
         [](const fs::path& d) { write_file(d / "sub" / "a", "old"); },
         [](const fs::path& d) { fs::rename(d / "sub" / "a", d / "a"); }},
        {"directory created", nothing, [](const fs::path& d) { fs::create_directory(d / "sub"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        c.before(dir.path());
        std::optional<DirWatch> watch = DirWatch::open(dir.path());
        ASSERT_TRUE(watch);
        // Without this quiet wait, a late report of the setup step could be taken for the change
        // made next.
        EXPECT_FALSE(watch->wait(kQuiet));
        c.after(dir.path());
        EXPECT_TRUE(watch->wait(kGenerous));
    }
}

TEST(DirWatch, OnlyDirectoriesCanBeWatched) {
    const TempDir dir;
    write_file(dir.path() / "file", "x");
    EXPECT_FALSE(DirWatch::open(dir.path() / "missing"));
    EXPECT_FALSE(DirWatch::open(dir.path() / "missing" / "below"));
    EXPECT_FALSE(DirWatch::open(dir.path() / "file"));
}

TEST(DirWatch, MovedWatchKeepsWatchingAndTheSourceHoldsNothing) {
    const TempDir dir;
    const TempDir other_dir;
    std::optional<DirWatch> first = DirWatch::open(dir.path());
    ASSERT_TRUE(first);
    // Noted before the move, because the source gives its handle up. The checks below use it to
    // show that the same handle travels on and no new one is opened.
    const NativeWaitable handle = first->native();

    DirWatch moved(std::move(*first));
    // The optional still has a value after its content is moved from, so calls through first
    // remain valid. The emptied watch must answer wait() with false and accept drain().
    EXPECT_EQ(first->native(), kNoHandle);
    EXPECT_EQ(moved.native(), handle);
    EXPECT_FALSE(first->wait(0ms));
    first->drain();

    std::optional<DirWatch> assigned = DirWatch::open(other_dir.path());
    ASSERT_TRUE(assigned);
    *assigned = std::move(moved);  // closes the watch on other_dir
    EXPECT_EQ(moved.native(), kNoHandle);
    EXPECT_EQ(assigned->native(), handle);

    write_file(dir.path() / "a", "x");
    EXPECT_TRUE(assigned->wait(kGenerous));
    first.reset();  // destroying moved-from watches closes nothing
    // Had the destructor of the moved-from watch closed the shared handle, this second change
    // would go unreported.
    write_file(dir.path() / "b", "x");
    EXPECT_TRUE(assigned->wait(kGenerous));
}

TEST(ProcessWatch, RunningProcessHasNotEnded) {
    // The test's own process is sure to run throughout, so no child has to be started or reaped.
    std::optional<ProcessWatch> watch = ProcessWatch::open(test::own_pid());
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->ended());
    EXPECT_FALSE(watch->wait(0ms));
    EXPECT_FALSE(watch->wait(kQuiet));
    // A platform may lack a notification, so only the agreement of the two accessors is checked,
    // not which answer they give.
    EXPECT_EQ(watch->has_notification(), watch->native() != kNoHandle);
}

TEST(ProcessWatch, NoWatchWithoutAProcess) {
    // The last value is the largest 32 bits can hold and becomes -1 in a signed 32-bit pid. POSIX
    // kill() reads 0 and -1 as groups of processes, so neither may pass for a single one.
    for (const std::uint32_t pid : {0u, 999999999u, 4294967295u}) {
        EXPECT_FALSE(ProcessWatch::open(pid)) << pid;
    }
}

TEST(ProcessWatch, MovedWatchKeepsWatchingAndTheSourceHoldsNothing) {
    std::optional<ProcessWatch> first = ProcessWatch::open(test::own_pid());
    ASSERT_TRUE(first);
    // This may itself be kNoHandle where there is no notification; the comparisons below hold in
    // that case too.
    const NativeWaitable handle = first->native();
    ProcessWatch moved(std::move(*first));
    EXPECT_EQ(first->native(), kNoHandle);
    EXPECT_FALSE(first->has_notification());
    EXPECT_EQ(moved.native(), handle);
    EXPECT_FALSE(moved.ended());

    std::optional<ProcessWatch> assigned = ProcessWatch::open(test::own_pid());
    ASSERT_TRUE(assigned);
    *assigned = std::move(moved);
    EXPECT_EQ(moved.native(), kNoHandle);
    EXPECT_EQ(assigned->native(), handle);
    first.reset();
    EXPECT_FALSE(assigned->ended());
    EXPECT_FALSE(assigned->wait(kQuiet));
}

}  // namespace
}  // namespace zib
