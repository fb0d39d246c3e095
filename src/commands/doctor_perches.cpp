// Perch consistency: offline self and psyche perches, ids present both flat
// and nested, nested psyches without their host, and workers gone offline.

#include <filesystem>
#include <string>
#include <unordered_map>

#include "base/fs_util.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_cleanup.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// (id, directory) for every directory in a perch position whose name is text
// and that holds an entry named info.json, in the walk's interleaved order;
// the record is not read.
std::vector<std::pair<std::string, fs::path>> perch_dirs_with_record(const fs::path& zibery) {
    // Positions come back in the walk's order and are filtered here, so the caller can rely on
    // that order when it picks the first flat copy of an id.
    std::vector<std::pair<std::string, fs::path>> found;
    const auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    // Without positions the list is empty, and check_duplicate_perches then ends with its summary
    // row alone.
    if (!positions) return found;
    for (const PerchPosition& pos : *positions) {
        // The name is tested first because it is dereferenced below as the id; a directory whose
        // name is not text has no id to be grouped under.
        if (pos.name && path_exists(info_json_path(pos.dir)))
            found.emplace_back(*pos.name, pos.dir);
    }
    return found;
}

}  // namespace

bool is_nested_psyche_dir(const fs::path& dir) {
    // The place decides before the name: a directory called "alpha-psyche" that sits in a flat
    // position gives false here.
    if (!is_nested_perch_dir(dir)) return false;
    const auto name = final_name_text(dir);
    // The optional name is tested before it is used, so a name that is not text gives false.
    return name && name->ends_with(names::psyche_suffix);
}

bool is_nested_worker_dir(const fs::path& dir) {
    // check_offline_perches uses this to leave workers out and orphan_workers_row uses it to count
    // them, so a change here moves perches between the two checks.
    if (!is_nested_perch_dir(dir)) return false;
    const auto name = final_name_text(dir);
    return name && is_worker_id(*name);
}

std::vector<CheckRow> check_offline_perches(const Context& context, bool /*fix*/) {
    static constexpr const char* kRowPrefix = "perch:";
    static constexpr const char* kOffline = "OFFLINE ";
    static constexpr const char* kSelf = "self";
    static constexpr const char* kPsyche = "psyche";
    static constexpr const char* kTail = " perch (persists per D-05)";

    std::vector<CheckRow> rows;
    for (const PerchEntry& entry : scan_perches(context.home)) {
        // Workers are matched by directory and by id, since a flat worker fails the nested test;
        // orphan_workers_row reports them instead. Online perches need no row.
        if (is_nested_worker_dir(entry.dir) || is_worker_id(entry.id) ||
            is_perch_dir_online(entry.dir, entry.info)) {
            continue;
        }
        // Stays null for the states that get no row, which the test after the switch relies on.
        const char* kind = nullptr;
        switch (entry.info.state) {
            case PerchState::Listener:
            case PerchState::Live:
                kind = kSelf;
                break;
            case PerchState::Psyche:
                kind = kPsyche;
                break;
            // These states are spelled out instead of being caught by a default, so a compiler
            // that warns about unhandled enumerators can point here when a state is added.
            case PerchState::Capsule:
            case PerchState::Spine:
            case PerchState::Touch:
            case PerchState::Working:
                break;
        }
        if (kind == nullptr) continue;
        // One operand has to be a std::string, as two C strings cannot be added. An offline Live
        // perch "alpha" gives "perch:alpha" with "OFFLINE self perch (persists per D-05)".
        rows.push_back(
            {kRowPrefix + entry.id, kOffline + std::string(kind) + kTail, CheckLevel::Warn});
    }
    return rows;
}

// Groups the recorded directories by id first, then judges each id on its own. Without fix nothing
// is deleted and the row only carries a hint; with fix the flat copy may be removed, never the
// nested one.
std::vector<CheckRow> check_duplicate_perches(const Context& context, bool fix) {
    static constexpr const char* kSummaryName = "duplicate perches";
    static constexpr const char* kNone = "no flat+nested duplicates detected";
    static constexpr const char* kRowPrefix = "perch:";
    static constexpr const char* kDuplicate =
        "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
    static constexpr const char* kAliveHint = " (pid alive \u2014 manual cleanup pending death)";
    static constexpr const char* kDeadHint = " (pid dead \u2014 pass --fix to auto-clean)";
    static constexpr const char* kRefused =
        " (pid dead but flat path hosts non-empty nested/ \u2014 refused hard delete to preserve "
        "children)";
    static constexpr const char* kAutoCleaned = " (auto-cleaned)";
    static constexpr const char* kNotRemoved = " (pid dead \u2014 could not remove flat copy)";
    static constexpr const char* kKeptOpen = " (pid dead \u2014 kept flat copy: ";
    static constexpr const char* kKeptClose = ")";

    // The directories found for each id, in the order found; ids in the
    // order of their first directory.
    const fs::path zibery = zibery_dir(context.home);
    // The map has no order of its own, so this list keeps the rows in the order of the walk.
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::vector<fs::path>> dirs_by_id;
    for (auto& [id, dir] : perch_dirs_with_record(zibery)) {
        // try_emplace leaves an existing list alone, so a second directory of the same id is
        // appended to the first one's list and the id is listed once.
        auto [it, inserted] = dirs_by_id.try_emplace(id);
        if (inserted) ids.push_back(id);
        it->second.push_back(std::move(dir));
    }

    std::vector<CheckRow> rows;
    for (const std::string& id : ids) {
        const std::vector<fs::path>& dirs = dirs_by_id.at(id);
        // Points into the list held by dirs_by_id, which is not changed while the rows are built,
        // so the pointer stays valid through the removal below.
        const fs::path* flat = nullptr;
        bool has_nested = false;
        for (const fs::path& dir : dirs) {
            if (is_nested_perch_dir(dir)) {
                has_nested = true;
            } else if (flat == nullptr) {
                // Only the first flat directory is kept; it is the one tested for life and
                // removed.
                flat = &dir;
            }
        }
        // Both kinds are needed: an id found only flat, or several times but only nested, is no
        // duplicate for this check.
        if (flat == nullptr || !has_nested) continue;

        std::string detail = kDuplicate;
        // Taken before anything is removed, because the answer decides whether the directory may
        // be touched at all. In fix mode an online copy is left in place and its row keeps the
        // plain text.
        const bool online = is_perch_dir_online(*flat);
        if (!fix) {
            detail += online ? kAliveHint : kDeadHint;
        } else if (!online) {
            // Must come before the removal: the nested perches live below the flat directory and
            // would go with it.
            if (hosts_nested_dirs(*flat)) {
                detail += kRefused;
            } else {
                // A flat copy that is a symbolic link loses the link only;
                // one whose spool holds unread mail keeps it (soft-cleaned).
                const PerchTreeRemoval removal = remove_perch_tree(zibery, *flat);
                // Three outcomes are told apart: the copy is gone, parts of it were kept on
                // purpose and are named in the row, or it was neither removed nor has kept parts
                // to name.
                if (removal.removed) {
                    detail += kAutoCleaned;
                } else if (!removal.kept.empty()) {
                    detail += kKeptOpen + kept_parts_text(removal.kept, final_name_lossy(*flat)) +
                              kKeptClose;
                } else {
                    detail += kNotRemoved;
                }
            }
        }
        // The row is a warning even after a successful clean-up, so the passing summary appears
        // only on a run that found no duplicate.
        rows.push_back({kRowPrefix + id, std::move(detail), CheckLevel::Warn});
    }
    if (rows.empty()) rows.push_back({kSummaryName, kNone, CheckLevel::Pass});
    return rows;
}

std::vector<CheckRow> check_orphan_psyches(const Context& context, bool /*fix*/) {
    static constexpr const char* kSummaryName = "orphan psyches";
    static constexpr const char* kNone = "all psyche perches have a present parent Self";
    static constexpr const char* kRowPrefix = "perch:";
    static constexpr const char* kOrphan = "orphan psyche ";
    static constexpr const char* kUnderMissing = " under missing parent ";
    static constexpr const char* kUnnamedHost = "?";

    std::vector<CheckRow> rows;
    for (const PerchEntry& entry : scan_perches(context.home)) {
        if (!is_nested_psyche_dir(entry.dir)) continue;
        // Two steps up, past the "nested" directory: from alpha/nested/alpha-psyche the host is
        // alpha.
        const fs::path host = entry.dir.parent_path().parent_path();
        // The host's record decides, not its directory: a host that still exists but has no
        // info.json counts as missing.
        if (path_exists(info_json_path(host))) continue;
        std::string host_name = kUnnamedHost;
        // A path such as a root has no last component; the host is then shown as "?", as is one
        // whose name is not text.
        if (!host.filename().empty()) {
            if (auto text = final_name_text(host)) host_name = std::move(*text);
        }
        rows.push_back({kRowPrefix + entry.id, kOrphan + entry.id + kUnderMissing + host_name,
                        CheckLevel::Warn});
    }
    if (rows.empty()) rows.push_back({kSummaryName, kNone, CheckLevel::Pass});
    return rows;
}

namespace {

CheckRow orphan_workers_row(const Context& context) {
    static constexpr const char* kName = "orphan workers";
    static constexpr const char* kFound =
        " orphan worker perches detected (cleaned at next $LIVE start or signoff)";
    static constexpr const char* kNone = "no orphan worker perches detected";

    // Nested workers and flat ones (these with or without a record) count
    // when they fail liveness test 1.
    std::uint64_t count = 0;
    // Walks the positions directly instead of using scan_perches, since that goes by records and a
    // worker left without one has to be counted too.
    if (const auto positions =
            walk_perch_positions(zibery_dir(context.home), WalkOrder::Interleaved)) {
        for (const PerchPosition& pos : *positions) {
            // A nested position is judged by its directory, a flat one by the name the walk gives,
            // which may be absent and is tested before use.
            const bool worker =
                pos.nested ? is_nested_worker_dir(pos.dir) : pos.name && is_worker_id(*pos.name);
            if (worker && !is_perch_dir_online(pos.dir)) ++count;
        }
    }
    // All orphans share one row: three of them give a single warning that starts with "3 orphan
    // worker perches detected".
    if (count > 0) return {kName, std::to_string(count) + kFound, CheckLevel::Warn};
    return {kName, kNone, CheckLevel::Pass};
}

}  // namespace

std::vector<CheckRow> check_orphan_workers(const Context& context, bool /*fix*/) {
    return {orphan_workers_row(context)};
}

}  // namespace zib
