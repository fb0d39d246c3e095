// The tracked directory's parsers of git output and the synced repository
// listing.

#include "home/tracked.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// "git worktree list --porcelain" of a seed with an agent and a project
// worktree, a detached one, a locked one and one deleted by hand.
constexpr std::string_view kListing =
    "worktree /home/u/psyches/tracked/seed\n"
    "bare\n"
    "\n"
    "worktree /home/u/psyches/tracked/agents/alpha\n"
    "HEAD e5230b76029db3fced14f08f51d408d44379f105\n"
    "branch refs/heads/a-alpha\n"
    "\n"
    "worktree /home/u/psyches/tracked/projects/site\n"
    "HEAD e5230b76029db3fced14f08f51d408d44379f105\n"
    "branch refs/heads/p-site\n"
    "\n"
    "worktree /home/u/wt/det\n"
    "HEAD e5230b76029db3fced14f08f51d408d44379f105\n"
    "detached\n"
    "\n"
    "worktree /home/u/wt/gone-1\n"
    "HEAD e5230b76029db3fced14f08f51d408d44379f105\n"
    "branch refs/heads/a-gone\n"
    "prunable gitdir file points to non-existent location\n"
    "\n"
    "worktree /home/u/wt/locked\n"
    "HEAD e5230b76029db3fced14f08f51d408d44379f105\n"
    "branch refs/heads/a-locked\n"
    "locked on usb\n"
    "\n";

// The four values are the path, the branch reference, bare and prunable. HEAD, detached and locked
// lines leave no trace in an entry: det just has no branch, and the locked worktree looks like an
// ordinary one.
std::vector<WorktreeEntry> expected_listing_entries() {
    return {
        {"/home/u/psyches/tracked/seed", std::nullopt, true, false},
        {"/home/u/psyches/tracked/agents/alpha", "refs/heads/a-alpha", false, false},
        {"/home/u/psyches/tracked/projects/site", "refs/heads/p-site", false, false},
        {"/home/u/wt/det", std::nullopt, false, false},
        {"/home/u/wt/gone-1", "refs/heads/a-gone", false, true},
        {"/home/u/wt/locked", "refs/heads/a-locked", false, false},
    };
}

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb".
std::string with_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(WorktreePorcelain, ParsesEveryKindOfBlock) {
    EXPECT_EQ(parse_worktree_porcelain(kListing), expected_listing_entries());
}

TEST(WorktreePorcelain, CarriageReturnsAndMissingFinalBlankLineParseTheSame) {
    EXPECT_EQ(parse_worktree_porcelain(with_crlf(kListing)), expected_listing_entries());
    std::string_view no_tail = kListing;
    // The listing ends in "locked on usb" and two line feeds. Dropping both takes away the blank
    // line and the end of the last line, so the last block has to be stored when the text runs
    // out.
    no_tail.remove_suffix(2);
    EXPECT_EQ(parse_worktree_porcelain(no_tail), expected_listing_entries());
}

TEST(WorktreePorcelain, LineRules) {
    struct Case {
        const char* text;
        std::vector<WorktreeEntry> expected;
    };
    // A blank line ends a block and further blank lines add nothing, so the last case gives /e, /f
    // and /g. Nothing carries over between blocks: the branch in the block without a path does not
    // reach /b. Marker lines must match in full or, for prunable, be followed by a blank: "bare
    // repository" and "prunable-ish" set neither flag.
    const Case cases[] = {
        {"", {}},
        {"\n\n\n", {}},
        // A block without a path line yields nothing.
        {"HEAD abc\nbranch refs/heads/a-x\n\nworktree /b\n", {{"/b", std::nullopt, false, false}}},
        // Trailing white space goes; a later path line wins; the bare
        // "prunable" marker and one with a reason both count.
        {"worktree /a  \t\nworktree /a2\nbranch refs/heads/p-q \nprunable\n",
         {{"/a2", "refs/heads/p-q", false, true}}},
        {"worktree /c\nprunable reason here\n", {{"/c", std::nullopt, false, true}}},
        // Near misses are ignored.
        {"worktree /d\nbare repository\nprunable-ish\nworktree\n",
         {{"/d", std::nullopt, false, false}}},
        // Paths keep inner blanks.
        {"worktree /with space/x\n", {{"/with space/x", std::nullopt, false, false}}},
        // A single blank line does not split a block; two do.
        {"worktree /e\n\nworktree /f\n\n\nworktree /g\n",
         {{"/e", std::nullopt, false, false},
          {"/f", std::nullopt, false, false},
          {"/g", std::nullopt, false, false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_worktree_porcelain(c.text), c.expected) << c.text;
}

TEST(WorktreeOwner, FromBranchReference) {
    using Owner = std::optional<std::pair<WorktreeKind, std::string>>;
    struct Case {
        const char* reference;
        Owner expected;
    };
    // The reference has to start with refs/heads/, then a- for an agent or p- for a project, in
    // lower case, and then at least one character. One prefix is taken off and the rest is the id
    // as it stands: a-p-x is the agent p-x, and p-a- is the project a-.
    const Case cases[] = {
        {"refs/heads/a-alpha", std::pair{WorktreeKind::Agent, std::string("alpha")}},
        {"refs/heads/p-site", std::pair{WorktreeKind::Project, std::string("site")}},
        {"refs/heads/a-p-x", std::pair{WorktreeKind::Agent, std::string("p-x")}},
        {"refs/heads/p-a-", std::pair{WorktreeKind::Project, std::string("a-")}},
        {"refs/heads/a-a", std::pair{WorktreeKind::Agent, std::string("a")}},
        {"refs/heads/a-", std::nullopt},
        {"refs/heads/p-", std::nullopt},
        {"refs/heads/main", std::nullopt},
        {"refs/heads/", std::nullopt},
        {"refs/remotes/origin/a-alpha", std::nullopt},
        {"a-alpha", std::nullopt},
        {"refs/heads/A-alpha", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(worktree_owner_from_branch(c.reference), c.expected) << c.reference;
}

TEST(PruneDryRun, NamesFromRemovingLines) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    // After white space at the ends is trimmed, a line must begin with Removing; the warning line,
    // which has it further in, gives nothing. The name starts after the first worktrees/, so
    // a/worktrees/b keeps its second one, and ends at a colon or white space, the no-break space
    // included. An empty name is dropped. Repeats are kept here; the scan drops them.
    const Case cases[] = {
        {"Removing worktrees/gone-1: gitdir file points to non-existent location\n", {"gone-1"}},
        {"Removing worktrees/gone-1: a\r\nRemoving worktrees/gone-1: b\r\nRemoving worktrees/x: c",
         {"gone-1", "gone-1", "x"}},
        {"  Removing worktrees/pad: reason  \n", {"pad"}},
        {"Removing worktrees/sp ace: reason\n", {"sp"}},
        {"Removing worktrees/tab\there\n", {"tab"}},
        {"Removing worktrees/nbsp\xC2\xA0tail\n", {"nbsp"}},
        {"Removing worktrees/no-colon\n", {"no-colon"}},
        {"Removing worktrees/a/worktrees/b: x\n", {"a/worktrees/b"}},
        {"Removing worktrees/: empty name\n", {}},
        {"Removing stale worktrees/odd: x\n", {"odd"}},
        {"Would remove worktrees/gone: x\nwarning: Removing worktrees/w: y\n", {}},
        {"Removing something else\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_prune_dry_run(c.text), c.expected) << c.text;
}

// Asking for the path does not create the seed, so a home without one stays recognisable as not
// initialized.
TEST(TrackedLayout, SeedDirIsInsideTheTrackedDirectory) {
    test::TempHome home;
    EXPECT_EQ(seed_dir(home.home()), home.root() / "psyches" / "tracked" / "seed");
    EXPECT_TRUE(fs::is_directory(home.root() / "psyches" / "tracked"));
    EXPECT_FALSE(fs::exists(seed_dir(home.home())));
}

// Missing agents and projects directories count as empty ones and raise no error.
TEST(SyncedRepos, NothingWithoutAgentsOrProjects) {
    test::TempHome home;
    EXPECT_TRUE(list_synced_repos(home.home()).empty());
    EXPECT_TRUE(fs::is_directory(home.root() / "psyches" / "tracked"));
}

TEST(SyncedRepos, DirectoriesHoldingGitAgentsFirst) {
    test::TempHome home;
    const fs::path tracked = home.root() / "psyches" / "tracked";
    fs::create_directories(tracked / "agents" / "alpha" / ".git");
    // A linked worktree has a .git file naming its repository, not a directory, so both forms
    // count. The path in it is not followed: /somewhere need not be a repository.
    test::write_file(tracked / "agents" / "beta" / ".git", "gitdir: /somewhere\n");
    fs::create_directories(tracked / "agents" / "no-git");
    test::write_file(tracked / "agents" / "plain-file", "x");
    fs::create_directories(tracked / "projects" / "site" / ".git");
    fs::create_directories(tracked / "projects" / "empty");

    const std::vector<fs::path> repos = list_synced_repos(home.home());
    ASSERT_EQ(repos.size(), 3u);
    // Agents precede projects, so site is at index 2, but the order within agents is left open and
    // the two are sorted first.
    std::vector<fs::path> agents(repos.begin(), repos.begin() + 2);
    std::sort(agents.begin(), agents.end());
    EXPECT_EQ(agents,
              (std::vector<fs::path>{tracked / "agents" / "alpha", tracked / "agents" / "beta"}));
    EXPECT_EQ(repos[2], tracked / "projects" / "site");
}

}  // namespace
}  // namespace zib
