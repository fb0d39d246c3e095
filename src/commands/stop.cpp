#include "commands/stop.h"

#include <chrono>
#include <thread>

#include "base/fs_util.h"
#include "base/process.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kSettleTime{500};
constexpr const char* kPoisonMarker = "poison";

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
        (void)soft_clean_perch(dir);
    }
}

void terminate_recorded_processes(const std::vector<fs::path>& dirs) {
    for (const fs::path& dir : dirs) {
        if (const auto pid = read_info_pid_to_signal(dir)) terminate_pid(*pid);
    }
}

StopOutcome stop_single_perch(std::string_view id) {
    // The flat directory serves every id, also one whose form names a nested perch.
    const fs::path zibery = zibery_dir();
    const fs::path dir = flat_perch_dir(id);
    if (const auto pid = read_info_pid_to_signal(dir)) terminate_pid(*pid);
    if (is_dir(dir)) (void)write_empty_file_below(zibery, dir / kPoisonMarker);
    forget_session_cache_entry(id);
    remove_or_clean(zibery, dir);
    return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all_perches() {
    terminate_recorded_processes(perch_position_dirs(zibery_dir()));
    std::this_thread::sleep_for(kSettleTime);
    terminate_recorded_processes(perch_position_dirs(zibery_dir()));
    clear_session_cache();
    StopOutcome outcome{{}, StopMode::All};
    const fs::path zibery = zibery_dir();
    for (const fs::path& dir : perch_position_dirs(zibery)) {
        outcome.stopped.push_back(final_name_lossy(dir));
        remove_or_clean(zibery, dir);
    }
    return outcome;
}

}  // namespace

bool soft_clean_perch(const fs::path& dir) {
    const fs::path zibery = zibery_dir();
    bool clean = true;
    for (const char* marker : {"ready", kPoisonMarker, ".idle-ready", ".has-messages"}) {
        clean = remove_file_below(zibery, dir / marker) && clean;
    }
    const fs::path inbox_dir = dir / "inbox";
    // An inbox that is a link is not cleaned through.
    if (is_link(inbox_dir)) return false;
    const auto inbox = list_directory(inbox_dir);
    if (!inbox) return clean;
    for (const fs::path& entry : *inbox) {
        // The extension is the text after the last dot of a name that does
        // not begin with that dot: "a.msg" qualifies, ".msg" does not.
        if (entry.filename().extension() == ".msg") {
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
