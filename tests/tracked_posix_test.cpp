// The scan of the seed's worktrees: against a scripted git that records its
// calls, and against a real seed repository made with the real git.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "home/tracked.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;

// The script of a git that logs its arguments, prints canned output from
// files named after the request, and exits 0 (1 for a commit count it has no
// file for).
const std::string kGitScript =
    std::string(test::kLogCall) +
    "case \"$3\" in\n"
    "  worktree) cat \"$D/$4\" 2>/dev/null ;;\n"
    "  status) cat \"$D/status-$(basename \"$2\")\" 2>/dev/null ;;\n"
    "  rev-list) cat \"$D/count-$(basename \"$2\")\" 2>/dev/null || exit 1 ;;\n"
    "esac\n"
    "exit 0";

// With no git to be found the scan reports git_missing and leaves initialized false. The braces in
// these expectations hold the rows, the orphans, initialized and git_missing, in that order.
TEST(TrackedScan, GitMissing) {
    TempHome home;
    test::EmptyPath no_programs;
    EXPECT_EQ(scan_tracked_worktrees(home.home()), (TrackedScan{{}, {}, false, true}));
}

// The seed directory exists here but holds no HEAD. The version probe is then the one git call
// recorded, and both flags are false.
TEST(TrackedScan, SeedWithoutHeadStopsAfterTheProbe) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    fs::create_directories(seed_dir(home.home()));
    EXPECT_EQ(scan_tracked_worktrees(home.home()), (TrackedScan{{}, {}, false, false}));
    EXPECT_EQ(git.calls(), std::vector<std::string>{"--version"});
}

TEST(TrackedScan, ClassifiesWorktreesWithTheDocumentedCalls) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    const fs::path seed = seed_dir(home.home());
    test::write_file(seed / "HEAD", "ref: refs/heads/main\n");
    const std::string seed_text = seed.string();

    // The script picks a reply by the fourth argument for worktree calls and by the directory's
    // base name for status and rev-list. Four blocks here must get neither a row nor a status
    // call: main has no a- or p- prefix, a- has no id, det has no branch and gone-1 is prunable.
    git.reply(
        "list",
        "worktree " + seed_text +
            "\nbare\n\n"
            "worktree /w/alpha\nHEAD 1\nbranch refs/heads/a-alpha\n\n"
            "worktree /w/site\nHEAD 1\nbranch refs/heads/p-site\n\n"
            "worktree /w/beta\nHEAD 1\nbranch refs/heads/a-beta\n\n"
            "worktree /w/nocount\nHEAD 1\nbranch refs/heads/p-nocount\n\n"
            "worktree /w/junk\nHEAD 1\nbranch refs/heads/a-junk\n\n"
            "worktree /w/main\nHEAD 1\nbranch refs/heads/main\n\n"
            "worktree /w/empty-id\nHEAD 1\nbranch refs/heads/a-\n\n"
            "worktree /w/det\nHEAD 1\ndetached\n\n"
            "worktree /w/gone-1\nHEAD 1\nbranch refs/heads/a-gone\nprunable gitdir file points to "
            "non-existent location\n\n");
    // Each status line counts as one change, whether modified, untracked or staged, so these give
    // dirty(3).
    git.reply("status-alpha", " M info.json\n?? notes.md\nA  new.txt\n");
    git.reply("count-alpha", "9\n");  // never asked: the worktree is dirty
    // One is taken off the count, so 5 gives local(4) and 1 gives clean. Without a usable number
    // the state falls back to clean: nocount has no reply file, so the script exits 1, and junk
    // answers with a word.
    git.reply("count-site", "  5\n");
    git.reply("count-beta", "1\n");
    git.reply("count-junk", "many\n");
    // gone-2 is reported twice but must appear once in the orphans. parse_prune_dry_run keeps
    // repeats, so the scan itself has to drop them.
    git.reply("prune",
              "Removing worktrees/gone-1: gitdir file points to non-existent location\n"
              "Removing worktrees/gone-2: gitdir file points to non-existent location\n"
              "Removing worktrees/gone-2: again\n");

    const TrackedScan scan = scan_tracked_worktrees(home.home());
    EXPECT_TRUE(scan.initialized);
    EXPECT_FALSE(scan.git_missing);
    const std::vector<WorktreeRow> expected_rows = {
        {WorktreeState::clean(), "", "", WorktreeKind::Seed},
        {WorktreeState::dirty(3), "alpha", "a-alpha", WorktreeKind::Agent},
        {WorktreeState::local(4), "site", "p-site", WorktreeKind::Project},
        {WorktreeState::clean(), "beta", "a-beta", WorktreeKind::Agent},
        {WorktreeState::clean(), "nocount", "p-nocount", WorktreeKind::Project},
        {WorktreeState::clean(), "junk", "a-junk", WorktreeKind::Agent},
    };
    EXPECT_EQ(scan.worktrees, expected_rows);
    EXPECT_EQ(scan.orphan_worktrees, (std::vector<std::string>{"gone-1", "gone-2"}));

    // The commit count is asked for only after a status that printed nothing, so alpha, being
    // dirty, has no rev-list call. The seed gets no status call, and the prune report comes last.
    const std::vector<std::string> expected_calls = {
        "--version",
        "-C " + seed_text + " worktree list --porcelain",
        "-C /w/alpha status --porcelain",
        "-C /w/site status --porcelain",
        "-C /w/site rev-list --count HEAD",
        "-C /w/beta status --porcelain",
        "-C /w/beta rev-list --count HEAD",
        "-C /w/nocount status --porcelain",
        "-C /w/nocount rev-list --count HEAD",
        "-C /w/junk status --porcelain",
        "-C /w/junk rev-list --count HEAD",
        "-C " + seed_text + " worktree prune --dry-run --verbose",
    };
    EXPECT_EQ(git.calls(), expected_calls);
}

TEST(TrackedScan, FailingListAndDryRunLeaveAnInitializedEmptyScan) {
    TempHome home;
    // The version probe succeeds and every other call exits 2. HEAD alone sets initialized, so a
    // failed listing gives no rows, not even the seed's, and git_missing stays false.
    test::ScriptedGit git("[ \"$1\" = --version ] && exit 0\necho boom >&2\nexit 2");
    test::write_file(seed_dir(home.home()) / "HEAD", "ref: refs/heads/main\n");
    EXPECT_EQ(scan_tracked_worktrees(home.home()), (TrackedScan{{}, {}, true, false}));
}

// A real seed repository made with the real git, identity and configuration
// kept away from the user's own.
class RealSeed : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from here, so without git the two paths stay empty and the test body is
    // not run.
    void SetUp() override {
        if (!test::git_installed()) GTEST_SKIP() << "git is not installed";
        tracked_ = home_.root() / "psyches" / "tracked";
        seed_ = seed_dir(home_.home());
    }

    // Runs a shell command line; the test fails when it does.
    void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    // A commit in the seed with an empty tree.
    std::string initial_commit() {
        // A bare repository has no working tree to commit from, so the commit is built from
        // objects: mktree with no input stores the empty tree and prints its id, which commit-tree
        // needs. A failed ASSERT in sh returns from sh alone, so the lines after it still run.
        sh(git_in(seed_) + "mktree </dev/null > " +
           test::shell_quote((scratch_.path() / "tree").string()));
        const std::string tree = test::lines_of(test::read_file(scratch_.path() / "tree")).at(0);
        sh(git_in(seed_) + "commit-tree " + tree + " -m init > " +
           test::shell_quote((scratch_.path() / "commit").string()));
        return test::lines_of(test::read_file(scratch_.path() / "commit")).at(0);
    }

    // The new branch starts at the given commit. With the parentless one from initial_commit the
    // count is 1, which the scan reports as clean.
    void add_worktree(const fs::path& dir, const std::string& branch, const std::string& commit) {
        sh(git_in(seed_) + "worktree add -q -b " + branch + " " + test::shell_quote(dir.string()) +
           " " + commit);
    }
    // The name is also the content and the commit message. It goes into the message unquoted, so
    // it must be a plain shell word.
    void commit_file(const fs::path& worktree, const std::string& name) {
        test::write_file(worktree / name, name);
        sh(git_in(worktree) + "add " + test::shell_quote(name) + " && " + git_in(worktree) +
           "commit -q -m " + name);
    }

    TempHome home_;
    TempDir scratch_;
    test::RealGitEnv git_env_;
    fs::path tracked_;
    fs::path seed_;
};

TEST_F(RealSeed, NotInitializedUntilTheSeedHasAHead) {
    EXPECT_EQ(scan_tracked_worktrees(home_.home()), (TrackedScan{{}, {}, false, false}));
}

// git init writes HEAD before there is any commit, so a bare seed without commits already counts
// as initialized.
TEST_F(RealSeed, SeedAloneIsOneCleanSeedRow) {
    sh("git init -q --bare " + test::shell_quote(seed_.string()));
    EXPECT_EQ(
        scan_tracked_worktrees(home_.home()),
        (TrackedScan{{{WorktreeState::clean(), "", "", WorktreeKind::Seed}}, {}, true, false}));
}

TEST_F(RealSeed, ClassifiesAgentAndProjectWorktreesAndFindsOrphans) {
    sh("git init -q --bare " + test::shell_quote(seed_.string()));
    const std::string commit = initial_commit();

    const fs::path alpha = tracked_ / "agents" / "alpha";
    const fs::path beta = tracked_ / "agents" / "beta";
    const fs::path site = tracked_ / "projects" / "site";
    const fs::path gone = scratch_.path() / "gone";
    add_worktree(alpha, "a-alpha", commit);
    add_worktree(beta, "a-beta", commit);
    add_worktree(site, "p-site", commit);
    add_worktree(gone, "a-gone", commit);
    add_worktree(scratch_.path() / "other", "feature", commit);
    sh(git_in(seed_) + "worktree add -q --detach " +
       test::shell_quote((scratch_.path() / "det").string()) + " " + commit);

    test::write_file(alpha / "info.json", "{}");  // two untracked paths
    test::write_file(alpha / "notes.md", "x");
    // Three commits on top of the initial one make a count of 4, and so local(3).
    commit_file(site, "a.txt");
    commit_file(site, "b.txt");
    commit_file(site, "c.txt");
    // Removing the directory by hand leaves git's record in the seed, which the prune report then
    // names. Without this, the a- branch would earn an agent row.
    fs::remove_all(gone);

    TrackedScan scan = scan_tracked_worktrees(home_.home());
    EXPECT_TRUE(scan.initialized);
    EXPECT_FALSE(scan.git_missing);
    ASSERT_FALSE(scan.worktrees.empty());
    EXPECT_EQ(scan.worktrees[0], (WorktreeRow{WorktreeState::clean(), "", "", WorktreeKind::Seed}));
    // The seed must come first; the order of the others is left open, so they are sorted by id
    // before comparing.
    std::vector<WorktreeRow> rest(scan.worktrees.begin() + 1, scan.worktrees.end());
    std::sort(rest.begin(), rest.end(),
              [](const WorktreeRow& a, const WorktreeRow& b) { return a.id < b.id; });
    const std::vector<WorktreeRow> expected = {
        {WorktreeState::dirty(2), "alpha", "a-alpha", WorktreeKind::Agent},
        {WorktreeState::clean(), "beta", "a-beta", WorktreeKind::Agent},
        {WorktreeState::local(3), "site", "p-site", WorktreeKind::Project},
    };
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(scan.orphan_worktrees, std::vector<std::string>{"gone"});

    // The scan changes nothing: the orphan is still there to be pruned.
    EXPECT_TRUE(fs::exists(seed_ / "worktrees" / "gone"));

    // The worktrees under agents and projects are the synced repositories.
    std::vector<fs::path> repos = list_synced_repos(home_.home());
    // gone, other and det lie outside agents and projects and are not listed. Agents come before
    // projects, which puts site at index 2; the two agents may come in either order.
    ASSERT_EQ(repos.size(), 3u);
    EXPECT_EQ(repos[2], site);
    std::sort(repos.begin(), repos.begin() + 2);
    EXPECT_EQ(repos[0], alpha);
    EXPECT_EQ(repos[1], beta);
}

// An entry is judged by what its link points to but listed under the path of the link. A target
// without .git is dropped, and a link to nothing is passed over without an error.
TEST(SyncedRepos, SymbolicLinksAreFollowed) {
    TempHome home;
    TempDir elsewhere;
    fs::create_directories(elsewhere.path() / "repo" / ".git");
    fs::create_directories(elsewhere.path() / "bare");
    const fs::path agents = home.root() / "psyches" / "tracked" / "agents";
    fs::create_directories(agents);
    fs::create_directory_symlink(elsewhere.path() / "repo", agents / "linked");
    fs::create_directory_symlink(elsewhere.path() / "bare", agents / "linked-without-git");
    fs::create_directory_symlink(elsewhere.path() / "missing", agents / "dangling");
    EXPECT_EQ(list_synced_repos(home.home()), std::vector<fs::path>{agents / "linked"});
}

}  // namespace
}  // namespace zib
