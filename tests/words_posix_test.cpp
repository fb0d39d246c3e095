// The words online, live and state as the commands say them: the README's
// start hook brings a session's perch up live, and LIVE, whoami and list
// agree; whoami tells people all three; a zib mcp session that ended leaves
// a perch that is not shown live.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

nlohmann::json json_of(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The perch of that id in a `zib list --json` outcome (either group); null
// when it is not listed.
nlohmann::json listed(const nlohmann::json& list, const std::string& id) {
    for (const char* group : {"online", "offline"}) {
        if (!list.contains(group)) continue;
        for (const auto& perch : list[group]) {
            if (perch.value("id", "") == id) return perch;
        }
    }
    return nullptr;
}

// The start hook line as the README gives it ("eval "$(zib perch …").
std::optional<std::string> readme_start_hook() {
    const fs::path readme = fs::path(__FILE__).parent_path().parent_path() / "README.md";
    std::ifstream in(readme);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("eval \"$(zib perch ")) return line;
    }
    return std::nullopt;
}

// Waits (bounded) until the perch directory has no ready marker; then, should
// its recorded process still run (it watched a process that has ended, so it
// should not), ends it, so that nothing outlives the test's home.
void wait_until_down(const fs::path& dir) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists(dir / "ready")) << dir;
    if (const auto pid = read_info_pid_to_signal(dir); pid && is_pid_alive(*pid)) {
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
}

// zib first on PATH, as a user who installed it has it.
struct ZibOnPath {
    ScopedEnv path{"PATH", std::string(ZIB_BIN_DIR) + ":" + test::original_path()};
};

TEST(Words, TheStartHookBringsUpALivePerchAndEveryCommandSaysSo) {
    test::TempHome home;
    ZibOnPath on_path;
    ScopedEnv user("USER", "hook");
    ScopedEnv no_zib("ZIB", std::nullopt);
    ScopedEnv no_live("LIVE", std::nullopt);
    ScopedEnv no_colour("NO_COLOR", "1");
    const std::optional<std::string> hook = readme_start_hook();
    ASSERT_TRUE(hook) << "no start hook line in the README";

    // The session: the hook as written, then what the session would ask.
    test::ChildSpec session;
    session.argv = {"/bin/sh", "-c",
                    *hook +
                        "\nprintf 'LIVE=%s\\n' \"$LIVE\"\nzib whoami --json\nzib whoami\n"
                        "zib list --json\n"};
    const test::ChildRun run = test::run_child(session);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = test::lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out << run.err;

    const nlohmann::json whoami = json_of(lines[1]);
    ASSERT_TRUE(whoami.is_object()) << lines[1];
    const std::string id = whoami.value("zib_id", "");
    EXPECT_TRUE(id.starts_with("hook-")) << id;
    EXPECT_EQ(lines[0], "LIVE=1");
    EXPECT_EQ(whoami.value("is_live", false), true);
    EXPECT_EQ(lines[2], id + ": live, online, state live");
    const nlohmann::json perch = listed(json_of(lines[3]), id);
    ASSERT_TRUE(perch.is_object()) << lines[3];
    EXPECT_EQ(perch.value("state", ""), "live");
    EXPECT_EQ(perch.value("online", false), true);
    EXPECT_EQ(perch.value("is_live", false), true);

    // The session has ended: its perch ends with it.
    wait_until_down(home.zibery() / id);
}

// whoami: the id, live or not, online or not, and the state, for people
// and in JSON; a perch that does not exist is an error.
TEST(Words, WhoamiSaysLiveOnlineAndState) {
    test::TempHome home;
    ScopedEnv no_colour("NO_COLOR", "1");
    const std::string self = std::to_string(test::own_pid());
    struct Case {
        const char* id;
        std::function<void(const fs::path&)> setup;  // given the perch directory
        int status;
        const char* says;  // standard output, or standard error when status is not 0
        const char* json;
    };
    const Case cases[] = {
        {"alpha",
         [&](const fs::path& dir) {
             test::write_perch_record(dir, "live", self);
             test::write_file(dir / "ready", "");
         },
         0, "alpha: live, online, state live",
         R"({"zib_id":"alpha","is_live":true,"online":true,"state":"live"})"},
        {"beta",
         [&](const fs::path& dir) {
             test::write_perch_record(dir, "listener", self);
             test::write_file(dir / "ready", "");
         },
         0, "beta: not live, online, state listener",
         R"({"zib_id":"beta","is_live":false,"online":true,"state":"listener"})"},
        {"gamma", [](const fs::path& dir) { test::write_perch_record(dir, "listener"); }, 0,
         "gamma: not live, offline, state listener",
         R"({"zib_id":"gamma","is_live":false,"online":false,"state":"listener"})"},
        // A record that says live, of a session that ended.
        {"delta", [](const fs::path& dir) { test::write_perch_record(dir, "live"); }, 0,
         "delta: not live, offline, state live",
         R"({"zib_id":"delta","is_live":false,"online":false,"state":"live"})"},
        {"bare", [](const fs::path& dir) { fs::create_directories(dir); }, 0,
         "bare: not live, offline, state unknown",
         R"({"zib_id":"bare","is_live":false,"online":false,"state":"unknown"})"},
        {"ghost", [](const fs::path&) {}, 1,
         "zib: no perch named ghost (ZIB names it; zib perch ghost brings it up)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        c.setup(home.zibery() / c.id);
        ScopedEnv zib("ZIB", c.id);
        const test::ChildRun run = run_zib({"whoami"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(c.status == 0 ? run.out : run.err, std::string(c.says) + "\n");
        const test::ChildRun json = run_zib({"whoami", "--json"});
        EXPECT_EQ(json.status, c.status) << json.err;
        EXPECT_EQ(json.out, c.status == 0 ? std::string(c.json) + "\n" : "");
    }
    EXPECT_FALSE(fs::exists(home.zibery() / "ghost"));
}

// zib mcp whose input ends (its client went away): the perch it brought up
// is left offline and not live; a perch that was up already is left as it
// was.
TEST(Words, AnMcpSessionThatEndedIsNotShownLive) {
    struct Case {
        const char* label;
        bool held_by_start_hook;  // a `zib perch --state live` holds the perch up
        const char* state_after;
        bool live_after;
    };
    const Case cases[] = {
        {"its own perch", false, "listener", false},
        {"a perch up already", true, "live", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempHome home;
        ScopedEnv no_zib("ZIB", std::nullopt);
        if (c.held_by_start_hook) {
            const test::ChildRun up =
                run_zib({"perch", "alpha", "--state", "live", "--detach", "--json"});
            ASSERT_EQ(up.status, 0) << up.err;
        }
        // Standard input is empty: the server brings the perch up (or
        // finds it up), reads the end of its input and ends.
        const test::ChildRun mcp = run_zib({"mcp", "--id", "alpha"});
        EXPECT_EQ(mcp.status, 0) << mcp.err;

        const nlohmann::json perch = listed(json_of(run_zib({"list", "--json"}).out), "alpha");
        ASSERT_TRUE(perch.is_object());
        EXPECT_EQ(perch.value("state", ""), c.state_after);
        EXPECT_EQ(perch.value("online", !c.live_after), c.live_after);
        EXPECT_EQ(perch.value("is_live", !c.live_after), c.live_after);
        ScopedEnv zib("ZIB", "alpha");
        EXPECT_EQ(json_of(run_zib({"whoami", "--json"}).out).value("is_live", !c.live_after),
                  c.live_after);
        if (c.held_by_start_hook) {
            EXPECT_EQ(run_zib({"stop", "alpha"}).status, 0);
            wait_until_down(home.zibery() / "alpha");
        }
    }
}

}  // namespace
}  // namespace zib
