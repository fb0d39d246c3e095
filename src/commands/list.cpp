#include "commands/list.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fs_util.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"
#include "home/spool.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

bool is_listed_state(PerchState state, bool include_psyches) {
    switch (state) {
        case PerchState::Spine:
        case PerchState::Touch:
        case PerchState::Working:
            return false;
        case PerchState::Psyche:
            return include_psyches;
        default:
            return true;
    }
}

// A name that is not a usable id (not valid text, say) names no spool: its
// replacement text would make a directory of a perch that is not there. The
// spool counted is the one of the id the name spells, resolved as send
// resolves it. Counting makes nothing: where that perch has no directory or
// no spool, it has no mail (opening a spool would make both).
std::uint64_t pending_count(const fs::path& zibery, const PerchPosition& pos) {
    if (!pos.name || !is_usable_perch_id(*pos.name)) return 0;
    const Perch perch = resolve_perch(zibery, *pos.name);
    if (!is_plain_dir_below(zibery, perch.dir) || !path_exists(perch.dir / names::spool_db)) {
        return 0;
    }
    const auto count = spool_pending_count(perch);
    if (count.is_err() || count.value() < 0) return 0;
    return static_cast<std::uint64_t>(count.value());
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyches) {
    ListOutcome outcome;
    const fs::path zibery = zibery_dir();
    auto positions = walk_perch_positions(zibery, WalkOrder::TopLevelFirst);
    if (!positions) return outcome;
    // UTF-8 byte order is code point order.
    std::stable_sort(
        positions->begin(), positions->end(),
        [](const PerchPosition& a, const PerchPosition& b) { return a.lossy_name < b.lossy_name; });

    for (const PerchPosition& pos : *positions) {
        const auto record = read_info_json(pos.dir);
        if (record && !is_listed_state(record->state, include_psyches)) continue;
        const bool online = is_online_by_pid_or_parent(pos.dir, record);
        // Live: a session's perch that is up. A record left behind by one
        // that ended still says "live", but nobody answers there.
        const bool is_live = record && record->state == PerchState::Live && online;
        if (live_only && !is_live) continue;

        if (!online && (!record || online_only)) continue;
        const std::string state =
            record ? std::string(perch_state_json_name(record->state)) : std::string("unknown");
        PerchInfo info{pos.lossy_name, pending_count(zibery, pos), state, online, is_live};
        (online ? outcome.online : outcome.offline).push_back(std::move(info));
    }
    return outcome;
}

}  // namespace zib
