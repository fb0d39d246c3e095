// Doctor checks that need no live process of their own: rows, layout,
// environment, spool capacity and the perch consistency checks, each over a
// small fixture home.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "commands/doctor.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"
#include "home/spool.h"
#include "support/doctor_support.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pass;
using test::Rows;
using test::TempHome;
using test::touch;
using test::warn;
using test::write_perch_record;

// ---- rows ------------------------------------------------------------------

TEST(DoctorRows, StatusWordsAreLowerCase) {
    // The words are part of the doctor's output: the unusable-zibery test below compares the
    // status of a check with "warn" and "fail" as plain strings, so a change of case or spelling
    // here breaks such comparisons too.
    EXPECT_EQ(status_word(CheckLevel::Pass), "pass");
    EXPECT_EQ(status_word(CheckLevel::Warn), "warn");
    EXPECT_EQ(status_word(CheckLevel::Fail), "fail");
    // Checked at compile time, so a wider underlying type for the enum stops the build instead of
    // failing a test run.
    static_assert(sizeof(CheckLevel) == 1);
}

TEST(DoctorRows, NoticeIsOnePlainLineWhenStandardErrorIsNoTerminal) {
    // Captured standard error is a file: no colour, whatever NO_COLOR says;
    // control characters in the text are shown, never sent.
    test::ScopedEnv no_color("NO_COLOR", std::nullopt);
    // NO_COLOR is unset first, so the missing colour can come only from the captured stream being
    // no terminal. The capture has to start before the notice is printed, or the text would reach
    // the real standard error.
    testing::internal::CaptureStderr();
    // The escape byte 0x1b comes out as the four characters \x1b and the bell as \x07, while the
    // cross and the dash pass through as their UTF-8 bytes. Escaping by "not ASCII" would
    // therefore be wrong: control characters alone are rewritten. The newline at the end is added
    // by the call.
    zib::cli::print_notice("\u2716 CLEANED:x\x1b]0;t\x07 (orphan top-level \u2014 dir removed)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\xe2\x9c\x96 CLEANED:x\\x1b]0;t\\x07 (orphan top-level \xe2\x80\x94 dir removed)\n");
}

// ---- layout and environment ------------------------------------------------

const std::string kNotYetHint =
    " (zib makes them when it first needs them; zib doctor --fix makes them now)";

// A directory that is not there yet is no fault: the row passes and names
// it, in the layout's order.
TEST(DoctorLayout, ReportsDirectoriesNotMadeYetInOrder) {
    // The fresh home holds none of the five directories, so the row must list all of them, and the
    // nested one goes by its path, psyches/tracked.
    TempHome home;
    EXPECT_EQ(
        test::one_row(check_layout(home.context(), false)),
        pass("qrv layout",
             "not made yet: zibery, psyches/tracked, pulses, status, logs_latest" + kNotYetHint));
    // The later doctor steps create these three.
    zibery_dir(home.home());
    tracked_dir(home.home());
    status_dir(home.home());
    // The two names left keep their order. That pulses and logs_latest are still missing also
    // shows that the first call, made with fix off, created nothing.
    EXPECT_EQ(test::one_row(check_layout(home.context(), false)),
              pass("qrv layout", "not made yet: pulses, logs_latest" + kNotYetHint));
}

// Only a directory counts as present: a file in the place of one is named,
// and the row fails.
TEST(DoctorLayout, AFileInThePlaceOfADirectoryFails) {
    // The other four directories are made, so the row has one thing to name and the failure can
    // come only from the file.
    TempHome home;
    for (const char* dir : {"zibery", "psyches/tracked", "status", "logs_latest"}) {
        fs::create_directories(home.root() / dir);
    }
    touch(home.root() / "pulses");  // a plain file
    EXPECT_EQ(
        test::one_row(check_layout(home.context(), false)),
        test::fail("qrv layout",
                   "pulses is not a directory: zib writes nothing through it; move it aside"));
}

// The parent psyches exists, yet the row still names psyches/tracked: the check looks at the full
// path, and a present parent does not stand in for the child.
TEST(DoctorLayout, PsychesWithoutTrackedIsMissing) {
    TempHome home;
    for (const char* dir : {"zibery", "psyches", "pulses", "status", "logs_latest"}) {
        fs::create_directories(home.root() / dir);
    }
    EXPECT_EQ(test::one_row(check_layout(home.context(), false)),
              pass("qrv layout", "not made yet: psyches/tracked" + kNotYetHint));
}

// Fix mode makes what is missing, and the row names what it made.
TEST(DoctorLayout, FixMakesTheMissingDirectories) {
    // Start with a half-made home: status is complete, while psyches is just the parent of a
    // needed directory. Four names are therefore expected in the row, with psyches/tracked among
    // them and status left out.
    TempHome home;
    fs::create_directories(home.root() / "psyches");
    fs::create_directories(home.root() / "status");
    EXPECT_EQ(test::one_row(check_layout(home.context(), true)),
              pass("qrv layout",
                   "made zibery, psyches/tracked, pulses, logs_latest; all "
                   "subdirectories present at " +
                       home.root().string()));
    for (const char* dir : {"zibery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
        EXPECT_TRUE(fs::is_directory(home.root() / dir)) << dir;
    }
    // A second fix run finds nothing to make, so the "made ..." part disappears and the plain
    // success text remains. Fix mode can be repeated without changing the result.
    EXPECT_EQ(test::one_row(check_layout(home.context(), true)),
              pass("qrv layout", "all subdirectories present at " + home.root().string()));
}

TEST(DoctorEnvVars, PresenceOfZibAndLive) {
    const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
    // An empty optional leaves the variable unset, while an empty string sets it to nothing. The
    // second row of the table passes with two empty strings, so presence counts and the value does
    // not.
    struct Case {
        std::optional<std::string> zib;
        std::optional<std::string> live;
        CheckRow expected;
    };
    const Case cases[] = {
        {"1", "1", pass("env vars", "$ZIB and $LIVE both set")},
        {"", "", pass("env vars", "$ZIB and $LIVE both set")},
        {"", std::nullopt, warn("env vars", "missing: $LIVE" + hint)},
        {std::nullopt, "x", warn("env vars", "missing: $ZIB" + hint)},
        {std::nullopt, std::nullopt, warn("env vars", "missing: $ZIB, $LIVE" + hint)},
    };
    for (const Case& c : cases) {
        // Both variables are put in place before the context is built in the call below, so the
        // outcome is the same whether the check reads them through the context or from the
        // environment. They are renewed for each case.
        test::ScopedEnv zib("ZIB", c.zib);
        test::ScopedEnv live("LIVE", c.live);
        EXPECT_EQ(test::one_row(check_env_vars(zib::cli::command_line_context(), false)),
                  c.expected)
            << c.zib.value_or("<unset>") << " / " << c.live.value_or("<unset>");
    }
}

// ---- rounding and grace ----------------------------------------------------

TEST(DoctorSpool, KilobytesRoundHalfToEven) {
    // Ties go to the even neighbour, so both directions are needed: 524800 is 512 * 1024 + 512 and
    // stays at 512, while 525824 is 513 * 1024 + 512 and goes up to 514. Always rounding halves up
    // would fail the first, always rounding them down the second. The last case needs a result
    // wider than 32 bits.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},
        {10, 0},
        {511, 0},
        {512, 0},  // 0.5 -> 0
        {513, 1},
        {1023, 1},
        {1024, 1},
        {1536, 2},  // 1.5 -> 2
        {2560, 2},  // 2.5 -> 2
        {600000, 586},
        {512000, 500},
        {524800, 512},  // 512.5 -> 512
        {525824, 514},  // 513.5 -> 514
        {std::int64_t{1} << 62, std::int64_t{1} << 52},
    };
    for (const auto& [bytes, kb] : cases) EXPECT_EQ(rounded_kilobytes(bytes), kb) << bytes;
}

TEST(DoctorHygiene, GraceCountsWholeSecondsAndNeverTheFuture) {
    // One reading of the clock serves as both the reference and the base of each file time, so the
    // ages are exact and the 60 second edge does not depend on how fast the test runs.
    const fs::file_time_type now = fs::file_time_type::clock::now();
    EXPECT_TRUE(within_orphan_grace(now, now));
    EXPECT_TRUE(within_orphan_grace(now - 59s, now));
    EXPECT_TRUE(within_orphan_grace(now - 59900ms, now));  // 59.9 s is 59 whole seconds
    EXPECT_FALSE(within_orphan_grace(now - 60s, now));
    EXPECT_FALSE(within_orphan_grace(now - 61s, now));
    // Cut to whole seconds, an age of minus one millisecond becomes 0 and would look like a
    // brand-new file. The sign has to be tested before the fraction is dropped.
    EXPECT_FALSE(within_orphan_grace(now + 1ms, now));
    EXPECT_FALSE(within_orphan_grace(now + 3600s, now));
}

// ---- path helpers ------------------------------------------------------------

TEST(DoctorPaths, NestedKinds) {
    // These paths are built and never created, so the three helpers have to decide from the path
    // components alone, without looking at the disk.
    const fs::path z = fs::path("home") / "zibery";
    // A directory is nested when its parent is named exactly "nested", in lower case. The psyche
    // and worker answers need that as well as the right ending of the name, and a worker ending
    // needs a digit: alpha-w2 qualifies, alpha-w does not. A directory that is itself called
    // nested, directly in the zibery, is not a nested perch.
    struct Case {
        fs::path dir;
        bool nested;
        bool psyche;
        bool worker;
    };
    const Case cases[] = {
        {z / "alpha", false, false, false},
        {z / "alpha-psyche", false, false, false},  // a flat psyche is not a nested one
        {z / "alpha-w2", false, false, false},
        {z / "alpha" / "nested" / "alpha-psyche", true, true, false},
        {z / "alpha" / "nested" / "alpha-w2", true, false, true},
        {z / "alpha" / "nested" / "alpha-w", true, false, false},
        {z / "alpha" / "nested" / "beta", true, false, false},
        {z / "alpha" / "Nested" / "alpha-w2", false, false, false},
        {z / "nested", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_nested_perch_dir(c.dir), c.nested) << c.dir;
        EXPECT_EQ(is_nested_psyche_dir(c.dir), c.psyche) << c.dir;
        EXPECT_EQ(is_nested_worker_dir(c.dir), c.worker) << c.dir;
    }
}

TEST(DoctorPaths, WrapperOwner) {
    const fs::path z = fs::path("home") / "zibery";
    // The last argument says whether the candidate is nested. For a flat one the owner is its own
    // name, less a "-psyche" ending if it has one.
    EXPECT_EQ(wrapper_owner_id(z / "alpha", "alpha", false), "alpha");
    EXPECT_EQ(wrapper_owner_id(z / "alpha-psyche", "alpha-psyche", false), "alpha");
    EXPECT_EQ(wrapper_owner_id(z / "H" / "nested" / "H-w1", "H-w1", true), "H");
    // A name that says nothing about its owner still gives H, so the host is taken from the path
    // component above "nested" and not cut out of the worker's name.
    EXPECT_EQ(wrapper_owner_id(z / "H" / "nested" / "junk", "junk", true), "H");
    // A psyche name wins over the host.
    EXPECT_EQ(wrapper_owner_id(z / "H" / "nested" / "X-psyche", "X-psyche", true), "X");
    // A nested candidate without a host component falls back to its own name.
    EXPECT_EQ(wrapper_owner_id(fs::path("nested") / "junk", "junk", true), "junk");
}

// ---- spool capacity ----------------------------------------------------------

// count messages of body_size characters each in the spool of a flat perch:
// the first through the spool itself, the rest in one transaction.
void fill_spool(const fs::path& zibery, const std::string& id, int count, std::size_t body_size) {
    // This call has to come first, because the raw INSERT below expects the messages table to
    // exist already. A failed ASSERT leaves this helper only and not the test that called it, so
    // the caller goes on to its own expectations.
    ASSERT_TRUE(
        spool_enqueue(resolve_perch(zibery, id), "me", std::string(body_size, '0')).is_ok());
    // The recursion yields 1 to count - 1, which with the message above makes count: for 101 it
    // adds 100. For a count of 1 it would still yield its starting row, so the last WHERE (1 > 1)
    // drops it. The hex of a zero blob is twice body_size long, all '0', and substr cuts it to the
    // same body as the first message.
    test::sql_exec(zibery / id / "spool.db",
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(count - 1) +
                       ") INSERT INTO messages (from_id, body, created_at) SELECT 'me', "
                       "substr(hex(zeroblob(" +
                       std::to_string(body_size) + ")), 1, " + std::to_string(body_size) +
                       "), 0 FROM n WHERE " + std::to_string(count) + " > 1");
}

TEST(DoctorSpool, NoPerchesPass) {
    // With no perch to scan the check still gives one passing row, not an empty list.
    TempHome home;
    EXPECT_EQ(check_spool_capacity(home.context(), false),
              (Rows{pass("spool capacity", "all spools within limits")}));
}

TEST(DoctorSpool, LimitsAreExclusive) {
    // A spool is reported above 100 messages or above 512000 bytes of bodies, and either limit is
    // enough. 100 * 5120 is exactly 512000 and meets both without a warning; 101 one-byte messages
    // warn on the count alone, and their 101 bytes show as 0KB; 3 * 200000 is 600000 bytes and
    // shows as 586KB.
    struct Case {
        int count;
        std::size_t body_size;
        std::optional<std::string> detail;  // none: within limits
    };
    const Case cases[] = {
        {100, 5120, std::nullopt},  // exactly 100 messages, exactly 512000
        {1, 512000, std::nullopt},
        {101, 1, "101 messages, 0KB -- consider draining"},
        {3, 200000, "3 messages, 586KB -- consider draining"},
        {1, 512001, "1 messages, 500KB -- consider draining"},
        {1, 524800, "1 messages, 512KB -- consider draining"},  // 512.5 -> 512
        {1, 525824, "1 messages, 514KB -- consider draining"},  // 513.5 -> 514
    };
    for (const Case& c : cases) {
        // Each case gets its own home, since messages left from the case before would add to both
        // the count and the size.
        TempHome home;
        write_perch_record(home.zibery() / "alpha", "listener");
        fill_spool(home.zibery(), "alpha", c.count, c.body_size);
        // The single summary row appears when no spool is over a limit. Once one is, its own row
        // replaces the summary instead of joining it.
        const Rows expected = c.detail ? Rows{warn("spool:alpha", *c.detail)}
                                       : Rows{pass("spool capacity", "all spools within limits")};
        EXPECT_EQ(check_spool_capacity(home.context(), false), expected)
            << c.count << " x " << c.body_size;
    }
}

TEST(DoctorSpool, ReportsEachFullSpoolAndEachUnusableOneInScanOrder) {
    TempHome home;
    write_perch_record(home.zibery() / "alpha", "listener");
    write_perch_record(home.zibery() / "beta", "listener");
    write_perch_record(home.zibery() / "gamma", "listener");
    fill_spool(home.zibery(), "alpha", 101, 1);
    fill_spool(home.zibery(), "gamma", 101, 1);
    // A perch whose spool is no database fails, in its place.
    test::write_file(home.zibery() / "beta" / "spool.db", std::string(4096, 'z'));
    // The expected order is taken from the scan itself, so the test holds whatever order the scan
    // gives. The broken spool must neither end the check early nor move its row to the end.
    Rows expected;
    for (const auto& entry : scan_perches(home.home())) {
        expected.push_back(
            entry.id == "beta"
                ? test::fail("spool:beta", "cannot read spool: file is not a database")
                : warn("spool:" + entry.id, "101 messages, 0KB -- consider draining"));
    }
    // Confirms that the scan lists all three perches, the one with the unreadable spool included,
    // so the comparison below covers both kinds of row.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(check_spool_capacity(home.context(), false), expected);
}

// ---- a zibery that cannot be listed ----------------------------------------

// A file where the zibery should be: the layout row names it, and every
// step that works in the zibery says it could not look instead of looking
// (or making anything); the file stays.
TEST(DoctorUnusableZibery, EveryStepThatNeedsItSaysWhyItCouldNotLook) {
    TempHome home;
    touch(home.zibery());
    const std::string why = "the zibery " + home.zibery().string() +
                            " is not a directory: zib writes nothing there; move it aside";
    // The same home serves both modes, looking first. The check at the end of the loop thus shows
    // after each of them that the file was not replaced by a directory.
    for (const bool fix : {false, true}) {
        SCOPED_TRACE(fix ? "fix" : "look");
        const DoctorOutcome outcome = doctor_result(home.context(), fix);
        // Names are collected in the order of the rows, so the comparison below proves both which
        // steps gave up and their sequence. A step that gave another detail would be missing from
        // the list.
        std::vector<std::string> could_not_look;
        for (const DoctorCheck& check : outcome.checks) {
            if (check.detail == "could not look: " + why) {
                EXPECT_EQ(check.status, "warn");
                could_not_look.push_back(check.name);
            }
        }
        EXPECT_EQ(could_not_look,
                  (std::vector<std::string>{
                      "stale perches", "orphan dirs", "registry", "spool capacity",
                      "offline perches", "duplicate perches", "orphan psyches", "orphan workers"}));
        // An assertion and not an expectation: calling front() on an empty vector is undefined, so
        // the test has to stop here if there are no rows.
        ASSERT_FALSE(outcome.checks.empty());
        EXPECT_EQ(outcome.checks.front().name, "qrv layout");
        EXPECT_EQ(outcome.checks.front().status, "fail");
        EXPECT_TRUE(outcome.checks.front().detail.find(
                        "zibery is not a directory: zib writes nothing through it") !=
                    std::string::npos)
            << outcome.checks.front().detail;
        EXPECT_TRUE(fs::is_regular_file(home.zibery()));
    }
}

// ---- offline perches ---------------------------------------------------------

TEST(DoctorOffline, StatesAndWorkers) {
    // Listener and live perches are both reported as self, a psyche under its own word, and the
    // other states give no row. A worker id suppresses the row even for a listener, flat or
    // nested.
    struct Case {
        const char* where;  // path below the zibery
        const char* state;
        bool ready;
        std::optional<std::string> detail;  // none: no row
    };
    const Case cases[] = {
        {"alpha", "listener", false, "OFFLINE self perch (persists per D-05)"},
        {"alpha", "live", false, "OFFLINE self perch (persists per D-05)"},
        {"alpha", "listener", true, "OFFLINE self perch (persists per D-05)"},  // dead pid
        {"H/nested/alpha", "psyche", false, "OFFLINE psyche perch (persists per D-05)"},
        {"alpha", "working", false, std::nullopt},
        {"alpha", "capsule", false, std::nullopt},
        {"alpha", "spine", false, std::nullopt},
        {"alpha", "touch", false, std::nullopt},
        {"alpha-w2", "listener", false, std::nullopt},           // worker id
        {"H/nested/alpha-w2", "listener", false, std::nullopt},  // nested worker
    };
    for (const Case& c : cases) {
        TempHome home;
        const fs::path dir = home.zibery() / c.where;
        write_perch_record(dir, c.state);
        // The ready file alone does not put a perch online: this case keeps the default record,
        // whose process is dead, and still expects the offline row.
        if (c.ready) touch(dir / "ready");
        // The row is named after the last path component, so H/nested/alpha is reported as
        // perch:alpha, without its host.
        const std::string id = dir.filename().string();
        const Rows expected = c.detail ? Rows{warn("perch:" + id, *c.detail)} : Rows{};
        EXPECT_EQ(check_offline_perches(home.context(), false), expected)
            << c.where << " " << c.state;
    }
}

TEST(DoctorOffline, OnlinePerchGivesNoRow) {
    TempHome home;
    write_perch_record(home.zibery() / "alpha", "listener", "\"text-pid\"");  // text form: alive
    // Here the ready file stands beside a record whose pid counts as alive. The online cases of
    // the later tests are set up with the same pair.
    touch(home.zibery() / "alpha" / "ready");
    EXPECT_EQ(check_offline_perches(home.context(), false), Rows{});
}

// ---- duplicate perches -------------------------------------------------------

const std::string kDuplicate = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

struct DuplicateHome {
    // The order of the members matters: flat and nested take their paths from home, and members
    // are initialised in the order they are declared, so home has to stay first.
    TempHome home;
    fs::path flat = home.zibery() / "alpha";
    fs::path nested = home.zibery() / "host" / "nested" / "alpha";
    DuplicateHome() {
        write_perch_record(home.zibery() / "host", "listener");
        write_perch_record(nested, "psyche");
        // Only the presence of info.json matters, not its content.
        test::write_file(flat / "info.json", "not json");
    }
    void make_flat_online() const {
        // Replaces the unreadable info.json from the constructor. Until this is called the flat
        // copy has no usable pid and is treated as dead, which the offline tests below rely on.
        write_perch_record(flat, "listener", "\"text-pid\"");
        touch(flat / "ready");
    }
};

TEST(DoctorDuplicates, NoDuplicatesPass) {
    TempHome home;
    write_perch_record(home.zibery() / "alpha", "listener");
    write_perch_record(home.zibery() / "host" / "nested" / "beta", "psyche");
    // The host gets an info.json too, so the bare beta directory is the one flat candidate left
    // out, although a nested beta exists.
    touch(home.zibery() / "host" / "info.json");
    fs::create_directories(home.zibery() / "beta");  // no info.json: not collected
    const Rows expected{pass("duplicate perches", "no flat+nested duplicates detected")};
    EXPECT_EQ(check_duplicate_perches(home.context(), false), expected);
    // Fix mode must give the same row and leave the flat beta directory alone, since it was never
    // taken for a duplicate.
    EXPECT_EQ(check_duplicate_perches(home.context(), true), expected);
    EXPECT_TRUE(fs::exists(home.zibery() / "beta"));
}

TEST(DoctorDuplicates, TwoNestedCopiesAreNoDuplicate) {
    // A duplicate needs a flat copy beside a nested one. The same id under two hosts does not
    // count, and the test runs in fix mode, where a wrong match could lead to a deletion.
    TempHome home;
    write_perch_record(home.zibery() / "h1" / "nested" / "alpha", "psyche");
    write_perch_record(home.zibery() / "h2" / "nested" / "alpha", "psyche");
    EXPECT_EQ(check_duplicate_perches(home.context(), true),
              (Rows{pass("duplicate perches", "no flat+nested duplicates detected")}));
}

TEST(DoctorDuplicates, OfflineFlatCopy) {
    // The steps build on each other: looking reports the copy and leaves it, fixing removes the
    // flat one and keeps the nested one, and the last run passes because the pair is gone.
    DuplicateHome d;
    EXPECT_EQ(
        check_duplicate_perches(d.home.context(), false),
        (Rows{warn("perch:alpha", kDuplicate + " (pid dead \u2014 pass --fix to auto-clean)")}));
    EXPECT_TRUE(fs::exists(d.flat));
    EXPECT_EQ(check_duplicate_perches(d.home.context(), true),
              (Rows{warn("perch:alpha", kDuplicate + " (auto-cleaned)")}));
    EXPECT_FALSE(fs::exists(d.flat));
    EXPECT_TRUE(fs::exists(d.nested / "info.json"));
    EXPECT_EQ(check_duplicate_perches(d.home.context(), true),
              (Rows{pass("duplicate perches", "no flat+nested duplicates detected")}));
}

// A flat copy whose spool holds unread mail keeps it, and the row says why.
TEST(DoctorDuplicates, OfflineFlatCopyWithUnreadMailIsKept) {
    DuplicateHome d;
    // The perch is filled in by hand because the id alpha names two directories here; setting dir
    // directly puts the message in the flat copy's spool.
    Perch flat;
    flat.zibery = d.home.zibery();
    flat.dir = d.flat;
    ASSERT_TRUE(spool_enqueue(flat, "sender", "not read yet").is_ok());
    EXPECT_EQ(check_duplicate_perches(d.home.context(), true),
              (Rows{warn("perch:alpha", kDuplicate +
                                            " (pid dead \u2014 kept flat copy: its spool holds 1 "
                                            "unread message(s))")}));
    // The count is read after the fix run, so it proves that the message itself survived and not
    // just the directory.
    EXPECT_EQ(spool_pending_count(flat).value(), 1);
    EXPECT_TRUE(fs::exists(d.nested / "info.json"));
}

TEST(DoctorDuplicates, OnlineFlatCopyIsNeverDeleted) {
    DuplicateHome d;
    d.make_flat_online();
    EXPECT_EQ(check_duplicate_perches(d.home.context(), false),
              (Rows{warn("perch:alpha",
                         kDuplicate + " (pid alive \u2014 manual cleanup pending death)")}));
    // In fix mode the row for a live copy is the bare text with no remark after it, unlike the row
    // from looking, so the two modes need separate expectations.
    EXPECT_EQ(check_duplicate_perches(d.home.context(), true),
              (Rows{warn("perch:alpha", kDuplicate)}));
    EXPECT_TRUE(fs::exists(d.flat / "info.json"));
}

TEST(DoctorDuplicates, FlatCopyHostingNestedPerchesIsRefused) {
    DuplicateHome d;
    // The child is an empty directory without a record, and that is enough to block the deletion.
    // The row from looking does not mention it: it is the same as for a plain offline copy, and
    // the refusal shows up in fix mode.
    fs::create_directories(d.flat / "nested" / "child");
    EXPECT_EQ(
        check_duplicate_perches(d.home.context(), false),
        (Rows{warn("perch:alpha", kDuplicate + " (pid dead \u2014 pass --fix to auto-clean)")}));
    EXPECT_EQ(check_duplicate_perches(d.home.context(), true),
              (Rows{warn("perch:alpha",
                         kDuplicate +
                             " (pid dead but flat path hosts non-empty nested/ \u2014 refused hard "
                             "delete to preserve children)")}));
    EXPECT_TRUE(fs::exists(d.flat / "nested" / "child"));
}

TEST(DoctorDuplicates, NestedHoldingOnlyFilesDoesNotProtect) {
    DuplicateHome d;
    // The counterpart of the test above: a file inside nested/ is not a child perch, so the whole
    // flat copy is removed, the stray file with it.
    touch(d.flat / "nested" / "stray.txt");
    EXPECT_EQ(check_duplicate_perches(d.home.context(), true),
              (Rows{warn("perch:alpha", kDuplicate + " (auto-cleaned)")}));
    EXPECT_FALSE(fs::exists(d.flat));
}

// ---- orphan psyches ----------------------------------------------------------

TEST(DoctorOrphanPsyches, Cases) {
    const Rows none{pass("orphan psyches", "all psyche perches have a present parent Self")};
    struct Case {
        // The parent is the directory that hosts the psyche, not the one its name suggests:
        // X-psyche under H is reported with missing parent H.
        const char* psyche;  // path below the zibery
        bool host_record;
        Rows expected;
    };
    const Case cases[] = {
        {"H/nested/H-psyche",
         false,
         {warn("perch:H-psyche", "orphan psyche H-psyche under missing parent H")}},
        {"H/nested/X-psyche",
         false,
         {warn("perch:X-psyche", "orphan psyche X-psyche under missing parent H")}},
        {"H/nested/H-psyche", true, none},
        {"H/nested/H-w1", false, none},  // not a psyche
        {"H-psyche", false, none},       // a flat psyche is never judged
    };
    for (const Case& c : cases) {
        TempHome home;
        write_perch_record(home.zibery() / c.psyche, "psyche");
        // H exists as a directory in each case, so a "missing" parent here means one without a
        // record. The first and third cases differ in that record alone, and it turns the warning
        // into a pass.
        fs::create_directories(home.zibery() / "H");
        if (c.host_record) write_perch_record(home.zibery() / "H", "listener");
        EXPECT_EQ(check_orphan_psyches(home.context(), false), c.expected) << c.psyche;
    }
}

// ---- orphan workers ----------------------------------------------------------

TEST(DoctorOrphanWorkers, CountsOfflineFlatAndNestedWorkers) {
    // The three counted are alpha-w1, beta-w2 and gamma-w3. A worker needs no record to count,
    // just a directory with a worker name that is not online, and the result is one row with the
    // total instead of a row for each.
    TempHome home;
    const fs::path z = home.zibery();
    fs::create_directories(z / "alpha-w1");  // flat, holding nothing at all
    write_perch_record(z / "beta" / "nested" / "beta-w2", "working");
    fs::create_directories(z / "gamma" / "nested" / "gamma-w3");  // no record
    // Not counted: online workers, non-worker names, files.
    write_perch_record(z / "beta" / "nested" / "beta-w4", "working", "\"text-pid\"");
    touch(z / "beta" / "nested" / "beta-w4" / "ready");
    write_perch_record(z / "delta-w5", "working", "\"text-pid\"");
    touch(z / "delta-w5" / "ready");
    fs::create_directories(z / "beta" / "nested" / "beta-psyche");
    fs::create_directories(z / "epsilon");
    touch(z / "beta" / "nested" / "zeta-w6");
    touch(z / "eta-w7");
    EXPECT_EQ(test::one_row(check_orphan_workers(home.context(), false)),
              warn("orphan workers",
                   "3 orphan worker perches detected (cleaned at next $LIVE start or signoff)"));
}

TEST(DoctorOrphanWorkers, NoneDetected) {
    TempHome home;
    EXPECT_EQ(test::one_row(check_orphan_workers(home.context(), false)),
              pass("orphan workers", "no orphan worker perches detected"));
    // An online worker gives the same passing row as the empty home above, so the row says that no
    // orphans were found, not that there are no workers.
    write_perch_record(home.zibery() / "alpha-w1", "working", "\"text-pid\"");
    touch(home.zibery() / "alpha-w1" / "ready");
    EXPECT_EQ(test::one_row(check_orphan_workers(home.context(), false)),
              pass("orphan workers", "no orphan worker perches detected"));
}

}  // namespace
}  // namespace zib
