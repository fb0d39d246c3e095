// Probes against a process that is known to be gone (a child that has
// exited and been reaped, or one that has exited and waits to be reaped) and
// against a child that renames itself.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_record.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using test::write_file;

TEST(ProcessProbePosix, ReapedChildIsGone) {
    const std::uint32_t dead = test::reaped_pid();
    EXPECT_FALSE(is_pid_alive(dead));
    terminate_pid(dead);  // returns quietly
    EXPECT_FALSE(is_pid_alive(4294967295u));
}

TEST(ProcessProbePosix, AnEndedChildHasNoStartTime) {
    EXPECT_FALSE(process_start_time(test::reaped_pid()).has_value());

    // Ended but not reaped yet: its entry is still there, the process is not.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process_start_time(static_cast<std::uint32_t>(zombie)).has_value());
    ::waitpid(zombie, nullptr, 0);
}

// The command name in the process's stat line is in parentheses and may
// hold blanks, parentheses and what looks like the fields after it.
TEST(ProcessProbePosix, AStartTimeStaysWhenTheCommandNameLooksLikeFields) {
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        ::prctl(PR_SET_NAME, "a) Z 1 (b)", 0, 0, 0);
        if (::write(done[1], &byte, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    const auto pid = static_cast<std::uint32_t>(child);
    const auto before = process_start_time(pid);
    char byte = 'x';
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    EXPECT_EQ(::read(done[0], &byte, 1), 1);
    const std::string comm = test::read_file("/proc/" + std::to_string(pid) + "/comm");
    const auto after = process_start_time(pid);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);

    EXPECT_EQ(comm, "a) Z 1 (b)\n");
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(after, before);
    EXPECT_GE(*before, *process_start_time(test::own_pid()));
}

TEST(ProcessProbePosix, DeadPidMeansOfflineAndNoWrapper) {
    TempHome home;
    const std::string dead = std::to_string(test::reaped_pid());
    write_file(psyche_wrapper_pid_path(home.home(), "alpha"), dead + "\n");
    EXPECT_FALSE(psyche_wrapper_alive(home.home(), "alpha"));

    const fs::path dir = home.zibery() / "alpha";
    write_file(ready_marker_path(dir), "");
    write_file(info_json_path(dir), test::perch_record_text("alpha", "live", dead));
    EXPECT_FALSE(is_perch_dir_online(dir));
    EXPECT_FALSE(is_flat_perch_online(home.home(), "alpha"));
}

// A held process is opened only while the process with that pid started
// when asked (with another start time nothing is held), and each request
// through it ends that process by the signal it names; once it has ended,
// nothing is held any more and no request goes out.
TEST(HeldProcessPosix, RequestsGoOnlyToTheProcessThatStartedThen) {
    const struct {
        const char* what;
        bool (HeldProcess::*send)() const;
        int ended_by;
    } cases[] = {
        {"asked to end", &HeldProcess::request_end, SIGTERM},
        {"ended outright", &HeldProcess::terminate, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::SleepingChild child;
        const auto since = process_start_time(child.pid());
        ASSERT_TRUE(since.has_value());
        for (const std::uint64_t other : {*since + 1, *since - 1, std::uint64_t{0}}) {
            EXPECT_FALSE(HeldProcess::open(child.pid(), other).has_value());
        }
        const auto held = HeldProcess::open(child.pid(), *since);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(held->pinned());
        EXPECT_FALSE(held->ended());
        EXPECT_TRUE(((*held).*c.send)());
        EXPECT_EQ(test::ending_signal(child.pid()), c.ended_by);
        // Ended, not reaped yet: ended all the same, and opened no more.
        EXPECT_TRUE(held->ended());
        EXPECT_FALSE(HeldProcess::open(child.pid()).has_value());
        EXPECT_TRUE(child.wait_killed(5000));
        EXPECT_FALSE(HeldProcess::open(child.pid(), *since).has_value());
        EXPECT_FALSE(((*held).*c.send)());
    }
    for (const std::uint32_t pid : {0u, 4294967295u, test::reaped_pid()}) {
        EXPECT_FALSE(HeldProcess::open(pid).has_value()) << pid;
    }
}

TEST(ScanPerchesPosix, DirectoryNameThatIsNotTextIsSkipped) {
    TempHome home;
    const std::string info =
        R"({"zib_id":"x","started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})";
    write_file(info_json_path(home.zibery() / "bad\xff"), info);
    write_file(info_json_path(home.zibery() / "good"), info);
    const auto rows = scan_perches(home.home());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "good");
}

}  // namespace
}  // namespace zib
