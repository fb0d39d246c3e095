// End-to-end runs of the receiving side: perches brought up with
// `zib perch --detach`, messages sent, read, rung for and answered, in a
// temporary home. Every perch a test starts is ended when the test ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::run_zib;

nlohmann::json json_of(const test::ChildRun& run) {
    return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

// A temporary home whose perches are killed when the test ends.
class ReceiveTest : public ::testing::Test {
  protected:
    ~ReceiveTest() override {
        for (const std::uint32_t pid : pids_) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    // Brings a perch up in the background; its pid.
    std::uint32_t up(const std::string& id, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"perch", id, "--detach", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::ChildRun run = run_zib(args);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto started = json_of(run);
        if (!started.is_object()) {
            ADD_FAILURE() << "not JSON: " << run.out;
            return 0;
        }
        const auto pid = started["pid"].get<std::uint32_t>();
        pids_.push_back(pid);
        return pid;
    }

    // Waits (bounded) until the process is gone.
    static bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!is_pid_alive(pid)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return !is_pid_alive(pid);
    }

    test::TempHome home_;
    std::vector<std::uint32_t> pids_;
};

TEST_F(ReceiveTest, APerchReceivesKeepsAndHandsOutEachMessageOnce) {
    const std::uint32_t pid = up("alpha");
    ASSERT_NE(pid, 0u);
    const fs::path dir = home_.zibery() / "alpha";
    EXPECT_TRUE(fs::exists(dir / "ready"));
    EXPECT_TRUE(fs::exists(dir / "info.json"));

    // A second start of a perch that is up is refused.
    const test::ChildRun again = run_zib({"perch", "alpha"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("perch alpha is already up (pid " + std::to_string(pid) + ")"),
              std::string::npos)
        << again.err;

    const test::ChildRun sent =
        run_zib({"send", "alpha", "hello", "there", "--from", "beta", "--json"});
    std::vector<std::string> sent_ids;
    EXPECT_EQ(test::masked_ids(sent.out, &sent_ids),
              "{\"target\":\"alpha\",\"status\":\"sent\",\"queued\":false,\"message\":\"<id>\"}\n");

    const test::ChildRun list = run_zib({"list", "--online", "--json"});
    const auto listed = json_of(list);
    ASSERT_TRUE(listed.is_object()) << list.out;
    ASSERT_EQ(listed["online"].size(), 1u);
    EXPECT_EQ(listed["online"][0]["id"], "alpha");

    // The frame reached the spool: the perch committed it before the inbox
    // looks (waited for, bounded).
    const test::ChildRun first = run_zib({"inbox", "alpha", "--wait", "10", "--json"});
    EXPECT_EQ(first.status, 0) << first.err;
    const auto taken = json_of(first);
    ASSERT_TRUE(taken.is_object()) << first.out;
    EXPECT_EQ(taken["zib_id"], "alpha");
    ASSERT_EQ(taken["messages"].size(), 1u);
    EXPECT_EQ(taken["messages"][0]["from"], "beta");
    EXPECT_EQ(taken["messages"][0]["text"], "hello there");
    // The id its sender was shown; it answers nothing.
    ASSERT_EQ(sent_ids.size(), 1u);
    EXPECT_EQ(taken["messages"][0]["message"], sent_ids[0]);
    EXPECT_TRUE(taken["messages"][0]["reply_to"].is_null()) << first.out;

    const test::ChildRun second = run_zib({"inbox", "alpha", "--json"});
    EXPECT_EQ(second.out, "{\"zib_id\":\"alpha\",\"messages\":[]}\n");
    EXPECT_FALSE(fs::exists(dir / ".has-messages"));

    // zib stop ends it; the record and the spool stay.
    EXPECT_EQ(run_zib({"stop", "alpha"}).status, 0);
    EXPECT_TRUE(ends_within(pid, 10s));
    EXPECT_TRUE(fs::exists(dir / "info.json"));
    EXPECT_TRUE(fs::exists(dir / "spool.db"));

    // Down, a send queues and the inbox finds it; --peek marks nothing.
    const test::ChildRun queued = run_zib({"send", "alpha", "later", "--from", "beta", "--json"});
    EXPECT_EQ(
        test::masked_ids(queued.out),
        "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");
    for (int i = 0; i < 2; ++i) {
        const auto peeked = json_of(run_zib({"inbox", "alpha", "--peek", "--json"}));
        ASSERT_EQ(peeked["messages"].size(), 1u);
        EXPECT_EQ(peeked["messages"][0]["text"], "later");
    }
    EXPECT_EQ(json_of(run_zib({"inbox", "alpha", "--json"}))["messages"].size(), 1u);

    // Up again over the leftovers of the stop.
    EXPECT_NE(up("alpha"), 0u);
}

TEST_F(ReceiveTest, PoisonAndTheWatchedProcessEndAPerchCleanly) {
    const std::uint32_t pid = up("beta");
    ASSERT_NE(pid, 0u);
    const fs::path dir = home_.zibery() / "beta";
    test::write_file(dir / "poison", "");
    EXPECT_TRUE(ends_within(pid, 10s));
    EXPECT_FALSE(fs::exists(dir / "ready"));
    EXPECT_TRUE(fs::exists(dir / "info.json"));
    // Its registry row went with it: a send now queues.
    const test::ChildRun queued = run_zib({"send", "beta", "x", "--from", "a", "--json"});
    EXPECT_EQ(test::masked_ids(queued.out),
              "{\"target\":\"beta\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");

    // The session's own process ends: the perch watching it ends too.
    const pid_t session = ::fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::uint32_t watcher = up("gamma", {"--watch-pid", std::to_string(session)});
    ASSERT_NE(watcher, 0u);
    EXPECT_TRUE(is_pid_alive(watcher));
    ::kill(session, SIGKILL);
    ::waitpid(session, nullptr, 0);
    EXPECT_TRUE(ends_within(watcher, 10s));
    EXPECT_FALSE(fs::exists(home_.zibery() / "gamma" / "ready"));
}

TEST_F(ReceiveTest, TheDoctorPassesAHomeMadeOnlyByPerches) {
    test::ScopedEnv no_zib("ZIB", std::nullopt);
    test::ScopedEnv no_live("LIVE", std::nullopt);
    ASSERT_NE(up("host"), 0u);
    ASSERT_NE(up("host-psyche"), 0u);
    ASSERT_NE(up("host-w1", {"--parent", "host", "--state", "working"}), 0u);
    EXPECT_EQ(run_zib({"send", "host", "hi", "--from", "host-w1"}).status, 0);
    const test::ChildRun doctor = run_zib({"doctor", "--json"});
    const auto outcome = json_of(doctor);
    ASSERT_TRUE(outcome.is_object()) << doctor.out;
    for (const auto& check : outcome["checks"]) {
        const std::string name = check["name"];
        if (name == "env vars" || name.rfind("tracked", 0) == 0 || name.rfind("sync", 0) == 0) {
            continue;
        }
        EXPECT_EQ(check["status"], "pass") << name << ": " << check["detail"];
    }
}

TEST_F(ReceiveTest, WhoamiNamesThePerchOfZib) {
    {
        test::ScopedEnv unset("ZIB", std::nullopt);
        const test::ChildRun none = run_zib({"whoami"});
        EXPECT_EQ(none.status, 1);
        EXPECT_NE(none.err.find("ZIB is not set"), std::string::npos) << none.err;
    }
    ASSERT_NE(up("gamma", {"--state", "live"}), 0u);
    test::ScopedEnv zib("ZIB", "gamma");
    EXPECT_EQ(run_zib({"whoami", "--json"}).out,
              "{\"zib_id\":\"gamma\",\"is_live\":true,\"online\":true,\"state\":\"live\"}\n");
}

TEST_F(ReceiveTest, RingGetsTheReplyTimesOutOrQueues) {
    ASSERT_NE(up("asker"), 0u);
    ASSERT_NE(up("answerer"), 0u);
    // The replier: takes its message, sends the asker a note of its own,
    // then answers the message by its id.
    const std::string zib = std::string(ZIB_BIN_DIR) + "/zib";
    test::ChildSpec replier;
    replier.argv = {
        "/bin/sh", "-c",
        "id=$(\"$0\" inbox answerer --wait 20 --json | "
        "sed -n 's/.*\"message\":\"\\([0-9a-f]\\{32\\}\\)\".*/\\1/p') && [ -n \"$id\" ] && "
        "\"$0\" send asker 'by the way' --from answerer >/dev/null && "
        "\"$0\" reply \"$id\" 'forty two' --from answerer >/dev/null",
        zib};
    test::ChildRun replied;
    std::thread answering([&] { replied = test::run_child(replier); });
    const test::ChildRun rung = run_zib(
        {"ring", "answerer", "what", "is", "it?", "--from", "asker", "--json", "--timeout", "20"});
    answering.join();
    EXPECT_EQ(replied.status, 0) << replied.err;
    EXPECT_EQ(rung.status, 0) << rung.err;
    EXPECT_EQ(test::masked_ids(rung.out),
              "{\"target\":\"answerer\",\"status\":\"sent_and_replied\",\"reply\":\"forty "
              "two\",\"message\":\"<id>\"}\n");
    // The note did not end the wait: it waits for the asker; the reply was
    // taken by the ring.
    const auto left = json_of(run_zib({"inbox", "asker", "--json"}));
    ASSERT_TRUE(left.is_object());
    ASSERT_EQ(left["messages"].size(), 1u) << left.dump();
    EXPECT_EQ(left["messages"][0]["from"], "answerer");
    EXPECT_EQ(left["messages"][0]["text"], "by the way");
    EXPECT_TRUE(left["messages"][0]["reply_to"].is_null()) << left.dump();

    // Nobody answers: exit 1, and the message was delivered.
    const test::ChildRun silent =
        run_zib({"ring", "answerer", "hello?", "--from", "asker", "--timeout", "1"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(test::masked_ids(silent.err)
                  .find("no reply from answerer within 1 s (the message <short id> was delivered)"),
              std::string::npos)
        << silent.err;

    // A target that is not live: queued, no reply can come (exit 3).
    fs::create_directories(home_.zibery() / "sleeping");
    const test::ChildRun queued =
        run_zib({"ring", "sleeping", "wake", "up", "--from", "asker", "--json"});
    EXPECT_EQ(queued.status, 3);
    EXPECT_EQ(test::masked_ids(queued.out),
              "{\"target\":\"sleeping\",\"status\":\"queued\",\"reply\":null,\"message\":\"<id>"
              "\"}\n");
    const test::ChildRun ghost = run_zib({"ring", "ghost", "x", "--from", "asker", "--json"});
    EXPECT_EQ(ghost.status, 1);
    EXPECT_EQ(ghost.out, "{\"target\":\"ghost\",\"status\":\"no_perch\",\"reply\":null}\n");
}

}  // namespace
}  // namespace zib
