// The doctor driver: the steps of its table in their order, the tally, and
// fix-mode repairs that later steps see.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/context.h"
#include "commands/doctor.h"
#include "home/layout.h"
#include "support/doctor_support.h"
#include "support/posix_fixtures.h"
#include "support/surface.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::touch;
using test::write_perch_record;

// Runs the doctor in this process on small temporary homes and checks the outcome it returns. A
// row's place in the list tells which step made it, so tests compare whole lists of names or
// search from a known index. One name, such as perch:alpha, can occur twice, once from the stale
// check and once from the offline check. Each test also passes its outcome to expect_tally, which
// recounts the rows. Fix mode changes the home during the run, so those tests look at the files as
// well as the rows.
std::vector<std::string> names_of(const DoctorOutcome& outcome) {
    std::vector<std::string> names;
    for (const DoctorCheck& check : outcome.checks) names.push_back(check.name);
    return names;
}

// Recounts the rows by their status text and compares the result with the three stored counts. A
// status outside the three words is reported at once and also breaks the final sum, because no
// counter takes it.
void expect_tally(const DoctorOutcome& outcome) {
    std::uint32_t pass = 0, warn = 0, fail = 0;
    for (const DoctorCheck& check : outcome.checks) {
        if (check.status == "pass")
            ++pass;
        else if (check.status == "warn")
            ++warn;
        else if (check.status == "fail")
            ++fail;
        else
            ADD_FAILURE() << "unexpected status: " << check.status;
    }
    EXPECT_EQ(outcome.pass_count, pass);
    EXPECT_EQ(outcome.warn_count, warn);
    EXPECT_EQ(outcome.fail_count, fail);
    // The first operand is widened to 64 bits, so the sum cannot wrap before it is compared with
    // the size.
    EXPECT_EQ(std::uint64_t{pass} + warn + fail, outcome.checks.size());
}

// Gives the first row with that name, or null when there is none. The pointer leads into
// outcome.checks, so it holds only while that outcome lives and its list is unchanged.
const DoctorCheck* find_row(const DoctorOutcome& outcome, const std::string& name) {
    for (const DoctorCheck& check : outcome.checks) {
        if (check.name == name) return &check;
    }
    return nullptr;
}

// Gives the first match, or the number of rows when the name is absent. Callers must test the
// result against size() before they index with it.
std::size_t index_of(const DoctorOutcome& outcome, const std::string& name) {
    for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
        if (outcome.checks[i].name == name) return i;
    }
    return outcome.checks.size();
}

// A fresh home whose zibery and status directory exist and are empty, with
// no registry, and no git on PATH so that steps 8 and 9 are fixed too.
class FreshHome : public ::testing::Test {
  protected:
    // Both calls are made for the directories they create; the paths they return are not needed
    // here.
    void SetUp() override {
        zibery_dir(home_.home());
        status_dir(home_.home());
    }
    TempHome home_;
    test::EmptyPath no_programs_;
    // With nullopt the variable is unset for the length of the test, so values from the
    // developer's own shell cannot turn the env vars row into a pass.
    ScopedEnv zib_{"ZIB", std::nullopt};
    ScopedEnv live_{"LIVE", std::nullopt};
};

TEST_F(FreshHome, RowsInTableOrder) {
    const DoctorOutcome outcome = doctor_result(home_.command_line_context(), false);
    // A row a step, named for it, but for the offline perches: that check
    // has no summary row.
    std::vector<std::string> expected = test::snapshot_doctor_steps();
    std::erase(expected, "offline perches");
    EXPECT_EQ(names_of(outcome), expected) << test::kUpdateSurface;
    for (const DoctorCheck& check : outcome.checks) {
        SCOPED_TRACE(check.name);
        if (check.name == "qrv layout") {
            // Not there yet, and no fault: zib makes them when it needs them.
            EXPECT_EQ(check.status, "pass");
            EXPECT_TRUE(
                check.detail.starts_with("not made yet: psyches/tracked, pulses, logs_latest"))
                << check.detail;
        } else if (check.name == "env vars" || check.name == "sync") {
            EXPECT_EQ(check.status, "warn");
        } else if (check.name == "tracked") {
            EXPECT_EQ(check.status, "fail");
            EXPECT_EQ(check.detail,
                      "git missing -- tracked-dir not versioned (commune/signoff still "
                      "functional)");
        } else {
            EXPECT_EQ(check.status, "pass");
        }
    }
    EXPECT_EQ(outcome.pass_count, 10u);
    EXPECT_EQ(outcome.warn_count, 2u);
    EXPECT_EQ(outcome.fail_count, 1u);  // only git missing
    expect_tally(outcome);
}

TEST_F(FreshHome, LayoutAndEnvironmentCanPass) {
    test::make_home_layout(home_.root());
    ScopedEnv zib("ZIB", "alpha");
    ScopedEnv live("LIVE", "1");
    const DoctorOutcome outcome = doctor_result(home_.command_line_context(), false);
    EXPECT_EQ(outcome.checks.at(0).status, "pass");
    EXPECT_EQ(outcome.checks.at(1).status, "pass");
    EXPECT_EQ(outcome.checks.at(2).status, "pass");
    EXPECT_EQ(outcome.fail_count, 1u);  // only git missing
    expect_tally(outcome);
}

TEST(DoctorDriver, MissingHomeIsCreatedAndStillReportsRows) {
    TempDir parent;
    // Neither "not" nor "yet" exists, so the run has to create the parent directory as well as the
    // home.
    ScopedEnv home("QRV_HOME", (parent.path() / "not" / "yet").string());
    const DoctorOutcome outcome = doctor_result(zib::cli::command_line_context(), false);
    EXPECT_FALSE(outcome.checks.empty());
    EXPECT_EQ(outcome.checks.front().name, "qrv layout");
    // The row names zibery as not made, yet the directory exists after the run: the detail tells
    // what the run found, not what it left behind.
    EXPECT_TRUE(outcome.checks.front().detail.starts_with(
        "not made yet: zibery, psyches/tracked, pulses, status, logs_latest"))
        << outcome.checks.front().detail;
    EXPECT_EQ(outcome.checks.front().status, "pass");
    EXPECT_EQ(outcome.checks.back().name, "orphan workers");
    EXPECT_TRUE(fs::is_directory(parent.path() / "not" / "yet" / "zibery"));
    expect_tally(outcome);
}

// A populated home: every list check reports findings.
TEST(DoctorDriver, PopulatedHomeTalliesEveryRowInStepOrder) {
    TempHome home;
    test::EmptyPath no_programs;
    const std::string dead = std::to_string(test::reaped_pid());
    const fs::path z = zibery_dir(home.home());
    write_perch_record(z / "alpha", "listener", dead);  // stale: ready marker, dead pid
    touch(z / "alpha" / "ready");
    fs::create_directories(z / "alpha-w2");  // orphan dir and orphan worker
    test::set_age(z / "alpha-w2", test::kOld);
    // An orphan psyche; as a working perch it is not reported offline.
    write_perch_record(z / "gone" / "nested" / "gone-psyche", "working", dead);
    test::write_file(psyche_wrapper_pid_path(home.home(), "ghost"), dead + "\n");
    test::write_file(home.root() / "settings.json", R"({"sync":{"state":"failing"}})");

    const DoctorOutcome outcome = doctor_result(home.command_line_context(), false);
    expect_tally(outcome);
    // The steps in the snapshot's order, each with the rows of what it found
    // here, or its own summary row.
    const std::map<std::string, std::vector<std::string>> found = {
        {"stale perches", {"perch:alpha"}},
        {"orphan dirs", {"perch:alpha-w2"}},
        {"pid files", {"pid:.psyche-wrapper-ghost.pid"}},
        {"offline perches", {"perch:alpha"}},
        {"orphan psyches", {"perch:gone-psyche"}},
    };
    std::vector<std::string> expected;
    for (const std::string& step : test::snapshot_doctor_steps()) {
        const auto it = found.find(step);
        if (it == found.end()) {
            expected.push_back(step);
        } else {
            expected.insert(expected.end(), it->second.begin(), it->second.end());
        }
    }
    EXPECT_EQ(names_of(outcome), expected) << test::kUpdateSurface;
    const std::size_t sync = index_of(outcome, "sync");
    ASSERT_LT(sync + 1, outcome.checks.size());
    EXPECT_EQ(outcome.checks.at(sync).status, "fail");
    EXPECT_EQ(outcome.checks.at(sync + 1).detail, "OFFLINE self perch (persists per D-05)");
    EXPECT_EQ(outcome.checks.back().status, "warn");
    // Without fix nothing was repaired.
    EXPECT_TRUE(fs::exists(z / "alpha" / "ready"));
    EXPECT_TRUE(fs::exists(z / "alpha-w2"));
}

// A perch marked ready whose pid is text: the online test counts it alive,
// the stale test finds no live number. Only in fix mode does step 3 remove
// the marker, and only then does step 10 see the perch offline.
TEST(DoctorDriver, FixModeRepairsAreSeenByLaterSteps) {
    for (const bool fix : {false, true}) {
        SCOPED_TRACE(fix ? "fix" : "no fix");
        TempHome home;
        const fs::path z = zibery_dir(home.home());
        // The inner quotes are part of the argument, so that the pid is given as a quoted text,
        // where other tests pass bare digits.
        write_perch_record(z / "alpha", "listener", "\"not-a-number\"");
        touch(z / "alpha" / "ready");
        fs::create_directories(z / "beta-w1");  // a worker directory without a record
        test::set_age(z / "beta-w1", test::kOld);

        const DoctorOutcome outcome = doctor_result(home.command_line_context(), fix);
        expect_tally(outcome);
        const std::size_t stale = index_of(outcome, "perch:alpha");
        // An absent row gives an index equal to the size, so the test must stop here before the
        // index is used.
        ASSERT_LT(stale, outcome.checks.size());
        EXPECT_EQ(outcome.checks[stale].detail,
                  fix ? "stale -- removed ready file" : "stale (pid + parent_pid dead)");
        // The marker must survive a plain run and be gone after a fix: exists is true for fix ==
        // false and false for fix == true.
        EXPECT_EQ(fs::exists(z / "alpha" / "ready"), !fix);

        // Step 10: offline only once the marker is gone.
        std::size_t offline = outcome.checks.size();
        // Both rows would be called perch:alpha, so the search starts one past the stale row. If
        // nothing follows, offline keeps the size as its mark for "not found".
        for (std::size_t i = stale + 1; i < outcome.checks.size(); ++i) {
            if (outcome.checks[i].name == "perch:alpha") offline = i;
        }
        if (fix) {
            ASSERT_LT(offline, outcome.checks.size());
            EXPECT_EQ(outcome.checks[offline].detail, "OFFLINE self perch (persists per D-05)");
            // Standing after the sync row shows that this row comes from the offline check and is
            // not a second finding of the stale check.
            EXPECT_GT(offline, index_of(outcome, "sync"));
        } else {
            EXPECT_EQ(offline, outcome.checks.size());
        }

        // Step 4 deletes the record-less worker directory in fix mode, so
        // step 13 no longer counts it.
        const DoctorCheck* workers = find_row(outcome, "orphan workers");
        // The assert guards the dereference below, as find_row gives null for a missing row.
        ASSERT_NE(workers, nullptr);
        EXPECT_EQ(workers->detail,
                  fix ? "no orphan worker perches detected"
                      : "1 orphan worker perches detected (cleaned at next $LIVE start or "
                        "signoff)");
    }
}

TEST(DoctorDriver, DeadPidPerchIsStaleThenOfflineInFixMode) {
    TempHome home;
    const fs::path z = zibery_dir(home.home());
    write_perch_record(z / "alpha", "listener", std::to_string(test::reaped_pid()));
    touch(z / "alpha" / "ready");
    const DoctorOutcome outcome = doctor_result(home.command_line_context(), true);
    expect_tally(outcome);
    // Keeps both alpha rows in list order. The pointers stay good because outcome is const and
    // outlives them. Unlike the text pid above, a dead number is reported offline even without a
    // fix, so here the point is that removing the marker does not suppress the second row.
    std::vector<const DoctorCheck*> rows;
    for (const DoctorCheck& check : outcome.checks) {
        if (check.name == "perch:alpha") rows.push_back(&check);
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->detail, "stale -- removed ready file");
    EXPECT_EQ(rows[0]->status, "warn");
    EXPECT_EQ(rows[1]->detail, "OFFLINE self perch (persists per D-05)");
    EXPECT_EQ(rows[1]->status, "warn");
    EXPECT_FALSE(fs::exists(z / "alpha" / "ready"));
}

}  // namespace
}  // namespace zib
