// zib stop on Windows: a perch brought up for real is ended, through the
// process handle its lock gave; a child that a record names by its pid and
// its real start time, but that holds no lock, is left running with its
// perch, and stop says so.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

test::CapturedRun run_zib(const std::vector<std::string>& args) {
    return test::run_captured(test::own_bin_dir() / "zib.exe", args);
}

bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (is_pid_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(StopWin, OnlyTheHolderOfThePerchsLockIsEnded) {
    test::TempHome home;
    test::ScopedEnv no_colour("NO_COLOR", "1");
    const test::CapturedRun up = run_zib({"perch", "gamma", "--detach", "--json"});
    ASSERT_EQ(up.exit_code, 0u) << up.err;
    const auto started = nlohmann::json::parse(up.out, nullptr, false);
    ASSERT_TRUE(started.is_object() && started.contains("pid")) << up.out;
    const auto gamma = started["pid"].get<std::uint32_t>();

    test::WinChild stranger = test::WinChild::start(test::test_child_exe(), {"sleep", "60000"});
    const fs::path alpha = home.zibery() / "alpha";
    test::write_identified_record(alpha, "listener",
                                  {stranger.pid(), process_start_time(stranger.pid())});
    test::write_file(alpha / "ready", "");
    const std::string notice = "alpha: process " + std::to_string(stranger.pid()) +
                               " that its record names does not hold the perch's lock; it was "
                               "not signalled and nothing was cleaned\n";

    const test::CapturedRun one = run_zib({"stop", "alpha"});
    EXPECT_EQ(one.exit_code, 1u);
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(one.err, notice);

    const test::CapturedRun all = run_zib({"stop", "--all"});
    EXPECT_EQ(all.exit_code, 1u);
    EXPECT_EQ(all.out, "stopped 1 perch: gamma\n");
    EXPECT_EQ(all.err, notice);
    EXPECT_TRUE(ends_within(gamma, 10s));
    EXPECT_FALSE(fs::exists(home.zibery() / "gamma" / "ready"));

    EXPECT_FALSE(stranger.exit_code().has_value()) << "the stranger was ended";
    EXPECT_TRUE(fs::exists(alpha / "ready"));
    EXPECT_TRUE(fs::exists(alpha / "info.json"));
}

}  // namespace
}  // namespace zib
