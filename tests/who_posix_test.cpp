// The who and doing commands end to end: real perches brought up with
// `zib perch --detach`, the status set and cleared with `zib doing`, and
// read back with `zib who`; and the link-safety of the files they read.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/process.h"
#include "commands/who.h"
#include "home/git_head.h"
#include "home/perch_record.h"
#include "home/perch_status.h"
#include "support/perch_processes_posix.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The perch of the id in `zib who --json`; a null value when it is not there.
nlohmann::json who_entry(const std::string& id) {
    const test::ChildRun run = test::run_zib({"who", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json who = test::json_of_text(run.out);
    if (!who.is_object() || !who.contains("perches")) return nullptr;
    for (const nlohmann::json& perch : who["perches"]) {
        if (perch.value("id", "") == id) return perch;
    }
    return nullptr;
}

TEST(WhoEndToEnd, DoingSetsTheStatusOfARunningPerchUntilItEnds) {
    test::TempHome home;
    test::ScopedEnv no_colour("NO_COLOR", "1");
    test::ScopedEnv no_self("ZIB", std::nullopt);
    test::PerchProcesses perches;
    std::string why;
    const auto alpha = perches.up("alpha", &why);
    ASSERT_TRUE(alpha) << why;

    // No perch to speak for.
    test::ChildRun run = test::run_zib({"doing", "busy"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zib: give --from or set ZIB (the status belongs to that perch)\n");

    run = test::run_zib({"doing", "--from", "alpha", "fixing", "the", "\x1b[2J", "build"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "alpha is doing: fixing the \\x1b[2J build\n");

    nlohmann::json perch = who_entry("alpha");
    ASSERT_TRUE(perch.is_object());
    EXPECT_EQ(perch.value("status", ""), "fixing the \x1b[2J build");
    EXPECT_EQ(perch.value("online", false), true);
    EXPECT_TRUE(perch["last_activity"].is_number_integer());
    EXPECT_EQ(perch.value("started", ""), read_info_json(home.zibery() / "alpha")->started);

    // For people the status is escaped, and nothing else in the table can
    // reach the terminal raw.
    run = test::run_zib({"who"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("fixing the \\x1b[2J build\n"), std::string::npos) << run.out;

    {
        test::ScopedEnv self("ZIB", "alpha");
        run = test::run_zib({"doing", "--clear", "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "{\"zib_id\":\"alpha\",\"status\":null}\n");
        EXPECT_TRUE(who_entry("alpha")["status"].is_null());
        run = test::run_zib({"doing", "--clear", "more"});
        EXPECT_EQ(run.status, 2) << run.err;
        run = test::run_zib({"doing", "reviewing"});
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(who_entry("alpha").value("status", ""), "reviewing");

    // The perch ends: its status goes with it, and a new perch of the same
    // id does not inherit it.
    run = test::run_zib({"stop", "alpha"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(test::ends_within(alpha->pid, 10s));
    perch = who_entry("alpha");
    if (perch.is_object()) {
        EXPECT_TRUE(perch["status"].is_null()) << perch.dump();
    }
    run = test::run_zib({"doing", "--from", "alpha", "again"});
    EXPECT_EQ(run.status, 1);

    const auto again = perches.up("alpha", &why);
    ASSERT_TRUE(again) << why;
    perch = who_entry("alpha");
    ASSERT_TRUE(perch.is_object());
    EXPECT_EQ(perch.value("online", false), true);
    EXPECT_TRUE(perch["status"].is_null()) << perch.dump();

    run = test::run_zib({"doing", "--from", "gh\x1b[2Jost", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zib: no perch named gh\\x1b[2Jost\n");
}

// A link where a status, a ".git" or a HEAD belongs is not followed: a
// status cannot be planted from elsewhere, nor a branch.
TEST(WhoLinks, LinksAreNotFollowed) {
    test::TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    InfoJson record;
    record.zib_id = "alpha";
    record.started = "2026-03-01T10:00:00Z";
    record.mode = "zib";
    record.pid = test::own_pid();
    record.pid_started = process_start_time(test::own_pid());
    record.session_id = "s";
    record.state = PerchState::Live;
    test::write_file(dir / "info.json", info_json_text(record));
    test::write_file(dir / "ready", "");

    // A real status, moved aside and linked to.
    ASSERT_TRUE(doing_result(home.home(), "alpha", "planted").is_ok());
    test::TempDir elsewhere;
    fs::rename(dir / "status.json", elsewhere.path() / "status.json");
    fs::create_symlink(elsewhere.path() / "status.json", dir / "status.json");
    const WhoOutcome outcome = who_result(home.home());
    ASSERT_EQ(outcome.perches.size(), 1u);
    EXPECT_EQ(outcome.perches[0].status, std::nullopt);

    // Setting it again replaces the link, and writes nothing through it.
    const std::string before = test::read_file(elsewhere.path() / "status.json");
    ASSERT_TRUE(doing_result(home.home(), "alpha", "mine").is_ok());
    EXPECT_FALSE(fs::is_symlink(dir / "status.json"));
    EXPECT_EQ(test::read_file(elsewhere.path() / "status.json"), before);
    EXPECT_EQ(who_result(home.home()).perches[0].status, "mine");

    // Clearing removes a link itself.
    fs::remove(dir / "status.json");
    fs::create_symlink(elsewhere.path() / "status.json", dir / "status.json");
    ASSERT_TRUE(doing_result(home.home(), "alpha", std::nullopt).is_ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "status.json")));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "status.json"));

    // The activity counts no link: only the record and the marker are
    // files of the perch's own.
    const auto own = perch_last_activity(dir);
    fs::create_symlink(elsewhere.path() / "status.json", dir / "status.json");
    fs::last_write_time(elsewhere.path() / "status.json",
                        fs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
    EXPECT_EQ(perch_last_activity(dir), own);

    struct Case {
        const char* label;
        std::function<void(const fs::path& tree, const fs::path& real)> setup;
    };
    const Case cases[] = {
        {".git a link",
         [](const fs::path& tree, const fs::path& real) {
             fs::create_directory_symlink(real / ".git", tree / ".git");
         }},
        {"HEAD a link",
         [](const fs::path& tree, const fs::path& real) {
             fs::create_directories(tree / ".git");
             fs::create_symlink(real / ".git" / "HEAD", tree / ".git" / "HEAD");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir tree;
        test::TempDir real;
        test::write_file(real.path() / ".git" / "HEAD", "ref: refs/heads/main\n");
        ASSERT_EQ(checked_out_branch(real.path()), "main");
        c.setup(tree.path(), real.path());
        EXPECT_EQ(checked_out_branch(tree.path()), std::nullopt);
    }
}

}  // namespace
}  // namespace zib
