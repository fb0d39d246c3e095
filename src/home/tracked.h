#pragma once
// The tracked directory: the bare "seed" repository, the worktrees agents
// and projects work in (branches "a-<id>" and "p-<id>"), and the synced
// repository directories. Everything is asked of git and the file system
// afresh on every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home/layout.h"

namespace zib {

// tracked_dir(home) / "seed" (creates the tracked directory when missing).
std::filesystem::path seed_dir(const Home& home);

// One worktree as "git worktree list --porcelain" lists it.
struct WorktreeEntry {
    std::string path;                   // as git printed it
    std::optional<std::string> branch;  // full reference; absent when detached
    bool bare = false;                  // the bare repository itself
    bool prunable = false;
    friend bool operator==(const WorktreeEntry&, const WorktreeEntry&) = default;
};

enum class WorktreeKind { Agent, Project, Seed };

// Clean, Dirty with the number of changed paths, or Local with the number
// of local commits.
struct WorktreeState {
    enum class Kind { Clean, Dirty, Local };
    Kind kind = Kind::Clean;
    std::uint64_t count = 0;  // 0 for Clean

    static WorktreeState clean() { return {Kind::Clean, 0}; }
    static WorktreeState dirty(std::uint64_t changed) { return {Kind::Dirty, changed}; }
    static WorktreeState local(std::uint64_t commits) { return {Kind::Local, commits}; }
    friend bool operator==(const WorktreeState&, const WorktreeState&) = default;
};

struct WorktreeRow {
    WorktreeState state;
    std::string id;      // agent or project id; empty for the seed
    std::string branch;  // without "refs/heads/"; empty for the seed
    WorktreeKind kind = WorktreeKind::Seed;
    friend bool operator==(const WorktreeRow&, const WorktreeRow&) = default;
};

struct TrackedScan {
    std::vector<WorktreeRow> worktrees;         // in git's order
    std::vector<std::string> orphan_worktrees;  // names under seed/worktrees, no repeats
    bool initialized = false;                   // git started and seed/HEAD exists
    bool git_missing = false;                   // git could not be started at all
    friend bool operator==(const TrackedScan&, const TrackedScan&) = default;
};

// Classifies the seed's worktrees and finds the orphaned ones. Never fails;
// a failing git call counts as empty output.
TrackedScan scan_tracked_worktrees(const Home& home);

// The entries of "git worktree list --porcelain" output (LF or CRLF lines).
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text);

// "refs/heads/a-<id>" -> (Agent, id); "refs/heads/p-<id>" -> (Project, id);
// nothing for any other reference or an empty id.
std::optional<std::pair<WorktreeKind, std::string>> worktree_owner_from_branch(
    std::string_view reference);

// The worktree names of "git worktree prune --dry-run --verbose" output, in
// line order, repeats kept.
std::vector<std::string> parse_prune_dry_run(std::string_view text);

// The directories under tracked "agents" and then "projects" that hold a
// ".git", in listing order.
std::vector<std::filesystem::path> list_synced_repos(const Home& home);

}  // namespace zib
