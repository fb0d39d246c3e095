// End-to-end runs of the zib command line in a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/outcomes.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"
#include "zib/doctor.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

struct ZibRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ZibRun run_zib(const test::TempHome& home, const std::vector<std::string>& args) {
    test::TempDir io;
    std::string cmd = quote(std::string(ZIB_BIN_DIR) + "/zib");
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((io.path() / "out").string()) + " 2>" + quote((io.path() / "err").string());
    test::ScopedEnv qrv("QRV_HOME", home.home().string());
    const int raw = std::system(cmd.c_str());
    ZibRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = test::read_file(io.path() / "out");
    r.err = test::read_file(io.path() / "err");
    return r;
}

TEST(Cli, JsonOutputsAreExactlyTheOutcomeText) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    test::ScopedEnv sender("ZIB", "from-env");

    ZibRun send = run_zib(home, {"send", "alpha", "hello", "there", "--json"});
    EXPECT_EQ(send.status, 0);
    EXPECT_EQ(send.out, "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true}\n");
    EXPECT_EQ(test::spool_rows(home.zibery() / "alpha" / "spool.db"),
              (std::vector<std::pair<std::string, std::string>>{{"from-env", "hello there"}}));

    ZibRun nobody = run_zib(home, {"send", "ghost", "x", "--from", "me", "--json"});
    EXPECT_EQ(nobody.status, 0);
    EXPECT_EQ(nobody.out, "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n");

    ZibRun list = run_zib(home, {"list", "--json"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "{\"online\":[],\"offline\":[]}\n");

    ZibRun stop = run_zib(home, {"stop", "--all", "--json"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "{\"stopped\":[\"alpha\"],\"mode\":\"all\"}\n");
}

TEST(Cli, ExitStatusesTellOutcomeErrorAndUsageApart) {
    test::TempHome home;
    ZibRun no_id = run_zib(home, {"stop"});
    EXPECT_EQ(no_id.status, 1);
    EXPECT_EQ(no_id.out, "");
    EXPECT_EQ(no_id.err, "stop requires an ID or --all\n");

    ZibRun bad_id = run_zib(home, {"stop", "..", "--json"});
    EXPECT_EQ(bad_id.status, 1);
    EXPECT_EQ(bad_id.out, "");
    EXPECT_EQ(bad_id.err, "invalid perch id: ..\n");

    EXPECT_EQ(run_zib(home, {"frobnicate"}).status, 2);
    EXPECT_EQ(run_zib(home, {"send", "only-target"}).status, 2);
    EXPECT_EQ(run_zib(home, {"list", "--bogus"}).status, 2);
    EXPECT_EQ(run_zib(home, {}).status, 2);
    EXPECT_EQ(run_zib(home, {"--help"}).status, 0);
    EXPECT_EQ(run_zib(home, {"--version"}).status, 0);
}

TEST(Cli, FatalHomeFailureExitsOneWithTheMessage) {
    test::TempHome home;
    test::write_file(home.home() / "zibery", "a plain file");
    test::TempDir tmp;
    test::write_file(tmp.path() / "f", "");
    test::ScopedEnv bad("QRV_HOME", (tmp.path() / "f" / "home").string());
    std::string cmd = quote(std::string(ZIB_BIN_DIR) + "/zib") + " list >/dev/null 2>" +
                      quote((tmp.path() / "err").string());
    const int raw = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(test::read_file(tmp.path() / "err").rfind("Failed to create QRV_HOME directory: ", 0),
              0u);
}

TEST(Cli, TextOutputForPeople) {
    test::TempHome home;
    test::write_perch_record(home.zibery() / "alpha", "listener", "1");
    test::ScopedEnv no_colour("NO_COLOR", "1");
    ZibRun list = run_zib(home, {"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("alpha"), std::string::npos);
    EXPECT_NE(list.out.find("0 online, 1 offline"), std::string::npos);
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
    ZibRun send = run_zib(home, {"send", "alpha", "hi"});
    EXPECT_EQ(send.out, "queued for alpha (not live; it picks the message up when it starts)\n");
}

// A home whose layout is complete, run with a stand-in git that only
// answers (so the tracked repository is "not yet initialized") or with no
// git at all (a failing row).
class CliDoctor : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* dir : {"zibery", "psyches/tracked", "pulses", "status", "logs_latest"})
            fs::create_directories(home_.home() / dir);
        test::write_file(bin_.path() / "git", "#!/bin/sh\nexit 0\n");
        fs::permissions(bin_.path() / "git", fs::perms::owner_all);
    }
    test::TempHome home_;
    test::TempDir bin_;
    test::TempDir empty_;
    test::ScopedEnv zib_{"ZIB", "alpha"};
    test::ScopedEnv live_{"LIVE", "1"};
    test::ScopedEnv no_colour_{"NO_COLOR", "1"};
};

TEST_F(CliDoctor, JsonIsExactlyTheOutcomeText) {
    test::ScopedEnv path("PATH", empty_.path().string());
    ZibRun run = run_zib(home_, {"doctor", "--json"});
    const auto expected = to_json_text(doctor_result(false));
    ASSERT_TRUE(expected.is_ok());
    EXPECT_EQ(run.out, expected.value() + "\n");
    EXPECT_NE(run.out.find("\"name\":\"tracked\",\"status\":\"fail\""), std::string::npos);
    EXPECT_EQ(run.status, 1);  // git is missing: one failed row
}

TEST_F(CliDoctor, TextLinesAndTotals) {
    test::ScopedEnv path("PATH", empty_.path().string());
    ZibRun run = run_zib(home_, {"doctor"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const DoctorOutcome outcome = doctor_result(false);
    ASSERT_EQ(lines.size(), outcome.checks.size() + 1);
    EXPECT_EQ(lines.front().rfind("\u2714 qrv layout ", 0), 0u);
    for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
        const DoctorCheck& check = outcome.checks[i];
        const std::string mark = check.status == "pass"   ? "\u2714 "
                                 : check.status == "warn" ? "! "
                                                          : "\u2716 ";
        EXPECT_EQ(lines[i].rfind(mark + check.name + " ", 0), 0u) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("  " + check.detail)) << lines[i];
    }
    EXPECT_EQ(lines.back(), std::to_string(outcome.pass_count) + " passed, " +
                                std::to_string(outcome.warn_count) + " warnings, 1 failed");
}

TEST_F(CliDoctor, NoFailedRowExitsZeroAndFixRepairs) {
    test::ScopedEnv path("PATH", bin_.path().string());
    const fs::path junk = home_.zibery() / "junk";
    fs::create_directories(junk);
    fs::last_write_time(junk, fs::file_time_type::clock::now() - std::chrono::hours(1));

    ZibRun look = run_zib(home_, {"doctor"});
    EXPECT_EQ(look.status, 0) << look.out;
    EXPECT_NE(look.out.find("! perch:junk"), std::string::npos) << look.out;
    EXPECT_NE(look.out.find(" 0 failed\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(junk));

    ZibRun fix = run_zib(home_, {"doctor", "--fix"});
    EXPECT_EQ(fix.status, 0);
    EXPECT_NE(fix.out.find("cleaned (top-level orphan removed)"), std::string::npos) << fix.out;
    EXPECT_NE(fix.err.find("CLEANED:junk"), std::string::npos) << fix.err;
    EXPECT_FALSE(fs::exists(junk));
}

TEST(Cli, DoctorHomeFailureExitsOneWithTheMessage) {
    test::TempHome home;
    test::TempDir tmp;
    test::write_file(tmp.path() / "f", "");
    test::ScopedEnv bad("QRV_HOME", (tmp.path() / "f" / "home").string());
    std::string cmd = quote(std::string(ZIB_BIN_DIR) + "/zib") + " doctor --json >" +
                      quote((tmp.path() / "out").string()) + " 2>" +
                      quote((tmp.path() / "err").string());
    const int raw = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(test::read_file(tmp.path() / "out"), "");
    EXPECT_EQ(test::read_file(tmp.path() / "err").rfind("Failed to create QRV_HOME directory: ", 0),
              0u);
}

}  // namespace
}  // namespace zib
