// The receiving side on Windows, end to end: a perch brought up in the
// background, a message over TCP, the inbox, a ring answered by a second
// reader, the perch ended by its poison marker and by its watched process.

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

fs::path zib_exe() {
    return test::own_bin_dir() / "zib.exe";
}

test::CapturedRun run_zib(const std::vector<std::string>& args) {
    return test::run_captured(zib_exe(), args);
}

// With exceptions turned off, output that is not JSON parses to a discarded value instead of
// throwing. Callers therefore test is_object() before they index into the result.
nlohmann::json json_of(const test::CapturedRun& run) {
    return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

// The probe after the loop catches a process that ended during the last 50 ms sleep, when the
// deadline has already passed.
bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!is_pid_alive(pid)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return !is_pid_alive(pid);
}

class ReceiveWin : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too, so detached perches do not outlive their test. The body
    // finishes before home_ is destroyed, because members go only after it.
    ~ReceiveWin() override {
        for (const std::uint32_t pid : pids_) terminate_pid(pid);
    }

    // Returns 0 when the start printed no JSON object. An ASSERT cannot be used in a function that
    // returns a value, so callers check for 0 themselves. The pid is recorded before it is
    // returned, which puts the perch on the destructor's list even if the caller's next check
    // fails.
    std::uint32_t up(const std::string& id, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"perch", id, "--detach", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::CapturedRun run = run_zib(args);
        EXPECT_EQ(run.exit_code, 0u) << run.err;
        const auto started = json_of(run);
        if (!started.is_object()) {
            ADD_FAILURE() << "not JSON: " << run.out << run.err;
            return 0;
        }
        const auto pid = started["pid"].get<std::uint32_t>();
        pids_.push_back(pid);
        return pid;
    }

    test::TempHome home_;
    std::vector<std::uint32_t> pids_;
};

TEST_F(ReceiveWin, SendInboxRingAndStop) {
    const std::uint32_t alpha = up("alpha");
    ASSERT_NE(alpha, 0u);
    ASSERT_NE(up("beta"), 0u);
    // The bytes c3 a9 are é in UTF-8. The same bytes are expected from the inbox below, so the
    // text has to survive both the command line and the JSON.
    EXPECT_EQ(test::masked_ids(
                  run_zib({"send", "alpha", "h\xc3\xa9llo", "--from", "beta", "--json"}).out),
              "{\"target\":\"alpha\",\"status\":\"sent\",\"queued\":false,\"message\":\"<id>\"}\n");
    const auto taken = json_of(run_zib({"inbox", "alpha", "--wait", "10", "--json"}));
    ASSERT_TRUE(taken.is_object());
    ASSERT_EQ(taken["messages"].size(), 1u);
    EXPECT_EQ(taken["messages"][0]["text"], "h\xc3\xa9llo");
    EXPECT_EQ(taken["messages"][0]["from"], "beta");

    // beta answers alpha's ring from another reader, by the message's id.
    std::thread answering([] {
        // A missing message or id makes the thread return quietly. The failure then shows in the
        // ring's output, which lacks the expected reply.
        const auto asked = json_of(run_zib({"inbox", "beta", "--wait", "20", "--json"}));
        if (!asked.is_object() || asked["messages"].empty()) return;
        const auto& id = asked["messages"][0]["message"];
        if (!id.is_string()) return;
        (void)run_zib({"reply", id.get<std::string>(), "yes", "--from", "beta"});
    });
    // The ring blocks until its reply arrives, so the answering thread has to be running already.
    const test::CapturedRun rung =
        run_zib({"ring", "beta", "ready?", "--from", "alpha", "--timeout", "20", "--json"});
    // Joined before the checks, as destroying a thread that is still joinable would terminate the
    // whole test program.
    answering.join();
    EXPECT_EQ(test::masked_ids(rung.out),
              "{\"target\":\"beta\",\"status\":\"sent_and_replied\",\"reply\":\"yes\","
              "\"message\":\"<id>\"}\n")
        << rung.err;

    // The poison marker ends it; record and spool stay, the row goes.
    test::write_file(home_.zibery() / "alpha" / "poison", "");
    // The process must be gone before the files are looked at and the next send is made, or both
    // could still see a running perch.
    EXPECT_TRUE(ends_within(alpha, 10s));
    EXPECT_FALSE(fs::exists(home_.zibery() / "alpha" / "ready"));
    EXPECT_TRUE(fs::exists(home_.zibery() / "alpha" / "info.json"));
    EXPECT_EQ(
        test::masked_ids(run_zib({"send", "alpha", "later", "--from", "beta", "--json"}).out),
        "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");
}

TEST_F(ReceiveWin, AWatchedProcessThatEndsTakesThePerchWithIt) {
    test::WinChild session = test::WinChild::start(test::test_child_exe(), {"sleep", "60000"});
    const std::uint32_t pid = up("gamma", {"--watch-pid", std::to_string(session.pid())});
    ASSERT_NE(pid, 0u);
    // Shows that the perch was up while its watched process ran, so the end seen below follows
    // from release() and not from a failed start.
    EXPECT_TRUE(is_pid_alive(pid));
    session.release();
    EXPECT_TRUE(ends_within(pid, 10s));
    EXPECT_FALSE(fs::exists(home_.zibery() / "gamma" / "ready"));
}

}  // namespace
}  // namespace zib
