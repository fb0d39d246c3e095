// The doctor's repairs and store looks against hostile homes: links out of
// the zibery wherever fix mode deletes, stores that are no usable databases,
// FIFOs where records and databases belong. Beside each home lies a sentinel
// tree that no run may change, and every row must say what was really done.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "cli/context.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"
#include "support/doctor_support.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::Rows;
using test::touch;

// Runs tables of damaged homes through one loop and checks what the doctor reports and what it
// leaves on disk. For each case run_cases builds a home and a Sentinel, applies the setup, takes a
// snapshot, runs the doctor in a child process and compares rows, notices, paths and a second
// snapshot. The child sends its rows and standard error back through files. The snapshot must
// follow the setup, and locked directories must be opened again before the loop can be left. The
// last test stands apart: it prints a notice in this process, with a pseudo-terminal as standard
// error.
constexpr std::chrono::seconds kRunTimeout{60};

// ---- the sentinel tree -------------------------------------------------------

// Every entry below root, links not followed: the relative path, and the
// kind with the bytes (a file's content, a link's target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are relative to root and sorted by the map, so two snapshots compare entry by entry.
    // Times and permission bits are not recorded; a change of only those goes unnoticed.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        // The status of the entry itself, not of a link's target. A link to a directory is thus
        // recorded as a link, and a change of its target shows.
        const fs::file_status st = it->symlink_status();
        std::string value;
        if (fs::is_symlink(st)) {
            value = "link " + fs::read_symlink(p).string();
        } else if (fs::is_directory(st)) {
            value = "dir";
        } else if (fs::is_regular_file(st)) {
            value = "file " + test::read_file(p);
        } else {
            // FIFOs and the like are named but not opened, since reading a FIFO without a writer
            // would block the test.
            value = "other";
        }
        out[p.lexically_relative(root).generic_string()] = value;
    }
    return out;
}

// A tree outside the home holding what the hostile links point at: a
// recordless perch with markers and inbox messages ("tree/y"), a file, a
// dead pid, a perch with a record, an inbox, a recordless flat perch, and a
// registry and a spool that are real databases.
struct Sentinel {
    test::TempDir dir;

    explicit Sentinel(const std::string& dead_pid) {
        const fs::path& s = dir.path();
        // Neither tree/y nor flat gets an info.json, so each looks like an orphan to a doctor that
        // reaches it through a link. The markers and the message are what a soft clean would
        // delete.
        for (const char* f : {"tree/y/ready", "tree/y/poison", "tree/y/.has-messages",
                              "tree/y/inbox/a.msg", "flat/ready", "flat/data"}) {
            touch(s / f);
        }
        test::write_file(s / "tree/y/data", "keep me\n");
        test::write_file(s / "file", "precious\n");
        test::write_file(s / "pid", dead_pid + "\n");
        test::write_perch_record(s / "alpha", "listener");
        test::write_file(s / "alpha/data", "alpha's own\n");
        test::write_file(s / "inbox/a.msg", "hello");
        test::write_file(s / "inbox/b.msg", "world");
        // The row's pid is dead, so a fix run that followed a link to this registry would have
        // something to prune, and the changed bytes would show in the snapshot.
        test::insert_registry_row(s, "far", "127.0.0.1:1", test::reaped_pid());
        test::sql_exec(s / "spool.db", "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)");
        // Old enough that the orphan check judges them at once.
        test::set_age(s / "tree/y", test::kOld);
        // The ages are set after all the files are made, because adding an entry to a directory
        // renews its modification time.
        test::set_age(s / "flat", test::kOld);
    }
    fs::path operator/(const char* rel) const { return dir.path() / rel; }
};

// The paths whose entries differ between two snapshots (added, removed or
// changed), so that a failure names them instead of printing whole files.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
    // The first pass finds removed and changed entries, the second added ones. With a and b
    // before, and a changed b and a new c after, the result is a, b, c.
    std::vector<std::string> out;
    for (const auto& [path, value] : before) {
        const auto it = after.find(path);
        if (it == after.end() || it->second != value) out.push_back(path);
    }
    for (const auto& [path, value] : after) {
        if (!before.contains(path)) out.push_back(path);
    }
    return out;
}

// ---- a doctor run that cannot stall the tests --------------------------------

struct Run {
    bool finished = false;  // false: killed at the time-out
    // Both fields below are filled only when finished is true, which takes a child that exited
    // with status 0. A crash or an exit code of 124 to 126 leaves them empty, just as a time-out
    // does.
    Rows rows;
    std::string err;
};

// Turns the status text back into a level for CheckRow. Whatever is neither "pass" nor "warn"
// becomes Fail.
CheckLevel level_of(const std::string& status) {
    if (status == "pass") return CheckLevel::Pass;
    if (status == "warn") return CheckLevel::Warn;
    return CheckLevel::Fail;
}

// doctor_result(zib::cli::command_line_context(), fix) in a child process, its standard error to a
// file and its rows back through another; a child still running at the time-out is killed, so a
// doctor that blocks fails the test instead of hanging it.
Run run_doctor_bounded(bool fix) {
    // Parent and child both hold this object after the fork. The child leaves through _exit, which
    // runs no destructors, so the directory is still there when the parent reads the files.
    test::TempDir io;
    const std::string rows_path = (io.path() / "rows").string();
    const std::string err_path = (io.path() / "err").string();
    // Text still buffered at the fork would exist in both processes and be written twice.
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // From here on whatever the doctor writes to descriptor 2 lands in the file. The exit
        // codes 126, 125 and 124 tell a failed redirection, a failed open and a failed write
        // apart.
        if (err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        const DoctorOutcome outcome = doctor_result(zib::cli::command_line_context(), fix);
        std::string out;
        for (const DoctorCheck& c : outcome.checks) {
            // Three fields per row, each ended by a NUL, as names and details may hold spaces or
            // line ends. A row registry, pass, ok is written as "registry\0pass\0ok\0".
            for (const std::string* part : {&c.name, &c.status, &c.detail}) {
                out += *part;
                out += '\0';
            }
        }
        std::FILE* f = std::fopen(rows_path.c_str(), "wb");
        if (f == nullptr) ::_exit(125);
        const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        // _exit does not flush stdio buffers, so without this the last notices could be missing
        // from the error file.
        std::fflush(stderr);
        ::_exit(std::fclose(f) == 0 && written ? 0 : 124);
    }
    Run run;
    int status = 0;
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, and the loop asks again 5 ms
        // later. Only a normal exit with status 0 counts as finished; death by a signal does not.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        // Looked at after waitpid, so a child that ended just before the deadline is still
        // accepted. On time-out the child is killed and then waited for, which leaves no zombie
        // behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!run.finished) return run;
    const std::string bytes = test::read_file(rows_path);
    std::vector<std::string> parts;
    // Cuts the bytes at each NUL and relies on the last field being ended by one, as the child
    // writes it. Two NULs in a row give an empty part, so an empty detail keeps its place and the
    // groups of three stay in step.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\0', at);
        parts.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    // The file holds name, status, detail, but a CheckRow takes name, detail, level; hence the
    // indices i, i + 2, i + 1.
    for (std::size_t i = 0; i + 2 < parts.size(); i += 3) {
        run.rows.push_back({parts[i], parts[i + 2], level_of(parts[i + 1])});
    }
    run.err = test::read_file(err_path);
    return run;
}

// The lines of the fix mode's clean-up notices.
std::vector<std::string> notices(const std::string& err) {
    // Other text on standard error is left out here, so cases can compare the notices exactly
    // whatever else the run prints.
    std::vector<std::string> out;
    for (const std::string& line : test::lines_of(err)) {
        if (line.find("CLEANED:") != std::string::npos) out.push_back(line);
    }
    return out;
}

// ---- the table ---------------------------------------------------------------

// A row the run must hold: the exact detail, or with prefix only its start
// (where the rest is the database engine's own message and path).
struct Expect {
    std::string name;
    std::string detail;
    CheckLevel level;
    bool prefix = false;
};

// Looks through all rows, because one name can have several: the first case below expects two
// different rows called perch:y. Name and level must match exactly even when the detail is only a
// prefix.
bool holds(const Rows& rows, const Expect& e) {
    for (const CheckRow& row : rows) {
        if (row.name != e.name || row.level != e.level) continue;
        if (e.prefix ? row.detail.starts_with(e.detail) : row.detail == e.detail) return true;
    }
    return false;
}

// The places a setup works in. They are passed as plain paths so that a setup can put links, FIFOs
// or directories where the doctor expects files.
struct Paths {
    fs::path home;
    fs::path zibery;
    fs::path status;
};

// One line of a table. The setup gets a sentinel that is already complete, so links can point at
// existing targets. An empty notices list is a demand, namely that no clean-up notice appears,
// whereas empty rows, gone or kept lists ask for nothing.
struct Case {
    const char* label;
    std::function<void(const Paths&, const Sentinel&)> setup;
    std::vector<Expect> rows;
    // Compared as a whole list, so the number and the order of the notices count too.
    std::vector<std::string> notices;  // exactly these clean-up notices
    std::vector<std::string> gone;     // below the home: nothing there after
    std::vector<std::string> kept;     // below the home: still there after
};

const char* const kStaleFailed = "stale -- could not remove ready file";
const char* const kSoftCleanFailed =
    "soft-clean failed (nested \u2014 could not remove its markers or inbox messages)";
// Takes the name as it should appear in the output, so a case with control characters must pass
// the escaped form.
std::string cleaned_notice(const std::string& name) {
    return "\u2716 CLEANED:" + name + " (orphan top-level \u2014 dir removed)";
}
// Only the shared start of the detail: cases append what the run says it did about the flat copy.
const std::string kDuplicate = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

// Makes missing parents first, so a case can name a link in a perch that does not exist yet. POSIX
// has a single kind of symbolic link, and both calls give the same result there.
void link_to(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    if (fs::is_directory(target)) {
        fs::create_directory_symlink(target, link);
    } else {
        fs::create_symlink(target, link);
    }
}

// ASSERT_EQ returns from this helper only. A failed mkfifo marks the test as failed, but the setup
// that called it goes on.
void make_fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Makes every directory below root writable again, so that a case that
// locked one can be cleaned up.
void unlock_tree(const fs::path& root) {
    // Errors end the walk instead of throwing, so the clean-up cannot hide the result of the case.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because chmod follows them: the sentinel's directories would get new
        // permissions. A directory is changed when the walk reaches it, before the walk goes down
        // into it.
        if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
}

// Each case in a fresh home beside a fresh sentinel tree whose pid file
// holds dead_pid.
void run_cases(const std::vector<Case>& cases, bool fix, const std::string& dead_pid) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (fix ? " (fix)" : ""));
        // Made anew in each pass, so no case sees the repairs or leftovers of the one before.
        test::TempHome home;
        const Paths paths{home.root(), home.zibery(), home.root() / "status"};
        fs::create_directories(paths.zibery);
        fs::create_directories(paths.status);
        const Sentinel sentinel(dead_pid);
        c.setup(paths, sentinel);
        // Taken after the setup, so that only what the doctor does can make a difference.
        const auto before = snapshot(sentinel.dir.path());

        const Run run = run_doctor_bounded(fix);
        // Must come before the assert below, which may leave the function: the temporary home
        // cannot be deleted while directories in it are locked.
        unlock_tree(paths.home);
        // Leaves run_cases at once, so the cases after a run that did not finish are skipped.
        ASSERT_TRUE(run.finished) << "the doctor did not return within the time-out";

        // Compared with an empty list, so a failure prints the paths that changed.
        EXPECT_EQ(differences(before, snapshot(sentinel.dir.path())), std::vector<std::string>{});
        for (const Expect& e : c.rows) {
            EXPECT_TRUE(holds(run.rows, e)) << "missing row " << e.name << ": " << e.detail
                                            << "\n  rows: " << testing::PrintToString(run.rows);
        }
        EXPECT_EQ(notices(run.err), c.notices) << run.err;
        for (const std::string& rel : c.gone) {
            EXPECT_FALSE(path_exists(paths.home / rel)) << rel;
        }
        for (const std::string& rel : c.kept) EXPECT_TRUE(path_exists(paths.home / rel)) << rel;
    }
}

TEST(DoctorHostileHome, RepairsNeverReachOutAndRowsTellWhatWasDone) {
    const std::string dead = std::to_string(test::reaped_pid());
    const std::vector<Case> cases = {
        {"nested is a link to the sentinel",
         [](const Paths& p, const Sentinel& s) {
             // H has a record and is a proper host; only its nested directory leads outside. The
             // doctor still reports y, which it sees through the link, but both repairs must be
             // refused.
             test::write_perch_record(p.zibery / "H", "listener");
             link_to(s / "tree", p.zibery / "H/nested");
         },
         {{"perch:y", kStaleFailed, CheckLevel::Warn},
          {"perch:y", kSoftCleanFailed, CheckLevel::Warn}},
         {},
         {},
         {"zibery/H/nested"}},
        {"ready is a link to a sentinel file: the link goes",
         [&](const Paths& p, const Sentinel& s) {
             // The dead pid is what makes alpha stale. Removing the marker unlinks the link
             // itself, and the file it points at stays whole.
             test::write_perch_record(p.zibery / "alpha", "listener", dead);
             link_to(s / "file", p.zibery / "alpha/ready");
         },
         {{"perch:alpha", "stale -- removed ready file", CheckLevel::Warn}},
         {},
         {"zibery/alpha/ready"},
         {"zibery/alpha/info.json"}},
        {"ready is a directory",
         [&](const Paths& p, const Sentinel&) {
             test::write_perch_record(p.zibery / "alpha", "listener", dead);
             // A directory with an entry cannot be removed as a single file could, so the row has
             // to report the failure and the entry must still be there.
             fs::create_directories(p.zibery / "alpha/ready/inside");
         },
         {{"perch:alpha", kStaleFailed, CheckLevel::Warn}},
         {},
         {},
         {"zibery/alpha/ready/inside"}},
        {"a perch that is a link: its ready stays, the link goes",
         [](const Paths& p, const Sentinel& s) { link_to(s / "flat", p.zibery / "linked"); },
         {{"perch:linked", kStaleFailed, CheckLevel::Warn},
          {"perch:linked", "cleaned (top-level orphan removed)", CheckLevel::Warn}},
         {cleaned_notice("linked")},
         {"zibery/linked"},
         {}},
        {"wrapper pid file is a link: the link goes",
         [](const Paths& p, const Sentinel& s) {
             // The expected row quotes the pid stored in the sentinel's file: the link is followed
             // for reading, and only the link is removed.
             link_to(s / "pid", p.status / ".psyche-wrapper-w.pid");
         },
         {{"pid:.psyche-wrapper-w.pid", "dead pid " + dead + " -- removed", CheckLevel::Warn}},
         {},
         {"status/.psyche-wrapper-w.pid"},
         {}},
        {"flat duplicate is a link to a sentinel perch: the link goes",
         [](const Paths& p, const Sentinel& s) {
             // The nested alpha is the perch that stays; the flat one is the link. Deleting the
             // duplicate must drop the link and not empty the directory behind it, which holds a
             // record and a data file.
             test::write_perch_record(p.zibery / "host/nested/alpha", "psyche");
             link_to(s / "alpha", p.zibery / "alpha");
         },
         {{"perch:alpha", kDuplicate + " (auto-cleaned)", CheckLevel::Warn}},
         {},
         {"zibery/alpha"},
         {"zibery/host/nested/alpha/info.json"}},
        {"inbox of a nested orphan is a link",
         [](const Paths& p, const Sentinel& s) {
             test::write_perch_record(p.zibery / "H", "listener");
             const fs::path y = p.zibery / "H/nested/y";
             // With a real marker beside the linked inbox the soft clean has work inside the
             // perch, yet its row must tell of a failure because the messages lie behind a link.
             touch(y / "poison");
             link_to(s / "inbox", y / "inbox");
             test::set_age(y, test::kOld);
         },
         {{"perch:y", kSoftCleanFailed, CheckLevel::Warn}},
         {},
         {},
         {"zibery/H/nested/y/inbox"}},
        {"inbox of a flat orphan is a link: the orphan goes, the inbox stays",
         [](const Paths& p, const Sentinel& s) {
             const fs::path z = p.zibery / "z";
             // link_to creates z itself as the parent of the link, so z holds nothing but the
             // inbox and has no record. Removing z takes the link along, and both messages outside
             // remain.
             link_to(s / "inbox", z / "inbox");
             test::set_age(z, test::kOld);
         },
         {{"perch:z", "cleaned (top-level orphan removed)", CheckLevel::Warn}},
         {cleaned_notice("z")},
         {"zibery/z"},
         {}},
        {"a name that would steer the terminal is escaped in the notice",
         [](const Paths& p, const Sentinel&) {
             // The hex escape ends at the bracket, so the name holds one ESC byte followed by
             // "[31mvil". The row keeps the raw byte, while the notice must show the four
             // characters \x1b in its place.
             const fs::path e = p.zibery / "e\x1b[31mvil";
             fs::create_directories(e);
             test::set_age(e, test::kOld);
         },
         {{"perch:e\x1b[31mvil", "cleaned (top-level orphan removed)", CheckLevel::Warn}},
         {cleaned_notice("e\\x1b[31mvil")},
         {},
         {}},
        {"registry prune refused by the database",
         [&](const Paths& p, const Sentinel&) {
             // The row goes in first because the trigger needs an existing agents table. The
             // trigger then aborts the delete of the dead row, and its message has to reach the
             // detail.
             test::insert_registry_row(p.zibery, "gone", "127.0.0.1:1", test::reaped_pid());
             test::sql_exec(p.zibery / ".registry",
                            "CREATE TRIGGER keep BEFORE DELETE ON agents BEGIN SELECT "
                            "RAISE(ABORT, 'rows are kept'); END");
         },
         {{"registry", "0 alive, 1 stale -- could not clean: rows are kept", CheckLevel::Warn}},
         {},
         {},
         {}},
    };
    run_cases(cases, true, dead);
}

TEST(DoctorHostileHome, StoresThatCannotBeUsedFailAndNothingBlocks) {
    // For failures whose message after the colon comes from the database engine or the system:
    // only the start is compared.
    const auto registry_prefix = [](const char* detail) {
        return Expect{"registry", detail, CheckLevel::Fail, true};
    };
    const auto record_beta = [](const Paths& p) {
        test::write_perch_record(p.zibery / "beta", "listener");
    };
    // These cases run in both modes, so their rows may not speak of repairs; an unusable store has
    // to read the same with and without fix.
    const std::vector<Case> cases = {
        {"registry that is a text file",
         [](const Paths& p, const Sentinel&) {
             test::write_file(p.zibery / ".registry",
                              "this registry is only text, and a good deal more than a page header "
                              "would need to look like one\n");
         },
         {{"registry", "cannot open registry: file is not a database", CheckLevel::Fail}},
         {},
         {},
         {}},
        {"registry that is a directory",
         [](const Paths& p, const Sentinel&) { fs::create_directories(p.zibery / ".registry"); },
         {registry_prefix("cannot open registry: ")},
         {},
         {},
         {"zibery/.registry"}},
        {"registry that is a FIFO",
         [](const Paths& p, const Sentinel&) { make_fifo(p.zibery / ".registry"); },
         {registry_prefix("cannot open registry: ")},
         {},
         {},
         {"zibery/.registry"}},
        {"registry that is a link to a database outside",
         [](const Paths& p, const Sentinel& s) {
             // The target is a real registry, so the failure can only come from its being reached
             // through a link.
             link_to(s / ".registry", p.zibery / ".registry");
         },
         {registry_prefix("cannot open registry: ")},
         {},
         {},
         {"zibery/.registry"}},
        {"registry whose agents table lacks the columns",
         [](const Paths& p, const Sentinel&) {
             // The table is there but has no address column, so opening works and the query fails;
             // hence "not usable" where the text file gives "cannot open".
             test::sql_exec(p.zibery / ".registry",
                            "CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT);"
                            "INSERT INTO agents VALUES ('a', 'b')");
         },
         {{"registry", "registry is not usable: no such column: address", CheckLevel::Fail}},
         {},
         {},
         {}},
        {"registry without an agents table",
         [](const Paths& p, const Sentinel&) {
             // A valid database without the table counts as an empty registry and passes, unlike
             // one whose table has the wrong shape.
             test::sql_exec(p.zibery / ".registry", "CREATE TABLE other (x INTEGER)");
         },
         {{"registry", "empty registry (no agents table)", CheckLevel::Pass}},
         {},
         {},
         {}},
        {"spool that is garbage",
         [&](const Paths& p, const Sentinel&) {
             record_beta(p);
             test::write_file(p.zibery / "beta/spool.db", std::string(4096, 'z'));
         },
         {{"spool:beta", "cannot read spool: file is not a database", CheckLevel::Fail}},
         {},
         {},
         {}},
        {"spool that is a FIFO",
         [&](const Paths& p, const Sentinel&) {
             record_beta(p);
             // Opening a FIFO for reading waits until a writer comes, and none does. A doctor that
             // opened it plainly would run into the time-out.
             make_fifo(p.zibery / "beta/spool.db");
         },
         {{"spool:beta", "cannot read spool: ", CheckLevel::Fail, true}},
         {},
         {},
         {"zibery/beta/spool.db"}},
        {"spool that is a link to a database outside",
         [&](const Paths& p, const Sentinel& s) {
             record_beta(p);
             link_to(s / "spool.db", p.zibery / "beta/spool.db");
         },
         {{"spool:beta", "cannot read spool: ", CheckLevel::Fail, true}},
         {},
         {},
         {"zibery/beta/spool.db"}},
        {"FIFOs for a pid file, a record, the settings and the seed configuration",
         [](const Paths& p, const Sentinel&) {
             // Four readers are tried in one run, and one blocking open is enough to fail it. The
             // FIFO at the pid path is not counted as a pid file, and gamma, whose record is a
             // FIFO, is not reported as an orphan.
             make_fifo(p.status / ".psyche-wrapper-f.pid");
             make_fifo(p.zibery / "gamma/info.json");
             make_fifo(p.home / "settings.json");
             make_fifo(tracked_dir(Home{p.home}) / "seed/config");
         },
         {{"pid files", "0 wrapper pid files, all alive", CheckLevel::Pass},
          {"orphan dirs", "no orphan perch directories detected", CheckLevel::Pass}},
         {},
         {},
         {"status/.psyche-wrapper-f.pid", "zibery/gamma/info.json"}},
        {"wrapper pid file of a GiB",
         [](const Paths& p, const Sentinel&) {
             const fs::path f = p.status / ".psyche-wrapper-huge.pid";
             test::write_file(f, "1");
             // The file grows to 1073741824 bytes, a "1" followed by zeros, without using that
             // much disk. The row counts 0 pid files, so the file is passed over and not read as
             // pid 1.
             fs::resize_file(f, std::uintmax_t{1} << 30);  // sparse
         },
         {{"pid files", "0 wrapper pid files, all alive", CheckLevel::Pass}},
         {},
         {},
         {"status/.psyche-wrapper-huge.pid"}},
    };
    const std::string dead = std::to_string(test::reaped_pid());
    // The same table twice: fix mode must not delete or replace a store it cannot use, and a plain
    // run must give the same rows.
    run_cases(cases, true, dead);
    run_cases(cases, false, dead);
}

// Repairs that the file system refuses: every row says what was not done.
// Only a process without the power to override permissions sees them fail.
TEST(DoctorHostileHome, RepairsThatFailSayWhatWasNotDone) {
    // Root can write in a directory of mode 0555, so the repairs would succeed and every expected
    // row would be wrong.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind this user";
    const std::string dead = std::to_string(test::reaped_pid());
    // 0555 keeps reading and searching but forbids adding or removing entries. Setups therefore
    // lock a directory only after filling it.
    const auto lock = [](const fs::path& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0555), 0) << dir; };
    const std::vector<Case> cases = {
        {"wrapper pid file in a status directory that cannot be written",
         [&](const Paths& p, const Sentinel&) {
             // The file itself stays writable. Removing a file needs write permission on its
             // directory, and that is what is taken away.
             test::write_file(p.status / ".psyche-wrapper-p.pid", dead);
             lock(p.status);
         },
         {{"pid:.psyche-wrapper-p.pid", "dead pid " + dead + " -- could not remove",
           CheckLevel::Warn}},
         {},
         {},
         {"status/.psyche-wrapper-p.pid"}},
        {"ready in a perch directory that cannot be written",
         [&](const Paths& p, const Sentinel&) {
             test::write_perch_record(p.zibery / "alpha", "listener", dead);
             touch(p.zibery / "alpha/ready");
             lock(p.zibery / "alpha");
         },
         {{"perch:alpha", kStaleFailed, CheckLevel::Warn}},
         {},
         {},
         {"zibery/alpha/ready"}},
        {"flat orphan holding a directory that cannot be written",
         [&](const Paths& p, const Sentinel&) {
             // The lock sits one level below the orphan: o itself could be changed, but the file
             // in locked cannot be removed, so neither directory can go.
             touch(p.zibery / "o/locked/file");
             lock(p.zibery / "o/locked");
             test::set_age(p.zibery / "o", test::kOld);
         },
         {{"perch:o", "orphan top-level dir -- could not remove", CheckLevel::Warn}},
         {},
         {},
         {"zibery/o/locked/file"}},
        {"nested orphan that cannot be written",
         [&](const Paths& p, const Sentinel&) {
             test::write_perch_record(p.zibery / "H", "listener");
             touch(p.zibery / "H/nested/y/poison");
             lock(p.zibery / "H/nested/y");
             // Works after the lock, since setting times on a directory takes its ownership and
             // not write permission.
             test::set_age(p.zibery / "H/nested/y", test::kOld);
         },
         {{"perch:y", kSoftCleanFailed, CheckLevel::Warn}},
         {},
         {},
         {"zibery/H/nested/y/poison"}},
        {"flat duplicate holding a directory that cannot be written",
         [&](const Paths& p, const Sentinel&) {
             test::write_perch_record(p.zibery / "host/nested/alpha", "psyche");
             test::write_perch_record(p.zibery / "alpha", "listener");
             touch(p.zibery / "alpha/locked/file");
             // The flat copy is a real directory here, not a link, so it has to be emptied first,
             // and that stops at the locked directory.
             lock(p.zibery / "alpha/locked");
         },
         {{"perch:alpha", kDuplicate + " (pid dead \u2014 could not remove flat copy)",
           CheckLevel::Warn}},
         {},
         {},
         {"zibery/alpha/locked/file"}},
        {"registry that cannot be written",
         [&](const Paths& p, const Sentinel&) {
             test::insert_registry_row(p.zibery, "gone", "127.0.0.1:1", test::reaped_pid());
             // 0444 still lets the doctor read and count the rows, which is why the detail begins
             // with real numbers and only the cleaning fails.
             ASSERT_EQ(::chmod((p.zibery / ".registry").c_str(), 0444), 0);
         },
         {{"registry", "0 alive, 1 stale -- could not clean: ", CheckLevel::Warn, true}},
         {},
         {},
         {}},
    };
    // Fix mode only, as a plain run attempts no removal that could be refused.
    run_cases(cases, true, dead);
}

// ---- the notice's colour -------------------------------------------------------

// What a notice writes while standard error is the far side of a
// pseudo-terminal in raw mode (so line ends arrive as written).
std::string notice_on_terminal(const char* text) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Access must be granted and the lock released before the far side can be opened. On failure
    // the empty string also makes the caller's comparison fail.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios mode{};
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);

    // Sends out what was buffered earlier while descriptor 2 still leads to the real standard
    // error; it would otherwise turn up in the captured text.
    std::fflush(stderr);
    // Keeps the real standard error so that it can be put back. Nothing between here and the
    // restore should report a test failure, as that text could go to the pseudo-terminal.
    const int saved = ::dup(2);
    ::dup2(terminal, 2);
    zib::cli::print_notice(std::string("\u2716 ") + text);
    // Flushed before descriptor 2 is restored, so that no part of the notice ends up on the real
    // standard error.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(terminal);

    std::string out;
    pollfd ready{master, POLLIN, 0};
    // The line is already in the terminal's buffer; the wait is a bound only.
    while (::poll(&ready, 1, 1000) == 1 && (ready.revents & POLLIN) != 0) {
        // A notice longer than the buffer is gathered over several rounds.
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        // Covers the end of the data and also the error that a read may give once the far side is
        // closed.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Stops at the line end, so a complete notice does not cost another wait of up to 1000 ms.
        if (out.ends_with("\n")) break;
    }
    ::close(master);
    return out;
}

TEST(DoctorNotice, ColourOnlyOnATerminalWithoutNoColor) {
    struct Setting {
        std::optional<std::string> no_color;
        bool colour;
    };
    // Three settings: unset gives colour, while "1" and also the empty string turn it off. What
    // counts is that the variable is set, not its value.
    for (const Setting& c : {Setting{std::nullopt, true}, Setting{std::string(), false},
                             Setting{std::string("1"), false}}) {
        SCOPED_TRACE(c.no_color ? "NO_COLOR=" + *c.no_color : "NO_COLOR unset");
        test::ScopedEnv no_color("NO_COLOR", c.no_color);
        // Here the backslash is doubled, so the expected text holds the four characters \x07 where
        // the input has one BEL byte. With colour, the codes enclose the whole text and the line
        // end follows the reset.
        const std::string plain = "\u2716 CLEANED:a\\x07b (orphan top-level \u2014 dir removed)";
        // The literal is split after \x07 because a hex escape takes all the hex digits that
        // follow, and the b would become part of it.
        EXPECT_EQ(notice_on_terminal("CLEANED:a\x07"
                                     "b (orphan top-level \u2014 dir removed)"),
                  c.colour ? "\x1b[36m" + plain + "\x1b[0m\n" : plain + "\n");
    }
}

}  // namespace
}  // namespace zib
