// Doctor checks that judge live processes and sockets: stale perches, orphan
// directories, wrapper pid files and the registry, against fixture homes with
// the test's own pid as the live process and reaped children as dead ones.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/fs_util.h"
#include "cli/context.h"
#include "commands/doctor.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_walk.h"
#include "home/spool.h"
#include "support/doctor_support.h"
#include "support/posix_fixtures.h"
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

// Writes the wrapper pid file of `owner` in the home whose zibery holds the
// perch directory `dir`.
void write_wrapper_pid(const fs::path& dir, std::string_view owner, const std::string& content) {
    // Climbs from the perch to the directory named zibery, so one helper serves flat and nested
    // perches: from `<home>/zibery/H/nested/H-w1` it takes three steps up. has_relative_path()
    // ends the climb at the root, whose parent is the root itself; without it a path with no
    // zibery in it would loop for ever.
    fs::path zibery = dir;
    while (zibery.has_relative_path() && zibery.filename() != "zibery")
        zibery = zibery.parent_path();
    // The content is handed on as given, without a newline added, so cases can pass odd spellings
    // such as " +" before the pid.
    test::write_file(psyche_wrapper_pid_path(Home{zibery.parent_path()}, owner), content);
}

// ---- environment -------------------------------------------------------------

TEST(DoctorEnvVars, ValueThatIsNotUnicodeCountsAsUnset) {
    // Neither byte can occur in UTF-8. LIVE gets a readable value so that the row can name only
    // $ZIB: the two variables are judged separately, and one bad value does not drag the other
    // along.
    test::ScopedEnv zib("ZIB", std::string("\xff\xfe"));
    test::ScopedEnv live("LIVE", std::string("ok"));
    EXPECT_EQ(
        test::one_row(check_env_vars(zib::cli::command_line_context(), false)),
        warn("env vars", "missing: $ZIB (restart Claude Code to re-run the SessionStart hook)"));
}

// ---- layout ------------------------------------------------------------------

// A link or a file in the place of one of the home's directories, or on its
// way, fails the row in either mode and is named; fix mode makes the others
// and nothing through the link.
TEST(DoctorLayout, ALinkOrAFileInPlaceFailsAndNothingIsMadeThroughIt) {
    // Ends the message for a link and for a plain file alike; only the words between the entry and
    // this tail differ.
    const std::string tail = ": zib writes nothing through it; move it aside";
    struct Case {
        const char* entry;  // below the home
        bool link;          // a link to a directory outside, else a file
        // What fix mode makes: every directory the entry does not block.
        const char* made;
    };
    // Each `made` list is the full list "zibery, psyches/tracked, pulses, status, logs_latest"
    // less the one entry that is blocked. A blocked `psyches` takes out `psyches/tracked`, because
    // the way to it leads through the blocked name.
    const Case cases[] = {
        {"zibery", true, "psyches/tracked, pulses, status, logs_latest"},
        {"zibery", false, "psyches/tracked, pulses, status, logs_latest"},
        {"psyches", true, "zibery, pulses, status, logs_latest"},
        {"psyches", false, "zibery, pulses, status, logs_latest"},
        {"psyches/tracked", true, "zibery, pulses, status, logs_latest"},
        {"status", true, "zibery, psyches/tracked, pulses, logs_latest"},
        {"status", false, "zibery, psyches/tracked, pulses, logs_latest"},
        {"pulses", true, "zibery, psyches/tracked, status, logs_latest"},
        {"logs_latest", false, "zibery, psyches/tracked, pulses, status"},
    };
    // Every case gets a new home and a new outside directory in each mode, since a fix run makes
    // directories that would change what a second run finds.
    for (const Case& c : cases) {
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(std::string(c.entry) + (c.link ? " is a link" : " is a file") +
                         (fix ? ", fix" : ""));
            TempHome home;
            test::TempDir outside;
            const fs::path at = home.root() / c.entry;
            // Matters for `psyches/tracked`, whose parent must be a real directory before a link
            // can stand in its place. For the top-level entries the parent is the home itself.
            fs::create_directories(at.parent_path());
            if (c.link) {
                fs::create_directory_symlink(outside.path(), at);
            } else {
                touch(at);
            }
            const std::string blocked = std::string(c.entry) +
                                        (c.link ? " is a symbolic link" : " is not a directory") +
                                        tail;
            // Report mode names only the blocked entry and not the directories that are merely
            // absent. With a file at `status`, fix mode gives "made zibery, psyches/tracked,
            // pulses, logs_latest; status is not a directory: zib writes nothing through it; move
            // it aside". The row fails in both modes, as the fix cannot clear the blocked entry.
            EXPECT_EQ(test::one_row(check_layout(home.context(), fix)),
                      test::fail("qrv layout",
                                 fix ? "made " + std::string(c.made) + "; " + blocked : blocked));
            // Catches a directory made through the link: with `psyches` linked here, a careless
            // fix would leave a `tracked` directory outside the home.
            EXPECT_TRUE(fs::is_empty(outside.path()));
        }
    }
}

// ---- home privacy ----------------------------------------------------------------

mode_t mode_of(const fs::path& p) {
    // lstat reads the entry itself and does not follow a link. The mask drops the file type but
    // keeps set-user-id, set-group-id and sticky, so 02700 can be told from 0700. The check is an
    // EXPECT because ASSERT needs a function returning void; when lstat fails, the zeroed struct
    // yields mode 0.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A home that others can reach fails the row, which names every entry with
// its mode; fix mode takes the group and other bits away (and only those),
// and says so only once a fresh look finds it done.
TEST(DoctorPrivacy, WhatOthersCanReachIsNamedAndFixMakesItPrivate) {
    // The registry row is inserted only so that the registry file exists: fs::permissions throws
    // on a missing path. Its address and pid play no part in the expected rows.
    TempHome home;
    test::make_home_layout(home.root());
    test::insert_registry_row(home.zibery(), "alpha", "127.0.0.1:1", 1);
    const fs::path registry = home.zibery() / ".registry";
    const std::string h = home.root().string();
    // The modes are set after everything has been created, and each call replaces the whole mode.
    // 0701 on `psyches` covers the narrowest case, where a single execute bit for others is enough
    // to be reported.
    fs::permissions(home.root(), static_cast<fs::perms>(0755));
    fs::permissions(home.zibery(), static_cast<fs::perms>(02775));  // set-group-id stays
    fs::permissions(home.root() / "psyches", static_cast<fs::perms>(0701));
    fs::permissions(registry, static_cast<fs::perms>(0664));

    // The report runs first, while the modes are still open. It shows only the nine permission
    // bits, so zibery's 02775 appears as 0775. The entries come as the home, then zibery, psyches
    // and the registry.
    EXPECT_EQ(test::one_row(check_home_privacy(home.context(), false)),
              test::fail("home privacy", "others can reach: " + h + " (0755), " + h +
                                             "/zibery (0775), " + h + "/psyches (0701), " + h +
                                             "/zibery/.registry (0664); run zib doctor --fix"));
    EXPECT_EQ(mode_of(home.root()), 0755u);  // looked at only

    // The fix clears the bits of 077 and leaves the rest: 0755 becomes 0700, 02775 becomes 02700,
    // 0701 becomes 0700 and 0664 becomes 0600. The detail gives the mode before the change.
    EXPECT_EQ(test::one_row(check_home_privacy(home.context(), true)),
              pass("home privacy", "made private: " + h + " (was 0755), " + h +
                                       "/zibery (was 0775), " + h + "/psyches (was 0701), " + h +
                                       "/zibery/.registry (was 0664); only you can reach " + h +
                                       ", its directories and the registry"));
    EXPECT_EQ(mode_of(home.root()), 0700u);
    EXPECT_EQ(mode_of(home.zibery()), 02700u);
    EXPECT_EQ(mode_of(home.root() / "psyches"), 0700u);
    EXPECT_EQ(mode_of(registry), 0600u);
    // A second look without fix has nothing to name, so the row passes with the closing sentence
    // alone and no "made private" part.
    EXPECT_EQ(
        test::one_row(check_home_privacy(home.context(), false)),
        pass("home privacy", "only you can reach " + h + ", its directories and the registry"));
}

// A link in the place of a directory of the home, or of the registry, is the
// layout row's (or the registry row's) to name: this row neither looks
// through it nor changes what it leads to, in fix mode either.
TEST(DoctorPrivacy, NothingIsLookedAtOrChangedThroughALink) {
    // Three directories and one file. The registry sits inside zibery, so in its case the parent
    // is a real directory and only the last step is a link.
    for (const char* entry : {"zibery", "status", "psyches", "zibery/.registry"}) {
        SCOPED_TRACE(entry);
        TempHome home;
        test::make_home_layout(home.root());
        test::TempDir outside;
        const fs::path target = outside.path() / "open";
        // The target is of the kind the entry should be, a file for the registry and a directory
        // for the others, so that being a link is the only thing out of order.
        if (std::string(entry).ends_with(".registry")) {
            test::write_file(target, "");
        } else {
            fs::create_directory(target);
        }
        // Wide open on purpose: if the check followed the link, it would have to report this mode,
        // or change it in fix mode.
        fs::permissions(target, static_cast<fs::perms>(0777));
        const fs::path at = home.root() / entry;
        // The layout made above may already hold a real entry at this name, and a symlink cannot
        // be created over an existing one. remove_all accepts a name that is not there.
        fs::remove_all(at);
        fs::create_symlink(target, at);
        for (const bool fix : {false, true}) {
            EXPECT_EQ(test::one_row(check_home_privacy(home.context(), fix)),
                      pass("home privacy", "only you can reach " + home.root().string() +
                                               ", its directories and the registry"));
        }
        // Looked at after both modes have run, so it also covers the fix. mode_of is given the
        // target itself, not the link.
        EXPECT_EQ(mode_of(target), 0777u);
    }
}

// ---- stale perches -------------------------------------------------------------

enum class Verdict { Nothing, Active, Stale };

// One row of the decision table. A setup runs twice, with and without fix, each time in a new
// home, so it has to build all it needs from its arguments: the candidate directory, then the live
// pid, then the dead one.
struct StaleCase {
    const char* label;
    const char* where;  // candidate path below the zibery
    // Builds the candidate's contents; gets the candidate directory, a live
    // and a dead pid.
    std::function<void(const fs::path&, const std::string&, const std::string&)> setup;
    Verdict verdict;
};

// The rules the rows pin down: without a `ready` marker a perch is not counted at all. With one it
// is active if its pid, its parent pid or the wrapper that protects it is alive, and stale
// otherwise.
TEST(DoctorStale, DecisionTable) {
    const std::string dead = std::to_string(test::reaped_pid());
    const auto record = [](const fs::path& dir, const std::string& pid,
                           std::optional<std::string> parent_pid) {
        // The pid goes into the JSON as raw text, so the caller decides its type: `1234` makes a
        // number and `"1234"` in quotes a string. Without a parent pid the field is left out
        // altogether, not written as null.
        std::string text = R"({"zib_id":"x","pid":)" + pid;
        if (parent_pid) text += R"(,"parent_pid":)" + *parent_pid;
        test::write_file(dir / "info.json", text + "}");
    };
    // In the setups `l` is the live pid and `x` the dead one; a parameter that a case does not use
    // is left unnamed.
    const StaleCase cases[] = {
        {"no ready, pids dead", "alpha",
         [&](const fs::path& d, auto&, auto& x) { record(d, x, x); }, Verdict::Nothing},
        {"no ready, pid alive", "alpha",
         [&](const fs::path& d, auto& l, auto&) { record(d, l, std::nullopt); }, Verdict::Nothing},
        {"pid alive", "alpha",
         [&](const fs::path& d, auto& l, auto& x) {
             record(d, l, x);
             touch(d / "ready");
         },
         Verdict::Active},
        {"pid dead, parent alive", "alpha",
         [&](const fs::path& d, auto& l, auto& x) {
             // The arguments are swapped against the case before: dead pid, live parent. Either
             // one alive is enough.
             record(d, x, l);
             touch(d / "ready");
         },
         Verdict::Active},
        {"pid absent, parent alive", "alpha",
         [&](const fs::path& d, auto& l, auto&) {
             // Written by hand because `record` always writes a pid, and this case needs a record
             // without that field.
             test::write_file(d / "info.json", R"({"parent_pid":)" + l + "}");
             touch(d / "ready");
         },
         Verdict::Active},
        {"pids dead, own wrapper alive", "alpha",
         [&](const fs::path& d, auto& l, auto& x) {
             // Both recorded pids are dead, so only the wrapper file can make this perch active.
             record(d, x, x);
             touch(d / "ready");
             write_wrapper_pid(d, "alpha", l);
         },
         Verdict::Active},
        {"no record, psyche protected by its self's wrapper", "alpha-psyche",
         [&](const fs::path& d, auto& l, auto&) {
             // There is no info.json here, so no pid to judge. The name `alpha-psyche` leads to
             // the wrapper of `alpha`, and that alone keeps the perch active.
             touch(d / "ready");
             write_wrapper_pid(d, "alpha", l + "\n");
         },
         Verdict::Active},
        {"nested worker protected by its host's wrapper", "H/nested/H-w1",
         [&](const fs::path& d, auto& l, auto& x) {
             // A nested worker is covered by the wrapper of its host: `H-w1` below `H/nested`
             // looks to the pid file of `H`.
             record(d, x, std::nullopt);
             touch(d / "ready");
             write_wrapper_pid(d, "H", l);
         },
         Verdict::Active},
        {"pids dead, no wrapper", "alpha",
         [&](const fs::path& d, auto&, auto& x) {
             // The spool is added so that the check at the end of the loop can see that a fix
             // takes the marker and leaves the record beside the spool.
             record(d, x, x);
             touch(d / "ready");
             touch(d / "spool.db");
         },
         Verdict::Stale},
        {"ready without a record", "alpha",
         [&](const fs::path& d, auto&, auto&) { touch(d / "ready"); }, Verdict::Stale},
        {"pid in text form counts dead here", "alpha",
         [&](const fs::path& d, auto&, auto&) {
             // The quotes make the pid a JSON string. The stale test takes it for no live pid
             // whatever its digits say, so the perch is stale without a process being looked up.
             record(d, "\"1234\"", std::nullopt);
             touch(d / "ready");
         },
         Verdict::Stale},
        {"wrapper pid file dead", "alpha",
         [&](const fs::path& d, auto&, auto& x) {
             // A wrapper file by itself protects nothing; the pid in it has to be alive.
             touch(d / "ready");
             write_wrapper_pid(d, "alpha", x);
         },
         Verdict::Stale},
        {"nested psyche not protected by its host's wrapper", "H/nested/X-psyche",
         [&](const fs::path& d, auto& l, auto&) {
             // A psyche looks to the wrapper of its own self, here `X`, and not to that of its
             // host. `H` has a live wrapper and the perch is stale all the same, unlike the worker
             // `H-w1` above.
             touch(d / "ready");
             write_wrapper_pid(d, "H", l);
         },
         Verdict::Stale},
    };
    for (const StaleCase& c : cases) {
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (fix ? " (fix)" : ""));
            TempHome home;
            const fs::path dir = home.zibery() / c.where;
            fs::create_directories(dir);
            c.setup(dir, std::to_string(test::own_pid()), dead);
            // Noted before the check runs, so that cases which never had a marker expect none
            // afterwards in both modes.
            const bool had_ready = fs::exists(dir / "ready");
            const std::string name = dir.filename().string();
            Rows expected;
            // A single stale perch replaces the summary: its own row is then the whole result,
            // with no "0 active, 1 stale" line. The summary appears only when nothing is stale.
            switch (c.verdict) {
                case Verdict::Nothing:
                    expected = {pass("stale perches", "0 active, 0 stale")};
                    break;
                case Verdict::Active:
                    expected = {pass("stale perches", "1 active, 0 stale")};
                    break;
                case Verdict::Stale:
                    expected = {warn("perch:" + name, fix ? "stale -- removed ready file"
                                                          : "stale (pid + parent_pid dead)")};
                    break;
            }
            EXPECT_EQ(check_stale_perches(home.context(), fix), expected);
            // Only a stale perch in fix mode loses its marker, and the directory itself stays in
            // every case. Removing directories is the work of the orphan check.
            const bool removed = fix && c.verdict == Verdict::Stale;
            EXPECT_EQ(fs::exists(dir / "ready"), had_ready && !removed);
            EXPECT_TRUE(fs::exists(dir));
            if (fs::exists(dir / "spool.db")) {
                EXPECT_TRUE(fs::exists(dir / "info.json"));
            }
        }
    }
}

TEST(DoctorStale, CountsAcrossCandidates) {
    TempHome home;
    const std::string dead = std::to_string(test::reaped_pid());
    // `H` comes into being only as the parent of `nested/a3`. It has no `ready` marker, so the
    // count is three and not four.
    for (const char* name : {"a1", "a2", "H/nested/a3"}) {
        write_perch_record(home.zibery() / name, "listener", std::to_string(test::own_pid()));
        touch(home.zibery() / name / "ready");
    }
    EXPECT_EQ(check_stale_perches(home.context(), false),
              (Rows{pass("stale perches", "3 active, 0 stale")}));
    // With two stale perches added the three active ones drop out of the result, since stale rows
    // take the place of the summary.
    write_perch_record(home.zibery() / "s1", "listener", dead);
    touch(home.zibery() / "s1" / "ready");
    write_perch_record(home.zibery() / "H" / "nested" / "s2", "listener", dead);
    touch(home.zibery() / "H" / "nested" / "s2" / "ready");
    Rows expected;
    // The order in which a directory lists its entries is not fixed, so the expected rows are
    // taken from the same interleaved walk whose order the check is held to, and not written down.
    const auto candidates = walk_perch_positions(home.zibery(), WalkOrder::Interleaved);
    ASSERT_TRUE(candidates);
    for (const PerchPosition& candidate : *candidates) {
        const std::string& name = candidate.lossy_name;
        if (name[0] == 's')
            expected.push_back(warn("perch:" + name, "stale (pid + parent_pid dead)"));
    }
    // Guards the comparison below: it shows that the walk itself found both the flat and the
    // nested stale perch.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(check_stale_perches(home.context(), false), expected);
}

// ---- orphan directories --------------------------------------------------------

const Rows kNoOrphans{pass("orphan dirs", "no orphan perch directories detected")};
// Spared candidates still pass. The number covers both reasons, grace and wrapper, without telling
// them apart.
Rows spared_rows(int n) {
    return {pass("orphan dirs", "no orphan perch directories detected (" + std::to_string(n) +
                                    " candidate(s) within grace or wrapper-protected)")};
}

// The outcomes of the orphan check. Nothing: not a candidate, so not counted. Spared: a candidate
// held back by its age or a live wrapper. Flat: a top-level orphan, which the fix deletes. Nested:
// an orphan below a host, which the fix cleans but keeps.
enum class Orphan { Nothing, Spared, Flat, Nested };

TEST(DoctorOrphanDirs, DecisionTable) {
    struct Case {
        const char* label;
        const char* where;  // the candidate below the zibery
        // Runs before the age is set, because adding an entry to a directory renews its
        // modification time.
        std::function<void(const fs::path&)> setup;
        std::optional<std::chrono::milliseconds> age;  // none: left as made
        Orphan verdict;
    };
    const std::string live = std::to_string(test::own_pid());
    // Grace ends at 60 s. The "59 s" case is set to 58.5 s, which leaves 1.5 s for the check to
    // run before the limit; the 60 s case can only grow older. A time in the future earns no
    // grace. For the record, existence is enough: the first case has an empty info.json and is no
    // candidate.
    const Case cases[] = {
        {"perch with a record", "alpha", [](const fs::path& d) { touch(d / "info.json"); },
         test::kOld, Orphan::Nothing},
        {"top-level directory named nested", "nested", [](const fs::path&) {}, test::kOld,
         Orphan::Nothing},
        {"nested directory named nested", "H/nested/nested", [](const fs::path&) {}, test::kOld,
         Orphan::Nothing},
        {"flat host of a nested perch", "host",
         [](const fs::path& d) { write_perch_record(d / "nested" / "child", "psyche"); },
         test::kOld, Orphan::Nothing},
        {"flat, own wrapper alive", "alpha",
         [&](const fs::path& d) { write_wrapper_pid(d, "alpha", live); }, test::kOld,
         Orphan::Spared},
        {"nested worker, host's wrapper alive", "H/nested/H-w1",
         [&](const fs::path& d) { write_wrapper_pid(d, "H", " +" + live + "\n"); }, test::kOld,
         Orphan::Spared},
        {"nested psyche, its self's wrapper alive", "H/nested/X-psyche",
         [&](const fs::path& d) { write_wrapper_pid(d, "X", live); }, test::kOld, Orphan::Spared},
        {"just made", "alpha", [](const fs::path&) {}, std::nullopt, Orphan::Spared},
        {"59 s old", "alpha", [](const fs::path&) {}, 59s - 500ms, Orphan::Spared},
        {"60 s old", "alpha", [](const fs::path&) {}, 60s, Orphan::Flat},
        {"modified in the future", "alpha", [](const fs::path&) {}, -3600s, Orphan::Flat},
        {"old flat", "alpha", [](const fs::path& d) { touch(d / "spool.db"); }, test::kOld,
         Orphan::Flat},
        {"flat whose nested holds only files", "alpha",
         [](const fs::path& d) { touch(d / "nested" / "file"); }, test::kOld, Orphan::Flat},
        {"old nested, host's wrapper dead", "H/nested/H-w1",
         [&](const fs::path& d) { write_wrapper_pid(d, "H", std::to_string(test::reaped_pid())); },
         test::kOld, Orphan::Nested},
        {"nested psyche, only the host's wrapper alive", "H/nested/X-psyche",
         [&](const fs::path& d) { write_wrapper_pid(d, "H", live); }, test::kOld, Orphan::Nested},
        {"nested 60 s old", "H/nested/junk", [](const fs::path&) {}, 60s, Orphan::Nested},
    };
    for (const Case& c : cases) {
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (fix ? " (fix)" : ""));
            TempHome home;
            const fs::path dir = home.zibery() / c.where;
            fs::create_directories(dir);
            // A nested candidate's host is a perch, never an orphan itself.
            if (dir.parent_path().filename() == "nested")
                touch(dir.parent_path().parent_path() / "info.json");
            c.setup(dir);
            // Gives the fix a marker to remove, and shows that `ready` does not keep a directory
            // without a record from being an orphan.
            touch(dir / "ready");
            // Has to be the last change to the directory. Creating `ready` or anything else in it
            // afterwards would make it look new, and every old case would turn out spared.
            if (c.age) test::set_age(dir, *c.age);
            const std::string name = dir.filename().string();
            Rows expected;
            std::string notice;
            // Both kinds of orphan warn in either mode. A notice on standard error is expected
            // only when the fix has acted, so a report run and the spared cases must stay silent
            // there.
            switch (c.verdict) {
                case Orphan::Nothing:
                    expected = kNoOrphans;
                    break;
                case Orphan::Spared:
                    expected = spared_rows(1);
                    break;
                case Orphan::Flat:
                    expected = {
                        warn("perch:" + name, fix ? "cleaned (top-level orphan removed)"
                                                  : "orphan top-level dir (pass --fix to GC)")};
                    if (fix) notice = "CLEANED:" + name + " (orphan top-level \u2014 dir removed)";
                    break;
                case Orphan::Nested:
                    expected = {
                        warn("perch:" + name,
                             fix ? "soft-cleaned (nested \u2014 preserved info.json/spool.db)"
                                 : "orphan nested perch (pass --fix to GC)")};
                    if (fix)
                        notice = "SOFT-CLEANED:" + name + " (nested orphan \u2014 data preserved)";
                    break;
            }
            // The capture is closed before any comparison, so failure messages are not swallowed
            // by it, and googletest does not allow a second capture while one is open.
            testing::internal::CaptureStderr();
            const Rows rows = check_orphan_dirs(home.command_line_context(), fix);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(rows, expected);
            // Standard error is captured, no terminal: the notice is plain.
            EXPECT_EQ(err, notice.empty() ? "" : "\u2716 " + notice + "\n");
            // The two fixes differ in what is left: a flat orphan goes with its directory, while a
            // nested one keeps its directory and loses `ready`.
            const bool deleted = fix && c.verdict == Orphan::Flat;
            const bool cleaned = fix && c.verdict == Orphan::Nested;
            EXPECT_EQ(fs::exists(dir), !deleted);
            if (!deleted) {
                EXPECT_EQ(fs::exists(dir / "ready"), !cleaned);
            }
        }
    }
}

// With no candidates the orphan row has no "candidate(s)" part, as that part appears only when at
// least one was spared.
TEST(DoctorOrphanDirs, EmptyZibery) {
    TempHome home;
    EXPECT_EQ(check_orphan_dirs(home.command_line_context(), false), kNoOrphans);
    EXPECT_EQ(check_stale_perches(home.context(), false),
              (Rows{pass("stale perches", "0 active, 0 stale")}));
}

TEST(DoctorOrphanDirs, SoftCleanKeepsRecordlessDataAndCountsSpared) {
    TempHome home;
    const fs::path dir = home.zibery() / "H" / "nested" / "H-w1";
    // The host gets a record so that it is no candidate itself and does not enter the counts
    // below.
    write_perch_record(home.zibery() / "H", "listener");
    for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "spool.db", "notes",
                          "inbox/a.msg", "inbox/b.txt"}) {
        touch(dir / f);
    }
    test::set_age(dir, test::kOld);
    // Spared, yet absent from the rows of the fix run: once an orphan is reported, the spared ones
    // are not mentioned.
    fs::create_directories(home.zibery() / "fresh");  // within grace
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        check_orphan_dirs(home.command_line_context(), true),
        (Rows{warn("perch:H-w1", "soft-cleaned (nested \u2014 preserved info.json/spool.db)")}));
    // The text is dropped, as the table above covers it, but the call is needed to end the
    // capture.
    testing::internal::GetCapturedStderr();
    // What goes is the four markers and the `.msg` file in the inbox. What stays is the spool, the
    // unknown file `notes` and the inbox file with another ending, so the clean-up works by name
    // and does not empty directories.
    for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    for (const char* kept : {"spool.db", "notes", "inbox/b.txt"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    // The clean-up itself modified the directory: it is within grace again.
    EXPECT_EQ(check_orphan_dirs(home.command_line_context(), false), spared_rows(2));
    // Of the two spared candidates, `H-w1` and `fresh`, only `fresh` is left, which brings the
    // count to one.
    fs::remove_all(dir);
    EXPECT_EQ(check_orphan_dirs(home.command_line_context(), false), spared_rows(1));
}

// A flat orphan whose spool holds a message nobody has read is no garbage:
// the fix keeps it with its spool (markers and inbox files go) and says why.
TEST(DoctorOrphanDirs, FixKeepsAFlatOrphanWithUnreadMail) {
    // Builds a Perch by hand with only the two paths, since these directories have no record to
    // load one from.
    const auto perch_at = [](const fs::path& zibery, const fs::path& dir) {
        Perch perch;
        perch.zibery = zibery;
        perch.dir = dir;
        return perch;
    };
    // Has the signature of a setup, so the first case uses it directly. An ASSERT that fails in
    // here leaves only this lambda, not the test.
    const auto queue = [&](const fs::path& zibery, const fs::path& dir) {
        ASSERT_TRUE(spool_enqueue(perch_at(zibery, dir), "sender", "not read yet").is_ok());
    };
    struct Case {
        const char* label;
        std::function<void(const fs::path& zibery, const fs::path& dir)> setup;
        std::optional<std::string> kept_because;  // none: removed as any orphan
        std::optional<std::int64_t> pending;      // after the fix, when the spool is readable
    };
    const Case cases[] = {
        {"an unread message", queue, "its spool holds 1 unread message(s)", 1},
        {"a spool that cannot be read",
         [](const fs::path&, const fs::path& d) {
             // A page of plain letters lacks the SQLite file header, so it cannot be read as a
             // database. An empty file would not do, because SQLite takes that for an empty
             // database.
             test::write_file(d / "spool.db", std::string(4096, 'z'));
         },
         "its spool could not be read", std::nullopt},
        {"every message read",
         [&](const fs::path& z, const fs::path& d) {
             // The message stays in the table but is marked as delivered. It is unread mail, not
             // the mere presence of rows, that keeps an orphan.
             queue(z, d);
             test::sql_exec(d / "spool.db", "UPDATE messages SET delivered = 1");
         },
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const fs::path dir = home.zibery() / "alpha";
        fs::create_directories(dir);
        c.setup(home.zibery(), dir);
        for (const char* marker : {"ready", "inbox/1.msg"}) touch(dir / marker);
        // Set after the spool and the markers are written, since those writes renew the
        // directory's time and would put it within grace.
        test::set_age(dir, test::kOld);

        testing::internal::CaptureStderr();
        const Rows rows = check_orphan_dirs(home.command_line_context(), true);
        const std::string err = testing::internal::GetCapturedStderr();
        // No reason to keep it means the whole directory goes, spool included. The `continue` also
        // keeps the code below from reading an empty optional.
        if (!c.kept_because) {
            EXPECT_EQ(rows, (Rows{warn("perch:alpha", "cleaned (top-level orphan removed)")}));
            EXPECT_FALSE(fs::exists(dir));
            continue;
        }
        EXPECT_EQ(rows,
                  (Rows{warn("perch:alpha", "orphan top-level dir -- kept: " + *c.kept_because)}));
        // A kept orphan gets no CLEANED notice; the reason is given in the row alone.
        EXPECT_EQ(err, "");
        EXPECT_TRUE(fs::is_regular_file(dir / "spool.db"));
        if (c.pending) {
            EXPECT_EQ(spool_pending_count(perch_at(home.zibery(), dir)).value(), *c.pending);
        }
        // Keeping the mail does not keep the perch looking alive: the marker and the inbox file go
        // even when the spool is kept or could not be read.
        EXPECT_FALSE(fs::exists(dir / "ready"));
        EXPECT_FALSE(fs::exists(dir / "inbox" / "1.msg"));
    }
}

// A removal that ended between moving a perch directory into the removal
// bin and deleting it left it there: the fix deletes it as a removal would,
// unless a spool in it holds mail; one that changed lately may be in the
// hands of a removal at work, and is left alone.
TEST(DoctorOrphanDirs, FixFinishesARemovalLeftInTheBin) {
    struct Case {
        const char* label;
        bool with_mail;
        std::chrono::milliseconds age;
        // A null here stands for the plain "no orphan" row, and a null in `fixed` also means that
        // the directory must still exist after the fix.
        const char* report;  // without --fix; nullptr: no row
        const char* fixed;   // with --fix
    };
    const Case cases[] = {
        {"empty", false, test::kOld, "unfinished removal (pass --fix to finish)",
         "unfinished removal -- finished"},
        {"holding mail", true, test::kOld, "unfinished removal (pass --fix to finish)",
         "unfinished removal -- kept: its spool holds 1 unread message(s)"},
        {"just moved", false, 0ms, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        // An entry of the bin is reported under `.removing/` and its own name, so the row reads
        // `perch:.removing/0123abcd`.
        const fs::path moved = home.zibery() / ".removing" / "0123abcd";
        fs::create_directories(home.zibery());
        Perch perch;
        perch.zibery = home.zibery();
        perch.dir = moved;
        if (c.with_mail) {
            ASSERT_TRUE(spool_enqueue(perch, "sender", "not read yet").is_ok());
        } else {
            // Called for its effect as well: nothing else here makes `moved` in the cases without
            // mail, and the directory has to exist before its age can be set. It leaves a spool
            // with no messages.
            ASSERT_TRUE(spool_pending_count(perch).is_ok());
        }
        test::set_age(moved, c.age);
        // A bin entry that changed lately gives the plain row and not the one with a candidate
        // count: it is passed over, not counted as spared.
        const auto rows_of = [&](const char* detail) {
            return detail == nullptr ? kNoOrphans : Rows{warn("perch:.removing/0123abcd", detail)};
        };
        // The report has to come first, since the fix may delete the entry. In the case with mail
        // the directory outlives both calls and its message can still be counted.
        EXPECT_EQ(check_orphan_dirs(home.context(), false), rows_of(c.report));
        EXPECT_EQ(check_orphan_dirs(home.context(), true), rows_of(c.fixed));
        EXPECT_EQ(fs::exists(moved), c.with_mail || c.fixed == nullptr);
        if (c.with_mail) {
            EXPECT_EQ(spool_pending_count(perch).value(), 1);
        }
    }
}

// The host has no record and is old, yet it gives no row: one directory below `nested` is enough
// to make it a host, even if that child has no record and is an orphan itself. A mere file there
// would not do, as the table above shows.
TEST(DoctorOrphanDirs, FlatHostIsSkippedButItsChildrenAreJudged) {
    TempHome home;
    const fs::path host = home.zibery() / "host";
    fs::create_directories(host / "nested" / "child");
    test::set_age(host / "nested" / "child", test::kOld);
    test::set_age(host, test::kOld);
    EXPECT_EQ(check_orphan_dirs(home.command_line_context(), false),
              (Rows{warn("perch:child", "orphan nested perch (pass --fix to GC)")}));
}

// ---- wrapper pid files ---------------------------------------------------------

TEST(DoctorPidFiles, EmptyStatusDirectory) {
    TempHome home;
    // No files at all is a pass, worded as for files that are all alive with a count of zero.
    EXPECT_EQ(check_pid_files(home.context(), false),
              (Rows{pass("pid files", "0 wrapper pid files, all alive")}));
    EXPECT_TRUE(fs::is_directory(home.root() / "status"));
}

TEST(DoctorPidFiles, ContentParsing) {
    const std::string live = std::to_string(test::own_pid());
    const std::string dead = std::to_string(test::reaped_pid());
    // Ignored means that the content is not a pid: such a file is neither counted nor reported, so
    // the row reads as if it were absent.
    enum class Read { Alive, Dead, Ignored };
    struct Case {
        std::string content;
        Read read;
    };
    // Blanks around the number, one plus sign and leading zeros are accepted; a second plus, a
    // minus, a hex prefix or text is not. 4294967295 is the largest 32-bit value and still a pid,
    // though a dead one: as a signed pid it would be -1, which kill() takes for every process. One
    // more no longer fits and is ignored.
    const Case cases[] = {
        {live, Read::Alive},
        {"+" + live, Read::Alive},
        {" \t" + live + "\r\n", Read::Alive},
        {"+" + dead, Read::Dead},
        {" " + dead + "\n", Read::Dead},
        {"000" + dead, Read::Dead},  // shown without leading zeros
        {"4294967295", Read::Dead},
        {"4294967296", Read::Ignored},
        {"12 34", Read::Ignored},
        {"-5", Read::Ignored},
        {"0x10", Read::Ignored},
        {"", Read::Ignored},
        {"\n", Read::Ignored},
        {"++" + live, Read::Ignored},
        {"abc", Read::Ignored},
        {std::string("\xff") + live, Read::Ignored},
    };
    const std::string file = ".psyche-wrapper-alpha.pid";
    for (const Case& c : cases) {
        SCOPED_TRACE("content: " + c.content);
        TempHome home;
        test::write_file(home.root() / "status" / file, c.content);
        switch (c.read) {
            case Read::Alive:
                EXPECT_EQ(check_pid_files(home.context(), false),
                          (Rows{pass("pid files", "1 wrapper pid files, all alive")}));
                break;
            case Read::Ignored:
                EXPECT_EQ(check_pid_files(home.context(), false),
                          (Rows{pass("pid files", "0 wrapper pid files, all alive")}));
                break;
            case Read::Dead: {
                // The row shows the number that was read and not the file's text, so "+", blanks
                // and zeros are gone and all these cases expect the bare dead pid. Only the 32-bit
                // limit brings a number of its own.
                const std::string pid = c.content == "4294967295" ? c.content : dead;
                EXPECT_EQ(check_pid_files(home.context(), false),
                          (Rows{warn("pid:" + file, "dead pid " + pid)}));
                break;
            }
        }
    }
}

TEST(DoctorPidFiles, OnlyWrapperPidFileNamesAreConsidered) {
    TempHome home;
    const std::string dead = std::to_string(test::reaped_pid());
    const fs::path status = home.root() / "status";
    // Each name misses the pattern in one way: something after `.pid`, no leading dot, the ending
    // in capitals, no ending, another stem. All hold a dead pid, so a name accepted by mistake
    // would show up as a warning.
    for (const char* name : {".psyche-wrapper-a.pid.bak", "psyche-wrapper-a.pid",
                             ".psyche-wrapper-a.PID", ".psyche-wrapper-a", "wrapper.pid"}) {
        test::write_file(status / name, dead);
    }
    // The name is right, but it belongs to a directory, which is not counted as a pid file.
    fs::create_directories(status / ".psyche-wrapper-dir.pid");
    // Run in fix mode so that a wrong match would also cost the file, which the last check would
    // notice.
    EXPECT_EQ(check_pid_files(home.context(), true),
              (Rows{pass("pid files", "0 wrapper pid files, all alive")}));
    EXPECT_TRUE(fs::exists(status / ".psyche-wrapper-a.pid.bak"));
}

TEST(DoctorPidFiles, DeadFilesInListingOrderAndFixRemovesOnlyThem) {
    TempHome home;
    const fs::path status = home.root() / "status";
    const std::string dead1 = std::to_string(test::reaped_pid());
    const std::string dead2 = std::to_string(test::reaped_pid());
    test::write_file(status / ".psyche-wrapper-a.pid", dead1);
    test::write_file(status / ".psyche-wrapper-b.pid", std::to_string(test::own_pid()));
    test::write_file(status / ".psyche-wrapper-c.pid", dead2 + "\n");
    // Both lists are built before any check runs, because the fix deletes the files that the
    // listing is made from. Taking the order from a listing of the same directory avoids assuming
    // a sorted one.
    Rows off;
    Rows on;
    for (const auto& entry : fs::directory_iterator(status)) {
        const std::string name = entry.path().filename().string();
        if (name == ".psyche-wrapper-b.pid") continue;
        const std::string& pid = name == ".psyche-wrapper-a.pid" ? dead1 : dead2;
        off.push_back(warn("pid:" + name, "dead pid " + pid));
        on.push_back(warn("pid:" + name, "dead pid " + pid + " -- removed"));
    }
    // The report run has to leave the files in place, or the fix run after it would find nothing
    // to remove.
    EXPECT_EQ(check_pid_files(home.context(), false), off);
    EXPECT_EQ(fs::exists(status / ".psyche-wrapper-a.pid"), true);
    EXPECT_EQ(check_pid_files(home.context(), true), on);
    EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-a.pid"));
    EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-c.pid"));
    EXPECT_TRUE(fs::exists(status / ".psyche-wrapper-b.pid"));
    // With the dead files gone the summary is back, and it counts the one live wrapper.
    EXPECT_EQ(check_pid_files(home.context(), true),
              (Rows{pass("pid files", "1 wrapper pid files, all alive")}));
}

// ---- registry ------------------------------------------------------------------

CheckRow registry_row(CheckLevel level, std::string detail) {
    return {"registry", std::move(detail), level};
}

// Opening creates the file when it is not there, which is how the tests make a registry with a
// schema of their own; the directory has to exist already. A failed statement is only an EXPECT,
// so the connection is still closed.
void exec_sql(const fs::path& db_path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(DoctorRegistry, NoRegistryFile) {
    TempHome home;
    // Run in fix mode, where creating something would be most likely, to show that an absent
    // registry stays absent.
    EXPECT_EQ(test::one_row(check_registry(home.context(), true)),
              registry_row(CheckLevel::Pass, "no registry database (normal if never used TCP)"));
    EXPECT_FALSE(path_exists(home.zibery() / ".registry"));
}

TEST(DoctorRegistry, WithoutAgentsTable) {
    TempHome home;
    fs::create_directories(home.zibery());
    exec_sql(home.zibery() / ".registry", "CREATE TABLE other (x INTEGER)");
    // The fix run comes first: had it added an agents table, the second look would read "no
    // entries" instead.
    EXPECT_EQ(test::one_row(check_registry(home.context(), true)),
              registry_row(CheckLevel::Pass, "empty registry (no agents table)"));
    // No schema is created by the check.
    EXPECT_EQ(test::one_row(check_registry(home.context(), false)),
              registry_row(CheckLevel::Pass, "empty registry (no agents table)"));
}

TEST(DoctorRegistry, EmptyFileHasNoAgentsTable) {
    TempHome home;
    // To SQLite a file of zero bytes is a valid database without tables, so the result is the same
    // as for a registry that lacks the agents table.
    touch(home.zibery() / ".registry");
    EXPECT_EQ(test::one_row(check_registry(home.context(), false)),
              registry_row(CheckLevel::Pass, "empty registry (no agents table)"));
}

TEST(DoctorRegistry, NoEntries) {
    TempHome home;
    fs::create_directories(home.zibery());
    // The table exists but is empty, which is told apart from a missing table by the wording of
    // the row.
    exec_sql(home.zibery() / ".registry",
             "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT "
             "NULL, started TEXT NOT NULL)");
    EXPECT_EQ(test::one_row(check_registry(home.context(), false)),
              registry_row(CheckLevel::Pass, "no entries"));
}

TEST(DoctorRegistry, HealthyEntry) {
    TempHome home;
    test::LoopbackListener listener;
    // A healthy entry needs both halves: a live pid and an address that accepts a connection. The
    // fix is on, and the row has to survive it.
    test::insert_registry_row(home.zibery(), "alpha", listener.address(), test::own_pid());
    EXPECT_EQ(test::one_row(check_registry(home.context(), true)),
              registry_row(CheckLevel::Pass, "1 entries, all healthy"));
    EXPECT_EQ(test::registry_rows(home.zibery(), "alpha"), 1);
    // The probe connected and closed without sending anything.
    EXPECT_EQ(listener.received(5000), std::optional<std::string>(""));
}

TEST(DoctorRegistry, StaleEntries) {
    struct Case {
        const char* label;
        std::string address;  // "" means: the listener's address
        bool pid_alive;
        // The fix deletes a row only when its pid is dead. An entry with a live pid is reported as
        // stale too, but stays in the table.
        int rows_after_fix;
    };
    // Either fault alone makes an entry stale. A dead pid is stale even where the address answers;
    // a live pid is stale if the connection is refused, or the address is a host name or lacks a
    // port.
    const Case cases[] = {
        {"dead pid, reachable", "", false, 0},
        {"live pid, refused", test::refused_address(), true, 1},
        {"live pid, host name", "localhost:1", true, 1},
        {"live pid, no port", "127.0.0.1", true, 1},
        {"dead pid, unparsable", "nowhere", false, 0},
    };
    for (const Case& c : cases) {
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (fix ? " (fix)" : ""));
            TempHome home;
            // Made in every case, used or not, and kept open until the check is done, so that a
            // dead pid is the only fault in the first case.
            test::LoopbackListener listener;
            const std::string address = c.address.empty() ? listener.address() : c.address;
            const std::int64_t pid = c.pid_alive ? test::own_pid() : test::reaped_pid();
            test::insert_registry_row(home.zibery(), "alpha", address, pid);
            // The wording in fix mode is the same whether the row was deleted or kept; only the
            // count of rows afterwards tells the two apart.
            EXPECT_EQ(test::one_row(check_registry(home.context(), fix)),
                      registry_row(CheckLevel::Warn,
                                   fix ? "0 alive, 1 stale -- cleaned" : "0 alive, 1 stale"));
            EXPECT_EQ(test::registry_rows(home.zibery(), "alpha"), fix ? c.rows_after_fix : 1);
        }
    }
}

TEST(DoctorRegistry, MixedEntriesAndUnreadableRows) {
    TempHome home;
    test::LoopbackListener listener;
    test::insert_registry_row(home.zibery(), "good", listener.address(), test::own_pid());
    test::insert_registry_row(home.zibery(), "gone", listener.address(), test::reaped_pid());
    // A pid outside the 32-bit range cannot be read: the row is left out.
    test::insert_registry_row(home.zibery(), "huge", listener.address(), 4294967296);
    // Left out like the one above: four rows are in the table, but the counts add up to two, one
    // alive and one stale.
    test::insert_registry_row(home.zibery(), "negative", listener.address(), -1);
    EXPECT_EQ(test::one_row(check_registry(home.context(), false)),
              registry_row(CheckLevel::Warn, "1 alive, 1 stale"));
    EXPECT_EQ(test::one_row(check_registry(home.context(), true)),
              registry_row(CheckLevel::Warn, "1 alive, 1 stale -- cleaned"));
    // The fix removes the dead entry only. The row that could not be read is not counted, and it
    // is not deleted either.
    EXPECT_EQ(test::registry_rows(home.zibery(), "gone"), 0);
    EXPECT_EQ(test::registry_rows(home.zibery(), "good"), 1);
    EXPECT_EQ(test::registry_rows(home.zibery(), "huge"), 1);
}

}  // namespace
}  // namespace zib
