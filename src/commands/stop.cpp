#include "commands/stop.h"

#include <chrono>
#include <thread>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kSettleTime{500};

// A perch without a valid record, or one whose record says it is working,
// goes entirely; any other is soft-cleaned. Only a directory in a perch
// position is a perch: the registry, the session cache and any other file
// in the zibery stay. Nothing is deleted through a link: a perch position
// that is a link loses the link only, and one reached through a link (a
// "nested" that is a link) is left alone.
void remove_or_clean(const fs::path& zibery, const fs::path& dir) {
    if (!is_dir(dir)) return;
    const auto record = read_info_json(dir);
    if (!record || record->state == PerchState::Working) {
        (void)remove_tree_below(zibery, dir);
    } else {
        (void)soft_clean_perch(zibery, dir);
    }
}

// Every perch position, in the walk's interleaved order; none when the
// zibery cannot be listed.
std::vector<PerchPosition> perch_positions(const fs::path& zibery) {
    auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    return positions ? std::move(*positions) : std::vector<PerchPosition>{};
}

void terminate_recorded_processes(const std::vector<PerchPosition>& positions) {
    for (const PerchPosition& pos : positions) {
        if (const auto pid = read_info_pid_to_signal(pos.dir)) terminate_pid(*pid);
    }
}

StopOutcome stop_single_perch(std::string_view id) {
    // The flat directory serves every id, also one whose form names a nested perch.
    const fs::path zibery = zibery_dir();
    const fs::path dir = zibery / path_from_utf8(id);
    if (const auto pid = read_info_pid_to_signal(dir)) terminate_pid(*pid);
    if (is_dir(dir)) (void)write_empty_file_below(zibery, dir / names::poison);
    forget_session_cache_entry(zibery, id);
    remove_or_clean(zibery, dir);
    return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all_perches() {
    const fs::path zibery = zibery_dir();
    terminate_recorded_processes(perch_positions(zibery));
    std::this_thread::sleep_for(kSettleTime);
    terminate_recorded_processes(perch_positions(zibery));
    clear_session_cache(zibery);
    StopOutcome outcome{{}, StopMode::All};
    for (const PerchPosition& pos : perch_positions(zibery)) {
        outcome.stopped.push_back(pos.lossy_name);
        remove_or_clean(zibery, pos.dir);
    }
    return outcome;
}

}  // namespace

bool soft_clean_perch(const fs::path& dir) {
    return soft_clean_perch(zibery_dir(), dir);
}

bool soft_clean_perch(const fs::path& zibery, const fs::path& dir) {
    bool clean = true;
    for (const std::string_view marker :
         {names::ready, names::poison, names::idle_ready, names::has_messages}) {
        clean = remove_file_below(zibery, dir / marker) && clean;
    }
    const fs::path inbox_dir = dir / names::inbox;
    // An inbox that is a link is not cleaned through.
    if (is_link(inbox_dir)) return false;
    const auto inbox = list_directory(inbox_dir);
    if (!inbox) return clean;
    for (const fs::path& entry : *inbox) {
        // The extension is the text after the last dot of a name that does
        // not begin with that dot: "a.msg" qualifies, ".msg" does not.
        if (entry.filename().extension() == names::message_extension) {
            clean = remove_file_below(zibery, entry) && clean;
        }
    }
    return clean;
}

Result<StopOutcome, CommandError> stop_result(std::optional<std::string_view> id, bool all) {
    if (all) return stop_all_perches();
    if (!id) return CommandError{"stop requires an ID or --all"};
    if (!is_usable_perch_id(*id)) return CommandError{"invalid perch id: " + std::string(*id)};
    return stop_single_perch(*id);
}

}  // namespace zib
