// The zib command line on Windows: arguments outside the ANSI code page
// reach the commands as UTF-8, and the output is UTF-8.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

fs::path zib_exe() {
    return test::own_bin_dir() / "zib.exe";
}

TEST(CliWin, NonAsciiArgumentsAndOutputAreUtf8) {
    test::TempHome home;
    const std::string id = "\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x90\xa6";
    test::write_file(
        home.zibery() / path_from_utf8(id) / "info.json",
        R"({"zib_id":")" + id +
            R"(","started":"t","mode":"m","session_id":"s","state":"live","pid":4294967295})");

    test::CapturedRun send = test::run_captured(
        zib_exe(), {"send", id, "h\xc3\xa9llo", "w\xc3\xb6rld", "--from", "\xce\xb1", "--json"});
    EXPECT_EQ(send.exit_code, 0u) << send.err;
    EXPECT_EQ(send.out, "{\"target\":\"" + id + "\",\"status\":\"queued\",\"queued\":true}\n");
    EXPECT_TRUE(fs::exists(home.zibery() / path_from_utf8(id) / "spool.db"));

    test::CapturedRun list = test::run_captured(zib_exe(), {"list"});
    EXPECT_EQ(list.exit_code, 0u) << list.err;
    EXPECT_NE(list.out.find(id), std::string::npos) << list.out;

    test::CapturedRun stop = test::run_captured(zib_exe(), {"stop", id, "--json"});
    EXPECT_EQ(stop.exit_code, 0u) << stop.err;
    EXPECT_EQ(stop.out, "{\"stopped\":[\"" + id + "\"],\"mode\":\"single\"}\n");
}

TEST(CliWin, ErrorsAndUsageKeepTheirExitStatuses) {
    test::TempHome home;
    test::CapturedRun no_id = test::run_captured(zib_exe(), {"stop"});
    EXPECT_EQ(no_id.exit_code, 1u);
    EXPECT_EQ(no_id.err, "stop requires an ID or --all\n");
    EXPECT_EQ(test::run_captured(zib_exe(), {"frobnicate"}).exit_code, 2u);
}

}  // namespace
}  // namespace zib
