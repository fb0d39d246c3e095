// The sync check's rows for every sync state, the per-repository report
// while sync is enabled, and the UTC time text it compares retry times with.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "commands/doctor_internal.h"
#include "support/doctor_support.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using test::fail;
using test::pass;
using test::Rows;
using test::TempHome;
using test::warn;

constexpr const char* kNotConfigured =
    "not configured \u2014 run /psyche-sync-setup to enable cross-machine sync";

// Takes the real clock, and a negative offset gives a past time. Fractions of a second are
// dropped, so the text may lie up to a second before the exact moment.
std::string in(seconds offset) {
    return utc_time_text(system_clock::now() + offset);
}

TEST(UtcTimeText, WholeSecondsWithZ) {
    EXPECT_EQ(utc_time_text(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    // The 999 ms must be cut off, not rounded up to second 10, and one-digit fields are padded
    // with a zero.
    const auto t = sys_days{year{2024} / March / 5} + 7h + 8min + 9s + 999ms;
    EXPECT_EQ(utc_time_text(t), "2024-03-05T07:08:09Z");
    EXPECT_EQ(utc_time_text(sys_days{year{2099} / December / 31} + 23h + 59min + 59s),
              "2099-12-31T23:59:59Z");

    // The current time cannot be known exactly, so it is enclosed between two readings. Comparing
    // them as text works because the fields have fixed widths and run from year to second, which
    // makes text order equal to time order.
    const std::string before = utc_time_text(floor<seconds>(system_clock::now()));
    const std::string now = utc_now_text();
    const std::string after = utc_time_text(system_clock::now());
    // Ten characters of date, the T, eight of time and the Z make 20.
    EXPECT_EQ(now.size(), 20u);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// The expected rows are compared as a whole list, so their order, levels and complete texts count,
// and an extra row fails the case.
struct SyncCase {
    std::string name;
    std::string sync;  // the "sync" member's JSON text
    Rows expected;
};

// One home serves all the cases: each replaces settings.json before the check, so a case must
// state everything it depends on in its own JSON. A mismatch does not stop the cases after it.
void expect_rows(const TempHome& home, const std::vector<SyncCase>& cases) {
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(home.root() / "settings.json", "{\"sync\":" + c.sync + "}");
        EXPECT_EQ(check_sync(home.context(), false), c.expected);
    }
}

// A missing settings file reads as unset, and without a seed there is no origin to report as a
// partial setup.
TEST(DoctorSync, NoSettingsFileAndNoSeed) {
    TempHome home;
    EXPECT_EQ(check_sync(home.context(), false), (Rows{warn("sync", kNotConfigured)}));
}

TEST(DoctorSync, StateRowPerState) {
    TempHome home;
    const std::string future = in(1h);
    // This home has no tracked repositories, so the rows come from the settings alone. Absent
    // values get placeholders: "-" for the remote, "(unset)" for the reminder time and "(unknown)"
    // for the reason, which yields doubled parentheses inside FAILING (...). Reasons are matched
    // exactly, so "Remote-404" gets the general text while "remote-404" gets its own. A failure
    // count under unset and a retry time under failing leave no trace in the rows.
    expect_rows(
        home,
        {
            {"unset",
             R"({"state":"unset","consecutive_failures":4})",
             {warn("sync", kNotConfigured)}},
            {"invalid settings read as unset",
             R"({"state":"Enabled"})",
             {warn("sync", kNotConfigured)}},
            {"enabled without remote",
             R"({"state":"enabled"})",
             {pass("sync", "enabled; remote=-"), pass("sync:branches", "all branches clean")}},
            {"enabled with remote",
             R"({"state":"enabled","remote_url":"git@host:me/t.git"})",
             {pass("sync", "enabled; remote=git@host:me/t.git"),
              pass("sync:branches", "all branches clean")}},
            {"declined",
             R"({"state":"declined","consecutive_failures":9})",
             {pass("sync",
                   "declined \u2014 user opted out (re-run /psyche-sync-setup to override)")}},
            {"remind-later without time",
             R"({"state":"remind-later"})",
             {pass("sync", "remind-later; next prompt after (unset)")}},
            {"remind-later with time",
             R"({"state":"remind-later","remind_after_ts":"2030-01-01T00:00:00Z"})",
             {pass("sync", "remind-later; next prompt after 2030-01-01T00:00:00Z")}},
            {"failing without reason",
             R"({"state":"failing"})",
             {fail("sync", "FAILING ((unknown)); re-run /psyche-sync-setup if persistent")}},
            {"failing, other reason",
             R"({"state":"failing","last_failure_reason":"auth"})",
             {fail("sync", "FAILING (auth); re-run /psyche-sync-setup if persistent")}},
            {"failing, reason differing in case",
             R"({"state":"failing","last_failure_reason":"Remote-404"})",
             {fail("sync", "FAILING (Remote-404); re-run /psyche-sync-setup if persistent")}},
            {"failing, remote-404",
             R"({"state":"failing","last_failure_reason":"remote-404","next_retry_after_ts":")" +
                 future + "\"}",
             {fail("sync",
                   "FAILING (remote-404 \u2014 repo gone or never created); run "
                   "/psyche-sync-setup to re-create remote")}},
            {"failing, user-disabled",
             R"({"state":"failing","last_failure_reason":"user-disabled"})",
             {fail("sync",
                   "disabled by user (re-run /psyche-sync-setup without --disable to "
                   "re-enable)")}},
        });
}

TEST(DoctorSync, RecoveredAbortsInEveryState) {
    TempHome home;
    // The count is passed as text so that the expected row shows its exact digits.
    const auto recovered = [](const std::string& count) {
        return warn("sync:recovered-aborts",
                    count +
                        " stale rebase state(s) auto-recovered since last enable \u2014 "
                        "persistent breakage may indicate disk/permissions issue");
    };
    // The row comes straight after the state row, and under enabled that puts it ahead of
    // sync:branches. The value 4294967295 is the largest an unsigned 32-bit integer holds; it must
    // print in full, neither wrapping nor turning negative. Zero counts as nothing to report.
    expect_rows(
        home,
        {
            {"declined",
             R"({"state":"declined","recovered_aborts":3})",
             {pass("sync",
                   "declined \u2014 user opted out (re-run /psyche-sync-setup to override)"),
              recovered("3")}},
            {"unset",
             R"({"recovered_aborts":4294967295})",
             {warn("sync", kNotConfigured), recovered("4294967295")}},
            {"failing",
             R"({"state":"failing","last_failure_reason":"x","recovered_aborts":1})",
             {fail("sync", "FAILING (x); re-run /psyche-sync-setup if persistent"),
              recovered("1")}},
            {"enabled: before the branches row",
             R"({"state":"enabled","recovered_aborts":2})",
             {pass("sync", "enabled; remote=-"), recovered("2"),
              pass("sync:branches", "all branches clean")}},
            {"zero gives no row",
             R"({"state":"declined","recovered_aborts":0})",
             {pass("sync",
                   "declined \u2014 user opted out (re-run /psyche-sync-setup to override)")}},
        });
}

// A home with two synced repositories (an agent's and a project's) and
// directories that are not synced repositories.
class DoctorSyncRepos : public ::testing::Test {
  protected:
    // Two entries qualify: alpha has a .git directory, and site has a .git file, the form git uses
    // for worktrees and submodules. The directory without .git and the loose file must not produce
    // rows, which the exact row lists in the tests confirm.
    void SetUp() override {
        const fs::path tracked = home_.root() / "psyches" / "tracked";
        fs::create_directories(tracked / "agents" / "alpha" / ".git");
        fs::create_directories(tracked / "agents" / "no-git");
        test::write_file(tracked / "agents" / "loose-file", "");
        test::write_file(tracked / "projects" / "site" / ".git", "gitdir: elsewhere\n");
    }

    TempHome home_;
};

// Repository rows appear under enabled when the failure count is above zero or the retry time is
// still ahead; otherwise one clean row stands for them. The level is Fail for a pending retry and
// for the reasons remote-404 and user-disabled, and Warn for other failures. So one failure with
// "conflict" warns, while the same count with "remote-404" fails.
TEST_F(DoctorSyncRepos, EnabledRowsFollowPendingProblems) {
    const std::string past = in(-1s);
    const std::string future = in(1h);
    // Both repositories share level and detail because these come from the one sync member in the
    // settings, not from the repositories. The agent's row precedes the project's, and the names
    // carry the prefixes a- and p-.
    const auto repos = [](CheckLevel level, const std::string& detail) {
        return Rows{{"sync:agent:a-alpha", detail, level}, {"sync:project:p-site", detail, level}};
    };
    // Takes the rows by value, so the insertion at the front changes a copy.
    const auto with_state_row = [](Rows rows) {
        rows.insert(rows.begin(), pass("sync", "enabled; remote=-"));
        return rows;
    };
    const Rows clean = {pass("sync", "enabled; remote=-"),
                        pass("sync:branches", "all branches clean")};
    // A retry time that has passed is no problem by itself, yet it is still printed when failures
    // cause the rows. The acked_ts text "A" is shown unchanged as last-ok, so that field is not
    // parsed as a time for the report. The last two cases carry both failures and a future retry
    // time, to show that the state is decided before either is considered.
    expect_rows(
        home_,
        {
            {"retry time passed, no failures",
             R"({"state":"enabled","next_retry_after_ts":")" + past + "\"}", clean},
            {"retry time now or earlier is not pending",
             R"({"state":"enabled","next_retry_after_ts":"1970-01-01T00:00:00Z"})", clean},
            {"retry in the future",
             R"({"state":"enabled","acked_ts":"A","last_failure_reason":"net",)"
             R"("next_retry_after_ts":")" +
                 future + "\"}",
             with_state_row(
                 repos(CheckLevel::Fail, "last-ok=A last-err=net retry-after=" + future))},
            {"failures, nothing else", R"({"state":"enabled","consecutive_failures":2})",
             with_state_row(repos(CheckLevel::Warn, "last-ok=- last-err=- retry-after=-"))},
            {"failures, retry time passed",
             R"({"state":"enabled","consecutive_failures":1,"next_retry_after_ts":")" + past +
                 "\"}",
             with_state_row(repos(CheckLevel::Warn, "last-ok=- last-err=- retry-after=" + past))},
            {"failures, remote-404",
             R"({"state":"enabled","consecutive_failures":1,"last_failure_reason":"remote-404"})",
             with_state_row(
                 repos(CheckLevel::Fail, "last-ok=- last-err=remote-404 retry-after=-"))},
            {"failures, user-disabled",
             R"({"state":"enabled","consecutive_failures":1,)"
             R"("last_failure_reason":"user-disabled"})",
             with_state_row(
                 repos(CheckLevel::Fail, "last-ok=- last-err=user-disabled retry-after=-"))},
            {"failures, other reason",
             R"({"state":"enabled","consecutive_failures":1,"last_failure_reason":"conflict"})",
             with_state_row(repos(CheckLevel::Warn, "last-ok=- last-err=conflict retry-after=-"))},
            {"unset never reports repositories",
             R"({"state":"unset","consecutive_failures":5,"next_retry_after_ts":")" + future +
                 "\"}",
             {warn("sync", kNotConfigured)}},
            {"failing never reports repositories",
             R"({"state":"failing","consecutive_failures":5,"next_retry_after_ts":")" + future +
                 "\"}",
             {fail("sync", "FAILING ((unknown)); re-run /psyche-sync-setup if persistent")}},
        });
}

// The retry time is compared with the time of the context's clock: pending
// until that time, not from it on.
TEST_F(DoctorSyncRepos, RetryTimeIsComparedWithTheContextsClock) {
    test::write_file(
        home_.root() / "settings.json",
        R"({"sync":{"state":"enabled","next_retry_after_ts":"2030-01-01T00:00:00Z"}})");
    // The 60 years from 1970 to 2030 include 15 leap days, so 21915 days of 86400 seconds give
    // this value. It must stay in step with the text in the settings above.
    constexpr std::int64_t kRetry = 1893456000;  // 2030-01-01T00:00:00Z
    const std::string detail = "last-ok=- last-err=- retry-after=2030-01-01T00:00:00Z";
    // No failures are recorded here, so the pending retry alone brings out the rows and their Fail
    // level.
    const Rows pending = {pass("sync", "enabled; remote=-"),
                          {"sync:agent:a-alpha", detail, CheckLevel::Fail},
                          {"sync:project:p-site", detail, CheckLevel::Fail}};
    const Rows clean = {pass("sync", "enabled; remote=-"),
                        pass("sync:branches", "all branches clean")};
    // The cases refer to the two row lists instead of copying them, so the lists must be declared
    // before the table and outlive it.
    const struct {
        std::int64_t now;
        const Rows& expected;
    } cases[] = {{kRetry - 1, pending}, {kRetry, clean}, {kRetry + 1, clean}};
    // One second either side of the limit is tried as well: 1893455999 is still pending, whereas
    // 1893456000 and 1893456001 are clean.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // A fresh copy for each case; just its clock is replaced, so home and settings stay the
        // same.
        Context context = home_.context();
        // The number is captured by value, so the clock holds its own fixed time and the result
        // does not depend on when the test runs.
        context.now = [now = c.now] { return system_clock::time_point(seconds(now)); };
        EXPECT_EQ(check_sync(context, false), c.expected);
    }
}

// With a problem recorded, the clean row would be false, and with no repository there is nothing
// to list, so neither kind of row appears.
TEST(DoctorSync, EnabledWithProblemsButNoRepositoriesGivesOnlyTheStateRow) {
    TempHome home;
    test::write_file(home.root() / "settings.json",
                     R"({"sync":{"state":"enabled","consecutive_failures":2}})");
    EXPECT_EQ(check_sync(home.context(), false), (Rows{pass("sync", "enabled; remote=-")}));
    // The recovered-aborts row does not depend on repositories, so it is still given after the
    // state row.
    test::write_file(
        home.root() / "settings.json",
        R"({"sync":{"state":"enabled","consecutive_failures":2,"recovered_aborts":1}})");
    const Rows rows = check_sync(home.context(), false);
    // Fatal, because the next line reads the second row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "sync:recovered-aborts");
}

TEST(DoctorSync, KindFollowsAgentsAnywhereInThePath) {
    // The kind is judged on the whole path: a project directory whose name
    // holds "agents" reports as an agent repository.
    TempHome home;
    // The parent directory is projects, yet the "agents" inside "my-agents" is enough to match.
    fs::create_directories(home.root() / "psyches" / "tracked" / "projects" / "my-agents" / ".git");
    test::write_file(home.root() / "settings.json",
                     R"({"sync":{"state":"enabled","consecutive_failures":1}})");
    // The kind and the name prefix change together: the row is sync:agent:a-my-agents, not
    // sync:project:p-my-agents. One failure without a special reason keeps it at Warn.
    EXPECT_EQ(check_sync(home.context(), false),
              (Rows{pass("sync", "enabled; remote=-"),
                    warn("sync:agent:a-my-agents", "last-ok=- last-err=- retry-after=-")}));
}

}  // namespace
}  // namespace zib
