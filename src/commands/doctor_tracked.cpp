// The tracked-repository check: git present, the seed initialized, every
// toolkit worktree with its owner, branch and state, each agent's last
// whereabouts, and the orphaned worktrees, which fix mode prunes.

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "commands/doctor_internal.h"  // IWYU pragma: keep
#include "home/git.h"
#include "home/tracked.h"
#include "home/tracked_agent.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Shared by the rows that describe no single worktree by name, and by the detail rows below an
// agent.
constexpr const char* kName = "tracked";

// "clean", "dirty (N modified)" or "N local", and the row's level.
std::pair<std::string, CheckLevel> state_text(const WorktreeState& state) {
    // The count matters only for the last two kinds: Dirty with 3 gives "dirty (3 modified)" as a
    // warning, Local with 2 gives "2 local" and passes.
    switch (state.kind) {
        case WorktreeState::Kind::Clean:
            return {"clean", CheckLevel::Pass};
        case WorktreeState::Kind::Dirty:
            return {"dirty (" + std::to_string(state.count) + " modified)", CheckLevel::Warn};
        case WorktreeState::Kind::Local:
            return {std::to_string(state.count) + " local", CheckLevel::Pass};
    }
    // Reached only by a value outside the listed kinds; it reads as clean.
    return {"clean", CheckLevel::Pass};
}

void append_agent_summary(const Context& context, std::vector<CheckRow>& rows,
                          const std::string& id) {
    const auto summary = tracked_agent_summary(context.home, id, context.env("COMPUTERNAME"));
    // An agent without a summary gets neither row, not even the path.
    if (!summary) return;
    // The leading spaces set this row and the next under the agent's own, so the caller must
    // append them directly after it.
    rows.push_back({kName,
                    "  last_started=" + summary->last_started +
                        ", last_machine=" + summary->last_machine +
                        ", last_project=" + summary->last_project.value_or("-"),
                    CheckLevel::Pass});
    rows.push_back({kName, "  path=" + path_display(tracked_agent_info_path(context.home, id)),
                    CheckLevel::Pass});
}

}  // namespace

std::vector<CheckRow> check_tracked(const Context& context, bool fix) {
    const TrackedScan scan = scan_tracked_worktrees(context.home);
    // Tested before the initialized flag, because nothing can be said about the seed without git;
    // each of these two cases ends the check with a single row.
    if (scan.git_missing) {
        return {{kName,
                 "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                 CheckLevel::Fail}};
    }
    if (!scan.initialized) {
        return {{kName, "not yet initialized (will auto-init on first commune/signoff)",
                 CheckLevel::Pass}};
    }

    const fs::path seed = seed_dir(context.home);
    std::vector<CheckRow> rows;
    for (const WorktreeRow& wt : scan.worktrees) {
        if (wt.kind == WorktreeKind::Seed) {
            // The seed gets a fixed row that always passes: its own worktree state is not shown
            // here.
            rows.push_back({kName, "seed initialized at " + path_display(seed), CheckLevel::Pass});
            continue;
        }
        const bool agent = wt.kind == WorktreeKind::Agent;
        auto [state, level] = state_text(wt.state);
        // An agent "alpha" gives the row name "tracked:agent:alpha"; the level comes from the
        // worktree's state.
        rows.push_back({std::string("tracked:") + (agent ? "agent" : "project") + ":" + wt.id,
                        wt.id + " \u2192 " + wt.branch + " \u2192 " + state, level});
        if (agent) append_agent_summary(context, rows, wt.id);
    }

    // Orphans are listed before they are pruned, in fix mode too.
    for (const std::string& name : scan.orphan_worktrees) {
        rows.push_back({kName,
                        "orphan worktree at seed/worktrees/" + name + " (run --fix to prune)",
                        CheckLevel::Warn});
    }
    // Without orphans git is not run, so fix mode adds no row.
    if (fix && !scan.orphan_worktrees.empty()) {
        // "--expire=now" makes git prune stale entries whatever their age; without it recent ones
        // could be spared.
        const auto pruned = run_git({"-C", path_display(seed), "worktree", "prune", "--expire=now"},
                                    std::nullopt, GIT_DEFAULT_TIMEOUT);
        if (pruned) {
            // The number is taken from the scan made before the prune; the worktrees are not
            // scanned again.
            rows.push_back(
                {kName,
                 "pruned " + std::to_string(scan.orphan_worktrees.size()) + " orphan worktree(s)",
                 CheckLevel::Pass});
        } else {
            // A failed prune is only a warning, and the orphan rows above it stay as the list of
            // what was found.
            rows.push_back({kName, "prune failed: " + pruned.error().text(), CheckLevel::Warn});
        }
    }
    return rows;
}

}  // namespace zib
