// The tracked directory's seed repository and its worktrees, read through
// git, and the synced repository directories beside them.

#include "home/tracked.h"

#include <algorithm>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "home/git.h"
#include "home/layout.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// Splits at line feeds; a carriage return right before a line feed is
// dropped. A final line without a line feed counts; the empty remainder
// after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The returned views point into text, so its buffer must outlive them. For example, "a\r\nb\r"
    // gives "a" and "b\r": the last carriage return stays because no line feed follows it.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// The length of the code point starting at text[0] and whether it is white
// space; a byte that starts no well-formed sequence counts as one non-space
// character.
std::pair<std::size_t, bool> next_char(std::string_view text) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_at(text, 0, cp);
    // A length of 1 rather than 0 keeps a caller that steps by the length moving past a malformed
    // byte.
    if (len == 0) return {1, false};
    return {len, is_unicode_white_space(cp)};
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The last component of a worktree path as git printed it; nothing when
// there is none (a root) or it is not valid text.
std::optional<std::string> last_component(const std::string& path) {
    fs::path p = path_from_utf8(path);
    // A path with a trailing slash has an empty file name, so "/x/a-7/" goes by its parent
    // "/x/a-7". A root is its own parent and still has no name afterwards.
    if (!p.has_filename()) p = p.parent_path();
    auto name = final_name_text(p);
    if (!name || name->empty() || *name == "." || *name == "..") return std::nullopt;
    return name;
}

// Standard output of a git call, or the empty text when it failed.
std::string git_or_empty(const std::vector<std::string>& args) {
    auto out = run_git(args, std::nullopt, GIT_DEFAULT_TIMEOUT);
    return out ? std::move(out).value() : std::string();
}

// Uncommitted changes win over local commits: the commits are counted only when status lists no
// path. With three changed paths and two local commits the result is dirty(3), and the commits go
// unmentioned.
WorktreeState classify_worktree(const std::string& path) {
    std::uint64_t changed = 0;
    for (std::string_view line : split_lines(git_or_empty({"-C", path, "status", "--porcelain"})))
        if (!line.empty()) ++changed;
    if (changed > 0) return WorktreeState::dirty(changed);

    const std::string count_text = git_or_empty({"-C", path, "rev-list", "--count", "HEAD"});
    // The count arrives with a line feed, hence the trimming. "4\n" gives local(3) and "1\n" gives
    // Clean. Empty output from a failed call reads as 0, which the test below keeps from wrapping
    // round when 1 is subtracted.
    const std::uint64_t commits = parse_u64_decimal(trim_white_space(count_text)).value_or(0);
    // The first commit is the seed's own; only those after it are local.
    const std::uint64_t local = commits > 0 ? commits - 1 : 0;
    return local > 0 ? WorktreeState::local(local) : WorktreeState::clean();
}

void add_unless_present(std::vector<std::string>& names, std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
}

}  // namespace

fs::path seed_dir(const Home& home) {
    return tracked_dir(home) / names::seed;
}

std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text) {
    // Line ends are reduced to plain line feeds first, because the search for the blank line
    // between entries looks for "\n\n", which "\r\n\r\n" does not contain.
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized.push_back(text[i]);
    }

    std::vector<WorktreeEntry> entries;
    std::string_view rest = normalized;
    // Each pass takes the text up to the next blank line as one entry; the last pass takes what
    // remains. Output that ends in a blank line leaves an empty last block, which has no path and
    // so adds nothing.
    for (;;) {
        const std::size_t gap = rest.find("\n\n");
        const std::string_view block = rest.substr(0, gap);

        std::optional<std::string> path;
        WorktreeEntry entry;
        for (std::string_view line : split_lines(block)) {
            line = trim_end_white_space(line);
            if (line.empty()) continue;
            if (starts_with(line, "worktree ")) {
                path = std::string(line.substr(9));
            } else if (starts_with(line, "branch ")) {
                entry.branch = std::string(line.substr(7));
            } else if (line == "bare") {
                // The attributes are matched as whole lines or with their following space, so a
                // longer word that merely starts the same way is not taken for one. "prunable" may
                // stand alone or carry a reason.
                entry.bare = true;
            } else if (line == "prunable" || starts_with(line, "prunable ")) {
                entry.prunable = true;
            }
        }
        // Only a block with a "worktree" line becomes an entry; lines of other kinds are ignored.
        if (path) {
            entry.path = std::move(*path);
            entries.push_back(std::move(entry));
        }

        if (gap == std::string_view::npos) break;
        rest.remove_prefix(gap + 2);
    }
    return entries;
}

std::optional<std::pair<WorktreeKind, std::string>> worktree_owner_from_branch(
    std::string_view reference) {
    if (!starts_with(reference, kHeadsPrefix)) return std::nullopt;
    const std::string_view name = reference.substr(kHeadsPrefix.size());
    if (starts_with(name, "a-")) {
        // "refs/heads/a-" has nothing after the dash, so it names no agent; "refs/heads/a-7" gives
        // the id "7".
        if (name.size() == 2) return std::nullopt;
        return std::pair{WorktreeKind::Agent, std::string(name.substr(2))};
    }
    if (starts_with(name, "p-") && name.size() > 2)
        return std::pair{WorktreeKind::Project, std::string(name.substr(2))};
    return std::nullopt;
}

std::vector<std::string> parse_prune_dry_run(std::string_view text) {
    constexpr std::string_view marker = "worktrees/";
    std::vector<std::string> names;
    for (std::string_view line : split_lines(text)) {
        line = trim_white_space(line);
        const std::size_t at = line.find(marker);
        // Both the opening word and the marker are needed, so other messages that mention a
        // worktree path are passed over.
        if (at == std::string_view::npos || !starts_with(line, "Removing")) continue;
        std::string_view after = line.substr(at + marker.size());
        std::size_t end = 0;
        // The name runs to the first colon or white space: "Removing worktrees/a-7: gone" gives
        // "a-7". Stepping by whole code points lets white space of several bytes end it too, and
        // keeps the cut from falling inside a character.
        while (end < after.size() && after[end] != ':') {
            const auto [len, space] = next_char(after.substr(end));
            if (space) break;
            end += len;
        }
        if (end > 0) names.emplace_back(after.substr(0, end));
    }
    return names;
}

TrackedScan scan_tracked_worktrees(const Home& home) {
    TrackedScan scan;
    // Only a failure to start git counts as git missing. If the probe fails in another way the
    // scan goes on, and later failing calls read as empty output.
    if (auto probe = run_git({"--version"}, std::nullopt, GIT_DEFAULT_TIMEOUT);
        probe.is_err() && probe.error().kind == GitError::Kind::SpawnFailed) {
        scan.git_missing = true;
        return scan;
    }

    const fs::path seed = seed_dir(home);
    // Without a seed repository both flags stay false, which sets this case apart from a missing
    // git.
    if (!path_exists(seed / "HEAD")) return scan;
    const std::string seed_text = path_display(seed);

    const std::string listing = git_or_empty({"-C", seed_text, "worktree", "list", "--porcelain"});
    for (const WorktreeEntry& entry : parse_worktree_porcelain(listing)) {
        // The bare entry is the seed itself. It is handled before the branch test below, which
        // would drop it for having no branch.
        if (entry.bare) {
            scan.worktrees.push_back(
                WorktreeRow{WorktreeState::clean(), {}, {}, WorktreeKind::Seed});
            continue;
        }
        // A prunable entry is recorded as an orphan and never classified, since its working
        // directory may no longer be there for git to run in.
        if (entry.prunable) {
            if (auto name = last_component(entry.path))
                scan.orphan_worktrees.push_back(std::move(*name));
            continue;
        }
        // Detached worktrees, and those on branches that follow neither naming form, are left out
        // of the result altogether.
        if (!entry.branch) continue;
        auto owner = worktree_owner_from_branch(*entry.branch);
        if (!owner) continue;
        WorktreeRow row;
        row.kind = owner->first;
        row.id = std::move(owner->second);
        // The prefix is certain to be present, because an owner is found only for references that
        // begin with it.
        row.branch = entry.branch->substr(kHeadsPrefix.size());
        row.state = classify_worktree(entry.path);
        scan.worktrees.push_back(std::move(row));
    }

    // The dry run removes nothing. It is a second source of orphans beside the prunable entries
    // above, so a name that both report is added once.
    const std::string dry_run =
        git_or_empty({"-C", seed_text, "worktree", "prune", "--dry-run", "--verbose"});
    for (std::string& name : parse_prune_dry_run(dry_run))
        add_unless_present(scan.orphan_worktrees, std::move(name));

    // Set even when the listing came back empty: it says that the seed exists, not that git listed
    // anything.
    scan.initialized = true;
    return scan;
}

std::vector<fs::path> list_synced_repos(const Home& home) {
    const fs::path tracked = tracked_dir(home);
    std::vector<fs::path> repos;
    for (const std::string_view group : {names::agents, names::projects}) {
        const auto entries = list_directory(tracked / group);
        if (!entries) continue;
        for (const fs::path& entry : *entries) {
            // ".git" need only exist, not be a directory, because in a linked worktree it is a
            // file.
            if (is_dir(entry) && path_exists(entry / ".git")) repos.push_back(entry);
        }
    }
    return repos;
}

}  // namespace zib
