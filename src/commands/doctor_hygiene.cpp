// Perch hygiene: ready markers left behind by dead perches, and directories
// in perch positions that hold no perch record.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#endif

#include "base/fs_util.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_cleanup.h"
#include "home/perch_record.h"
#include "home/perch_removal.h"
#include "home/perch_walk.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Judges perch positions by their signs of life and by their info.json, and in fix mode clears
// what is found dead or orphaned. Both checks take their candidates from walk_perch_positions and
// ask wrapper_owner_id whose wrapper might still be using a directory. check_stale_perches removes
// no more than the ready marker, whereas check_orphan_dirs soft-cleans nested directories, removes
// flat ones as trees and then turns to removals left unfinished. A finding stays a Warn row even
// after its repair, and the Pass summary is added just when nothing was found.
constexpr std::string_view kPsycheSuffix = names::psyche_suffix;

// The candidate's age is measured against its last modification; a time
// that cannot be read spares nothing.
bool spared_by_grace(const fs::path& candidate) {
    std::error_code ec;
    const fs::file_time_type mtime = fs::last_write_time(candidate, ec);
    if (ec) return false;
    // Both times come from the file clock, so their difference is a true age; system_clock may
    // count from another epoch.
    return within_orphan_grace(mtime, fs::file_time_type::clock::now());
}

}  // namespace

// Gives the id under which a wrapper's pid file is looked up. A name ending in the psyche suffix
// yields the part before it, nested or not. Any other nested name yields its host's name, and a
// flat one yields itself.
std::string wrapper_owner_id(const fs::path& candidate, std::string_view name, bool nested) {
    if (name.ends_with(kPsycheSuffix)) {
        return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    }
    if (nested) {
        // Two steps up from the candidate: for host/nested/child the first parent is host/nested
        // and the second is host. If the host has no usable name, the candidate's own name is the
        // fallback.
        const fs::path host = candidate.parent_path().parent_path();
        if (!host.filename().empty()) {
            if (auto host_name = final_name_text(host)) return *host_name;
        }
    }
    return std::string(name);
}

// Tells whether a flat directory is still needed as the host of others. One child directory is
// enough; plain files under the nested directory do not count.
bool hosts_nested_dirs(const fs::path& dir) {
    const fs::path nested = dir / names::nested;
    if (!is_dir(nested)) return false;
    const auto children = list_directory(nested);
    return children && std::any_of(children->begin(), children->end(),
                                   [](const fs::path& child) { return is_dir(child); });
}

bool within_orphan_grace(fs::file_time_type mtime, fs::file_time_type now) {
    // A time in the future would give a negative age, which is below the limit, and would spare
    // the directory until the clock caught up.
    if (mtime > now) return false;
    // The cast cuts off fractions: an age of 59.9 s counts as 59 and is spared, while 60 s exactly
    // is not.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime);
    return age.count() < ORPHAN_GRACE_SECS;
}

std::vector<CheckRow> check_stale_perches(const Context& context, bool fix) {
    static constexpr const char* kSummaryName = "stale perches";
    static constexpr const char* kUnreadable = "could not read zibery directory";
    static constexpr const char* kRowPrefix = "perch:";
    static constexpr const char* kStale = "stale (pid + parent_pid dead)";
    static constexpr const char* kRemoved = "stale -- removed ready file";
    static constexpr const char* kNotRemoved = "stale -- could not remove ready file";
    static constexpr const char* kActiveSuffix = " active, 0 stale";

    const fs::path zibery = zibery_dir(context.home);
    const auto candidates = walk_perch_positions(zibery, WalkOrder::Interleaved);
    // A walk that fails is told as a warning here, since a summary of 0 active would claim that
    // the perches had been looked at.
    if (!candidates) return {{kSummaryName, kUnreadable, CheckLevel::Warn}};

    std::vector<CheckRow> rows;
    std::uint32_t stale = 0;
    std::uint32_t active = 0;
    for (const PerchPosition& candidate : *candidates) {
        const fs::path ready = ready_marker_path(candidate.dir);
        // A position without a ready marker is neither active nor stale and adds to no count.
        if (!path_exists(ready)) continue;
        // The lossy name serves for the row's text and the wrapper lookup; the marker itself is
        // reached through candidate.dir, so odd bytes in a name do not change which file is
        // removed.
        const std::string& name = candidate.lossy_name;
        // Liveness test 3: pid, parent pid, then the wrapper's pid file.
        if (is_kept_alive_by_process_or_wrapper(
                context.home, candidate.dir,
                wrapper_owner_id(candidate.dir, name, candidate.nested))) {
            ++active;
            continue;
        }
        // Counted before the repair, so a run that removes each stale marker still gives no Pass
        // summary; the next run does.
        ++stale;
        if (fix) {
            // A ready marker that is a link loses the link; one reached
            // through a link (a perch or "nested" that is a link) stays.
            const bool removed = remove_file_below(zibery, ready);
            rows.push_back({kRowPrefix + name, removed ? kRemoved : kNotRemoved, CheckLevel::Warn});
        } else {
            rows.push_back({kRowPrefix + name, kStale, CheckLevel::Warn});
        }
    }
    // The active count is shown just when nothing is stale: three live perches give "3 active, 0
    // stale", but one stale perch beside them gives its own row alone.
    if (stale == 0)
        rows.push_back({kSummaryName, std::to_string(active) + kActiveSuffix, CheckLevel::Pass});
    return rows;
}

std::vector<CheckRow> check_orphan_dirs(const Context& context, bool fix) {
    static constexpr const char* kSummaryName = "orphan dirs";
    static constexpr const char* kNone = "no orphan perch directories detected";
    static constexpr const char* kSparedOpen = " (";
    static constexpr const char* kSparedClose = " candidate(s) within grace or wrapper-protected)";
    static constexpr const char* kRowPrefix = "perch:";
    static constexpr const char* kOrphanNested = "orphan nested perch (pass --fix to GC)";
    static constexpr const char* kOrphanFlat = "orphan top-level dir (pass --fix to GC)";
    static constexpr const char* kNoticeSymbol = "\u2716";
    static constexpr const char* kSoftCleanedNotice = "SOFT-CLEANED:";
    static constexpr const char* kSoftCleanedNoticeTail = " (nested orphan \u2014 data preserved)";
    static constexpr const char* kSoftCleaned =
        "soft-cleaned (nested \u2014 preserved info.json/spool.db)";
    static constexpr const char* kCleanedNotice = "CLEANED:";
    static constexpr const char* kCleanedNoticeTail = " (orphan top-level \u2014 dir removed)";
    static constexpr const char* kCleaned = "cleaned (top-level orphan removed)";
    static constexpr const char* kSoftCleanFailed =
        "soft-clean failed (nested \u2014 could not remove its markers or inbox messages)";
    static constexpr const char* kNotCleaned = "orphan top-level dir -- could not remove";
    static constexpr const char* kKept = "orphan top-level dir -- kept: ";
    static constexpr const char* kLeftover = "unfinished removal (pass --fix to finish)";
    static constexpr const char* kLeftoverRemoved = "unfinished removal -- finished";
    static constexpr const char* kLeftoverKept = "unfinished removal -- kept: ";
    static constexpr const char* kLeftoverNotRemoved = "unfinished removal -- could not remove";

    const fs::path zibery = zibery_dir(context.home);
    const auto candidates = walk_perch_positions(zibery, WalkOrder::Interleaved);
    // Unlike the stale check, this one gives no row at all when the walk fails.
    if (!candidates) return {};

    std::vector<CheckRow> rows;
    std::uint32_t orphans = 0;
    std::uint32_t spared = 0;
    for (const PerchPosition& position : *candidates) {
        // The presence of info.json settles it; its content is not read here.
        if (path_exists(info_json_path(position.dir))) continue;
        // The directory that holds nested perches can turn up as a position itself, but it is a
        // container and not a perch.
        if (position.name == names::nested) continue;
        const std::string& name = position.lossy_name;
        if (name.empty()) continue;
        const bool nested = position.nested;
        // A flat directory with nested directories in it is passed over, because removing it as a
        // tree would take those along. It is not counted as spared either.
        if (!nested && hosts_nested_dirs(position.dir)) continue;
        // Either reason is enough to spare a directory. For a nested one without the psyche
        // suffix, the wrapper asked about is its host's. The grace leaves time for a directory
        // that has just been made to get its info.json.
        if (psyche_wrapper_alive(context.home, wrapper_owner_id(position.dir, name, nested)) ||
            spared_by_grace(position.dir)) {
            ++spared;
            continue;
        }
        ++orphans;
        if (!fix) {
            rows.push_back(
                {kRowPrefix + name, nested ? kOrphanNested : kOrphanFlat, CheckLevel::Warn});
        } else if (nested) {
            // Refused through a link: a host or "nested" that is a link.
            if (soft_clean_perch(zibery, position.dir)) {
                context.tell(std::string(kNoticeSymbol) + " " + kSoftCleanedNotice + name +
                             kSoftCleanedNoticeTail);
                rows.push_back({kRowPrefix + name, kSoftCleaned, CheckLevel::Warn});
            } else {
                rows.push_back({kRowPrefix + name, kSoftCleanFailed, CheckLevel::Warn});
            }
        } else {
            // A flat candidate that is a symbolic link loses the link only;
            // one whose spool holds unread mail keeps it (soft-cleaned).
            const PerchTreeRemoval removal = remove_perch_tree(zibery, position.dir);
            if (removal.removed) {
                context.tell(std::string(kNoticeSymbol) + " " + kCleanedNotice + name +
                             kCleanedNoticeTail);
                rows.push_back({kRowPrefix + name, kCleaned, CheckLevel::Warn});
            } else if (!removal.kept.empty()) {
                rows.push_back({kRowPrefix + name, kKept + kept_parts_text(removal.kept, name),
                                CheckLevel::Warn});
            } else {
                rows.push_back({kRowPrefix + name, kNotCleaned, CheckLevel::Warn});
            }
        }
    }
    // What a removal that ended early left in the removal bin: deleted as
    // any removal deletes (remove_perch_tree), keeping what holds mail.
    for (const fs::path& leftover : left_over_removals(zibery)) {
        ++orphans;
        const std::string name =
            kRowPrefix + std::string(names::removal_bin) + "/" + final_name_lossy(leftover);
        if (!fix) {
            rows.push_back({name, kLeftover, CheckLevel::Warn});
            continue;
        }
        const PerchTreeRemoval removal = remove_perch_tree(zibery, leftover);
        if (removal.removed) {
            rows.push_back({name, kLeftoverRemoved, CheckLevel::Warn});
        } else if (!removal.kept.empty()) {
            rows.push_back(
                {name, kLeftoverKept + kept_parts_text(removal.kept, final_name_lossy(leftover)),
                 CheckLevel::Warn});
        } else {
            rows.push_back({name, kLeftoverNotRemoved, CheckLevel::Warn});
        }
    }
    // With two spared directories the detail reads "no orphan perch directories detected (2
    // candidate(s) within grace or wrapper-protected)". Once there is an orphan, the spared count
    // is not reported.
    if (orphans == 0) {
        std::string detail = kNone;
        if (spared > 0) detail += kSparedOpen + std::to_string(spared) + kSparedClose;
        rows.push_back({kSummaryName, std::move(detail), CheckLevel::Pass});
    }
    return rows;
}

}  // namespace zib
