// A first run as the README tells it: a fresh home, the README's set-up
// steps (none, the check executable of `bash scripts/run.sh`, a session's
// start hook), then `zib doctor` and `zib doctor --fix`: no row fails, and
// the fix leaves the layout complete.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "home/perch_record.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_zib;
using test::ScopedEnv;

const fs::path kCheckExecutable = fs::path(ZIB_BIN_DIR) / "result_variants";

// The rows of a `zib doctor --json` run; fails the test when it failed a
// row (the tracked repository may fail where no git is installed: the
// machine, not the home, lacks it).
nlohmann::json expect_no_failed_row(const std::vector<std::string>& args) {
    const test::ChildRun run = run_zib(args);
    const nlohmann::json outcome = nlohmann::json::parse(run.out, nullptr, false);
    if (!outcome.is_object() || !outcome.contains("checks")) {
        ADD_FAILURE() << "not a doctor outcome: " << run.out << run.err;
        return nlohmann::json::array();
    }
    bool failed = false;
    for (const auto& row : outcome["checks"]) {
        if (row.value("status", "") != "fail") continue;
        if (!test::git_installed() && row.value("name", "") == "tracked") continue;
        failed = true;
        ADD_FAILURE() << row.value("name", "") << ": " << row.value("detail", "");
    }
    if (!failed) {
        EXPECT_EQ(run.status, 0) << run.out;
    }
    return outcome["checks"];
}

std::string layout_detail(const nlohmann::json& rows) {
    for (const auto& row : rows) {
        if (row.value("name", "") == "qrv layout") return row.value("detail", "");
    }
    return "<no layout row>";
}

// The README's start hook in a session that ends at once; its perch ends
// with it.
void start_hook_session(const fs::path& zibery) {
    ScopedEnv path("PATH", std::string(ZIB_BIN_DIR) + ":" + test::original_path());
    ScopedEnv user("USER", "first");
    test::ChildSpec session;
    session.argv = {"/bin/sh", "-c",
                    "eval \"$(zib perch \"$USER-$(date +%s)\" --state live --detach --watch-pid $$ "
                    "--env)\" && printf '%s' \"$ZIB\""};
    const test::ChildRun run = test::run_child(session);
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path dir = zibery / run.out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (const auto pid = read_info_pid_to_signal(dir); pid && is_pid_alive(*pid)) {
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
}

TEST(FirstRun, TheDoctorFailsNoRowOnAFreshHome) {
    struct Step {
        const char* label;
        std::function<void(const test::TempHome&)> run;
    };
    const Step steps[] = {
        {"nothing", [](const test::TempHome&) {}},
        {"the check executable",
         [](const test::TempHome&) {
             test::ChildSpec checks;
             checks.argv = {kCheckExecutable.string()};
             const test::ChildRun run = test::run_child(checks);
             EXPECT_EQ(run.status, 0) << run.out;
         }},
        {"a session's start hook",
         [](const test::TempHome& home) { start_hook_session(home.zibery()); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        if (std::string(step.label) == "the check executable" && !fs::exists(kCheckExecutable)) {
            std::cerr << "result_variants is not built: its first run is left out\n";
            continue;
        }
        test::TempHome home;
        ScopedEnv no_zib("ZIB", std::nullopt);
        ScopedEnv no_live("LIVE", std::nullopt);
        step.run(home);

        expect_no_failed_row({"doctor", "--json"});
        const nlohmann::json fixed = expect_no_failed_row({"doctor", "--fix", "--json"});
        for (const char* dir : {"zibery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
            EXPECT_TRUE(fs::is_directory(home.root() / dir)) << dir;
        }
        EXPECT_TRUE(
            layout_detail(fixed).ends_with("all subdirectories present at " + home.root().string()))
            << layout_detail(fixed);
        EXPECT_EQ(layout_detail(expect_no_failed_row({"doctor", "--json"})),
                  "all subdirectories present at " + home.root().string());
    }
}

}  // namespace
}  // namespace zib
