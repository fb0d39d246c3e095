// Probes against a process that is known to be gone: a child that has
// exited and been reaped.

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

TEST(ProcessProbePosix, DeadPidMeansOfflineAndNoWrapper) {
    TempHome home;
    const std::string dead = std::to_string(test::reaped_pid());
    write_file(psyche_wrapper_pid_path("alpha"), dead + "\n");
    EXPECT_FALSE(psyche_wrapper_alive("alpha"));

    const fs::path dir = home.zibery() / "alpha";
    write_file(ready_marker_path(dir), "");
    write_file(info_json_path(dir), test::perch_record_text("alpha", "live", dead));
    EXPECT_FALSE(is_perch_dir_online(dir));
    EXPECT_FALSE(is_flat_perch_online("alpha"));
}

TEST(ScanPerchesPosix, DirectoryNameThatIsNotTextIsSkipped) {
    TempHome home;
    const std::string info =
        R"({"zib_id":"x","started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})";
    write_file(info_json_path(home.zibery() / "bad\xff"), info);
    write_file(info_json_path(home.zibery() / "good"), info);
    const auto rows = scan_perches();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "good");
}

}  // namespace
}  // namespace zib
