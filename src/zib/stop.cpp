#include "zib/stop.h"

#include <chrono>
#include <thread>

#include "common/fs_util.h"
#include "common/perch_path.h"
#include "common/process.h"
#include "common/types.h"
#include "common/zibery.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kSettleTime{500};

// A perch without a valid record, or one whose record says it is working,
// goes entirely; any other is soft-cleaned.
void remove_or_clean(const fs::path& dir) {
    const auto record = read_info_json(dir);
    if (!record || record->state == PerchState::Working) {
        remove_tree_quiet(dir);
    } else {
        soft_clean_perch(dir);
    }
}

void terminate_recorded_processes(const std::vector<fs::path>& dirs) {
    for (const fs::path& dir : dirs) {
        if (const auto pid = read_info_pid(dir)) terminate_pid(*pid);
    }
}

StopOutcome stop_single_perch(std::string_view id) {
    // The flat directory serves every id, also one whose form names a nested perch.
    const fs::path dir = flat_perch_dir(id);
    if (const auto pid = read_info_pid(dir)) terminate_pid(*pid);
    write_empty_file(dir / "poison");
    forget_session_cache_entry(id);
    remove_or_clean(dir);
    return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all_perches() {
    terminate_recorded_processes(perch_position_dirs(zibery_dir()));
    std::this_thread::sleep_for(kSettleTime);
    terminate_recorded_processes(perch_position_dirs(zibery_dir()));
    clear_session_cache();
    StopOutcome outcome{{}, StopMode::All};
    for (const fs::path& dir : perch_position_dirs(zibery_dir())) {
        outcome.stopped.push_back(final_name_lossy(dir));
        remove_or_clean(dir);
    }
    return outcome;
}

}  // namespace

void soft_clean_perch(const fs::path& dir) {
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        remove_file_quiet(dir / marker);
    }
    const auto inbox = list_directory(dir / "inbox");
    if (!inbox) return;
    for (const fs::path& entry : *inbox) {
        // The extension is the text after the last dot of a name that does
        // not begin with that dot: "a.msg" qualifies, ".msg" does not.
        if (entry.filename().extension() == ".msg") remove_file_quiet(entry);
    }
}

Result<StopOutcome, CommandError> stop_result(std::optional<std::string_view> id, bool all) {
    if (all) return stop_all_perches();
    if (!id) return CommandError{"stop requires an ID or --all"};
    if (!is_usable_perch_id(*id)) return CommandError{"invalid perch id: " + std::string(*id)};
    return stop_single_perch(*id);
}

}  // namespace zib
