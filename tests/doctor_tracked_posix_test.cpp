// The tracked-repository check: against a scripted git that records its
// calls (git missing, no seed, worktree rows, agent summaries, orphans and
// their prune), and against a real seed made with the real git.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commands/doctor.h"
#include "home/tracked.h"
#include "home/tracked_agent.h"
#include "support/doctor_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::fail;
using test::git_in;
using test::pass;
using test::Rows;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::warn;

// Also the machine name expected in beta's summary: beta's perch record names no machine, so
// last_machine=BOX-7 there shows that the check fell back to this context's environment.
constexpr const char* kMachine = "BOX-7";

// A context in the home whose environment names the machine, so that no
// program starts to find its name.
Context machine_context(const TempHome& home) {
    Context context = home.context();
    // Every name but COMPUTERNAME reads as unset here, so lookups through this context see nothing
    // of the tester's own environment.
    context.environment = [](std::string_view name) -> std::optional<std::string> {
        if (name == "COMPUTERNAME") return kMachine;
        return std::nullopt;
    };
    return context;
}

// The script of a git that logs its arguments and answers from files:
// "list" for the worktree listing, "status-<dir>" and "count-<dir>" per
// worktree, "dry-run" for the prune dry run. The real prune does what the
// file "prune" says: "hang" sleeps, "fail" exits 1 with a message, else it
// succeeds.
const std::string kGitScript =
    std::string(test::kLogCall) +
    "case \"$3 $4 $5\" in\n"
    "  'worktree list '*) cat \"$D/list\" 2>/dev/null ;;\n"
    "  'worktree prune --dry-run') cat \"$D/dry-run\" 2>/dev/null ;;\n"
    "  'worktree prune --expire=now')\n"
    "    case \"$(cat \"$D/prune\" 2>/dev/null)\" in\n"
    "      hang) exec sleep 30 ;;\n"
    "      fail) echo 'fatal: cannot lock seed' >&2; exit 1 ;;\n"
    "    esac ;;\n"
    "  'status '*) cat \"$D/status-$(basename \"$2\")\" 2>/dev/null ;;\n"
    "  'rev-list '*) cat \"$D/count-$(basename \"$2\")\" 2>/dev/null || exit 1 ;;\n"
    "esac\n"
    "exit 0";

// True when the scripted git was asked for the real prune.
bool pruned(const test::ScriptedGit& git) {
    // Matching the end of the call leaves out the leading "-C <seed>", which differs with each
    // temporary home. The dry run ends in --dry-run, so it does not count as a prune.
    for (const std::string& call : git.calls()) {
        if (call.ends_with("worktree prune --expire=now")) return true;
    }
    return false;
}

// One entry in the form of git's porcelain worktree listing. The empty line at its end closes the
// entry, so blocks can be joined by plain concatenation. The last part of the path picks the
// script's answer files: /w/alpha is answered from status-alpha and count-alpha. The branch prefix
// decides the row's name: a-alpha gives tracked:agent:alpha, p-site gives tracked:project:site.
std::string worktree_block(const std::string& path, const std::string& branch) {
    return "worktree " + path + "\nHEAD 1\nbranch refs/heads/" + branch + "\n\n";
}

// A home whose seed has a HEAD, with a scripted git answering for it.
class DoctorTracked : public ::testing::Test {
  protected:
    void SetUp() override {
        seed_ = seed_dir(home_.home());
        // The HEAD file stands in for an initialized repository; with no seed in the home the
        // check stops at "not yet initialized" and asks git for nothing but its version.
        test::write_file(seed_ / "HEAD", "ref: refs/heads/main\n");
    }
    std::string seed_row_detail() const { return "seed initialized at " + seed_.string(); }
    // Git lists the bare repository itself along with its worktrees. This entry has no branch and
    // must yield no worktree row, which SeedAlone pins down.
    std::string seed_block() const { return "worktree " + seed_.string() + "\nbare\n\n"; }
    // gone-1 stands in both the listing, marked prunable, and the dry run, while gone-2 stands
    // only in the dry run. The expected result is still one row for each: gone-1 must be neither
    // reported twice nor shown as an agent worktree.
    void two_orphans() {
        git_.reply("list", seed_block() +
                               "worktree /w/gone-1\nHEAD 1\nbranch refs/heads/a-gone\n"
                               "prunable gitdir file points to non-existent location\n\n");
        git_.reply("dry-run",
                   "Removing worktrees/gone-1: gitdir file points to non-existent location\n"
                   "Removing worktrees/gone-2: gitdir file points to non-existent location\n");
    }
    // The rows are the same with and without fix, since orphans are reported before any prune; the
    // fix tests append the row for the prune's outcome.
    Rows orphan_rows() const {
        return {pass("tracked", seed_row_detail()),
                warn("tracked", "orphan worktree at seed/worktrees/gone-1 (run --fix to prune)"),
                warn("tracked", "orphan worktree at seed/worktrees/gone-2 (run --fix to prune)")};
    }

    TempHome home_;
    test::ScriptedGit git_{kGitScript};
    fs::path seed_;
};

TEST(DoctorTrackedGit, GitMissingIsTheOnlyRow) {
    TempHome home;
    test::EmptyPath no_programs;
    // The seed is there on purpose, so that the missing git alone explains the single row.
    test::write_file(seed_dir(home.home()) / "HEAD", "ref: refs/heads/main\n");
    for (const bool fix : {false, true}) {
        EXPECT_EQ(check_tracked(home.context(), fix),
                  (Rows{fail("tracked",
                             "git missing -- tracked-dir not versioned (commune/signoff still "
                             "functional)")}));
    }
}

TEST(DoctorTrackedGit, NoSeedIsNotYetInitialized) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    EXPECT_EQ(
        check_tracked(home.context(), true),
        (Rows{pass("tracked", "not yet initialized (will auto-init on first commune/signoff)")}));
    // Even in fix mode the check creates no seed. The lone --version call shows that git is probed
    // first and that the missing seed is then noticed without running git in it.
    EXPECT_EQ(git.calls(), std::vector<std::string>{"--version"});
}

TEST_F(DoctorTracked, SeedAlone) {
    git_.reply("list", seed_block());
    EXPECT_EQ(check_tracked(machine_context(home_), true),
              (Rows{pass("tracked", seed_row_detail())}));
    // With no "dry-run" file the script prints nothing for the dry run, so fix mode finds no
    // orphan and must not start a real prune.
    EXPECT_FALSE(pruned(git_));
}

TEST_F(DoctorTracked, WorktreeRowsAndAgentSummaries) {
    // alpha: dirty, with a tracked record that names no project.
    // site: a project with 4 commits. beta: clean, summary from its perch
    // record. gamma: neither record, so no summary rows.
    git_.reply("list", seed_block() + worktree_block("/w/alpha", "a-alpha") +
                           worktree_block("/w/site", "p-site") +
                           worktree_block("/w/beta", "a-beta") +
                           worktree_block("/w/gamma", "a-gamma"));
    // Untracked files count as well as changed ones: these two lines give "dirty (2 modified)".
    // The other worktrees have no status file, so their status output is empty.
    git_.reply("status-alpha", " M info.json\n?? notes.md\n");
    // The row shows one less than the count: 4 commits give "3 local", while the count of 1 for
    // beta and gamma leaves none and reads "clean".
    git_.reply("count-site", "4\n");
    git_.reply("count-beta", "1\n");
    git_.reply("count-gamma", "1\n");
    test::write_file(home_.root() / "psyches/tracked/agents/alpha/info.json",
                     R"({"agent_id":"alpha","last_started":"2026-01-02T03:04:05Z",)"
                     R"("last_machine_name":"far-box","last_project_name":null})");
    // The perch record uses other fields than the tracked one: started becomes last_started, and
    // the name in project_history becomes last_project. The path row still shows the tracked
    // location, though no file exists there.
    test::write_file(home_.zibery() / "beta" / "info.json",
                     R"({"started":"S-beta","project_history":[{"name":"web"}]})");

    const std::string arrow = " \u2192 ";
    const Rows expected = {
        pass("tracked", seed_row_detail()),
        warn("tracked:agent:alpha", "alpha" + arrow + "a-alpha" + arrow + "dirty (2 modified)"),
        pass("tracked",
             "  last_started=2026-01-02T03:04:05Z, last_machine=far-box, last_project=-"),
        pass("tracked", "  path=" + tracked_agent_info_path(home_.home(), "alpha").string()),
        pass("tracked:project:site", "site" + arrow + "p-site" + arrow + "3 local"),
        pass("tracked:agent:beta", "beta" + arrow + "a-beta" + arrow + "clean"),
        pass("tracked", "  last_started=S-beta, last_machine=BOX-7, last_project=web"),
        pass("tracked", "  path=" + tracked_agent_info_path(home_.home(), "beta").string()),
        pass("tracked:agent:gamma", "gamma" + arrow + "a-gamma" + arrow + "clean"),
    };
    EXPECT_EQ(check_tracked(machine_context(home_), false), expected);
    // The summary never creates the agent's directory.
    EXPECT_FALSE(fs::exists(home_.root() / "psyches/tracked/agents/beta"));
}

TEST_F(DoctorTracked, OrphansWithoutFixAreListedNotPruned) {
    two_orphans();
    EXPECT_EQ(check_tracked(machine_context(home_), false), orphan_rows());
    EXPECT_FALSE(pruned(git_));
}

TEST_F(DoctorTracked, FixPrunesAllOrphansAtOnce) {
    two_orphans();
    Rows expected = orphan_rows();
    expected.push_back(pass("tracked", "pruned 2 orphan worktree(s)"));
    EXPECT_EQ(check_tracked(machine_context(home_), true), expected);
    const auto calls = git_.calls();
    ASSERT_FALSE(calls.empty());
    // One prune command clears both orphans, and it is the last call, so git is not asked again
    // after it.
    EXPECT_EQ(calls.back(), "-C " + seed_.string() + " worktree prune --expire=now");
}

TEST_F(DoctorTracked, PruneFailureBecomesAWarning) {
    struct Case {
        const char* behaviour;
        std::string detail;
    };
    // In the "hang" case the script sleeps for 30 seconds, and the expected row relies on the
    // check's own time limit ending the call. In the "fail" case git's error text must reach the
    // row. Both stay warnings and keep the orphan rows before them.
    for (const Case& c :
         {Case{"hang", "prune failed: git: timed out"},
          Case{"fail", "prune failed: git: nonzero exit: fatal: cannot lock seed"}}) {
        SCOPED_TRACE(c.behaviour);
        two_orphans();
        git_.reply("prune", c.behaviour);
        Rows expected = orphan_rows();
        expected.push_back(warn("tracked", c.detail));
        EXPECT_EQ(check_tracked(machine_context(home_), true), expected);
    }
}

// A real seed repository; git's identity and configuration are kept away
// from the user's own.
class RealTrackedSeed : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests need no check of their
        // own.
        if (!test::git_installed()) GTEST_SKIP() << "git is not installed";
        tracked_ = home_.root() / "psyches" / "tracked";
        seed_ = seed_dir(home_.home());
    }
    // ASSERT_EQ returns from this function only: after a failed command the test is marked failed,
    // but the caller carries on.
    void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
    // Returns the first line the command printed, without its line end, so that an object id can
    // be put straight into the next command. Each call overwrites the same scratch file.
    std::string output(const std::string& command) {
        const fs::path out = scratch_.path() / "out";
        sh(command + " > " + test::shell_quote(out.string()));
        return test::lines_of(test::read_file(out)).at(0);
    }

    TempHome home_;
    TempDir scratch_;
    test::RealGitEnv git_env_;
    fs::path tracked_;
    fs::path seed_;
};

TEST_F(RealTrackedSeed, NotInitializedThenSeedAlone) {
    EXPECT_EQ(
        check_tracked(machine_context(home_), false),
        (Rows{pass("tracked", "not yet initialized (will auto-init on first commune/signoff)")}));
    // A bare init already writes HEAD, so a seed without commits counts as initialized.
    sh("git init -q --bare " + test::shell_quote(seed_.string()));
    EXPECT_EQ(check_tracked(machine_context(home_), false),
              (Rows{pass("tracked", "seed initialized at " + seed_.string())}));
}

TEST_F(RealTrackedSeed, WorktreesAndAnOrphanPrunedInFixMode) {
    sh("git init -q --bare " + test::shell_quote(seed_.string()));
    // Worktree branches need a commit to start from, and a bare repository has no files to commit.
    // Empty input to mktree gives an empty tree, which commit-tree then turns into a commit
    // without a checkout.
    const std::string tree = output(git_in(seed_) + "mktree </dev/null");
    const std::string commit = output(git_in(seed_) + "commit-tree " + tree + " -m init");
    const fs::path alpha = tracked_ / "agents" / "alpha";
    const fs::path gone = scratch_.path() / "gone";
    sh(git_in(seed_) + "worktree add -q -b a-alpha " + test::shell_quote(alpha.string()) + " " +
       commit);
    sh(git_in(seed_) + "worktree add -q -b a-gone " + test::shell_quote(gone.string()) + " " +
       commit);
    // Written after the worktree is added, because git refuses to add one in a directory that
    // already has content. Being untracked, this file is also the one change behind "dirty (1
    // modified)".
    test::write_file(alpha / "info.json",
                     R"({"agent_id":"alpha","last_started":"T","last_machine_name":"M",)"
                     R"("last_project_name":"p"})");
    // Deleting the directory behind git's back leaves its entry under seed/worktrees, and that
    // leftover is what makes it an orphan.
    fs::remove_all(gone);

    const std::string arrow = " \u2192 ";
    const Rows listed = {
        pass("tracked", "seed initialized at " + seed_.string()),
        warn("tracked:agent:alpha", "alpha" + arrow + "a-alpha" + arrow + "dirty (1 modified)"),
        pass("tracked", "  last_started=T, last_machine=M, last_project=p"),
        pass("tracked", "  path=" + (alpha / "info.json").string()),
        warn("tracked", "orphan worktree at seed/worktrees/gone (run --fix to prune)"),
    };
    EXPECT_EQ(check_tracked(machine_context(home_), false), listed);
    // Without fix the check only reports: git's entry for the lost worktree must survive it.
    EXPECT_TRUE(fs::exists(seed_ / "worktrees" / "gone"));

    Rows fixed = listed;
    // The fixing run still lists the orphan it removes, then adds the count; only the following
    // run leaves the orphan row out.
    fixed.push_back(pass("tracked", "pruned 1 orphan worktree(s)"));
    EXPECT_EQ(check_tracked(machine_context(home_), true), fixed);
    EXPECT_FALSE(fs::exists(seed_ / "worktrees" / "gone"));

    // Once pruned, the orphan is gone from the report.
    EXPECT_EQ(check_tracked(machine_context(home_), true), Rows(listed.begin(), listed.end() - 1));
}

}  // namespace
}  // namespace zib
