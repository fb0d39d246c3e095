// Online tests built on the platform's process probes.

#include "home/liveness.h"

#include <variant>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"

namespace zib {
namespace {

// No process counts as not alive here. Callers that take a perch without a pid as up must test for
// that before calling.
bool is_alive(const std::optional<RecordedProcess>& process) {
    return process && is_recorded_process_alive(process->pid, process->started);
}

// The record's own process; none for a pid in text form.
std::optional<RecordedProcess> own_process(const InfoJson& record) {
    const auto* pid = std::get_if<std::uint32_t>(&record.pid);
    if (pid == nullptr) return std::nullopt;
    return RecordedProcess{*pid, record.pid_started};
}

// A parent pid without a start time is still returned, and is then probed by the pid alone.
std::optional<RecordedProcess> parent_process(const InfoJson& record) {
    if (!record.parent_pid) return std::nullopt;
    return RecordedProcess{*record.parent_pid, record.parent_pid_started};
}

}  // namespace

// With a recorded start of 100, a process that now holds the pid but started at 900 is another
// one, so the answer is false.
bool is_recorded_process_alive(std::uint32_t pid, std::optional<std::uint64_t> recorded_start) {
    if (!is_pid_alive(pid)) return false;
    // A record of another tool names its process by the pid alone.
    return !recorded_start || process_start_time(pid) == recorded_start;
}

// Not written as the negation of is_recorded_process_alive: without a recorded start, only
// has_pid_ended can say that the process is gone.
bool has_recorded_process_ended(std::uint32_t pid, std::optional<std::uint64_t> recorded_start) {
    if (has_pid_ended(pid)) return true;
    return recorded_start && process_start_time(pid) != recorded_start;
}

bool psyche_wrapper_alive(const Home& home, std::string_view id) {
    // A status directory that cannot be used holds no pid file to go by.
    const auto path = usable_psyche_wrapper_pid_path(home, id);
    if (path.is_err()) return false;
    // A file that is missing, is not valid UTF-8 or does not parse as a 32-bit decimal number
    // gives false, the same answer as a dead process.
    const auto bytes = read_file_bytes(path.value());
    if (!bytes || !is_valid_utf8(*bytes)) return false;
    const auto pid = parse_u32_decimal(trim_white_space(*bytes));
    return pid && is_pid_alive(*pid);
}

// The marker is tested before the record is read, which spares the read for a perch that is down.
// The overload tests it again, so a marker removed in between still gives false.
bool is_perch_dir_online(const std::filesystem::path& dir) {
    if (!path_exists(ready_marker_path(dir))) return false;
    const auto info = read_info_json(dir);
    return info && is_perch_dir_online(dir, *info);
}

bool is_perch_dir_online(const std::filesystem::path& dir, const InfoJson& record) {
    if (!path_exists(ready_marker_path(dir))) return false;
    // A pid in text form names no process to probe; the perch counts as alive.
    const auto own = own_process(record);
    return !own || is_alive(own);
}

bool is_flat_perch_online(const Home& home, std::string_view id) {
    return is_perch_dir_online(flat_perch_dir(home, id));
}

// The two sources differ for a perch whose record does not parse: the caller then passes none, and
// the pids are picked out of the file directly instead of the perch being taken as down.
bool is_online_by_pid_or_parent(const std::filesystem::path& dir,
                                const std::optional<InfoJson>& record) {
    if (!path_exists(ready_marker_path(dir)) || !path_exists(info_json_path(dir))) return false;
    RecordedProcesses processes;
    if (record) {
        processes = {own_process(*record), parent_process(*record)};
    } else {
        processes = read_info_processes(dir);
    }
    // A missing own process settles the answer as online at once; the parent is consulted only
    // when an own process is named and found dead.
    if (!processes.own || is_alive(processes.own)) return true;
    return is_alive(processes.parent);
}

bool is_live_perch(const std::optional<InfoJson>& record, bool online) {
    return online && record && record->state == PerchState::Live;
}

// Unlike the online tests, a missing own process does not count as up here: is_alive gives false
// for it and the parent and the wrapper are tried next.
bool is_kept_alive_by_process_or_wrapper(const Home& home, const std::filesystem::path& dir,
                                         std::string_view wrapper_owner) {
    const RecordedProcesses processes = read_info_processes(dir);
    return is_alive(processes.own) || is_alive(processes.parent) ||
           psyche_wrapper_alive(home, wrapper_owner);
}

// The existence of info.json is not tested, unlike in is_online_by_pid_or_parent: with the ready
// marker present, a perch that yields no own process is live.
bool is_send_target_live(const std::filesystem::path& dir) {
    if (!path_exists(ready_marker_path(dir))) return false;
    const RecordedProcesses processes = read_info_processes(dir);
    if (!processes.own || is_alive(processes.own)) return true;
    return is_alive(processes.parent);
}

// A failed walk gives an empty list, the same as a home without records;
// is_registered_process_alive then decides by the pid alone.
std::vector<RecordedStart> recorded_starts(const std::filesystem::path& zibery) {
    std::vector<RecordedStart> starts;
    const auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    if (!positions) return starts;
    for (const PerchPosition& pos : *positions) {
        // A record reached through a link speaks for nothing in this home.
        if (!pos.name || !is_plain_dir_below(zibery, pos.dir)) continue;
        const auto record = read_info_json(pos.dir);
        // Records that cannot tell one process from another are left out: those without a start
        // time, and below, those whose pid is text.
        if (!record || !record->pid_started) continue;
        if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) {
            starts.push_back({*pos.name, *pid, *record->pid_started});
        }
    }
    return starts;
}

// Several records may match the same id and pid, and one agreeing start is enough. With starts of
// 100 and 200 recorded for pid 40, a process that started at 200 fails on the first and passes on
// the second; one that started at 300 fails both and gives false.
bool is_registered_process_alive(std::string_view id, std::uint32_t pid,
                                 const std::vector<RecordedStart>& starts) {
    if (!is_pid_alive(pid)) return false;
    bool recorded = false;
    std::optional<std::uint64_t> running_since;
    for (const RecordedStart& start : starts) {
        if (start.id != id || start.pid != pid) continue;
        // The start time is looked up at the first matching record and reused for the rest, so all
        // are compared with one reading, and no lookup is made when none matches.
        if (!recorded) running_since = process_start_time(pid);
        recorded = true;
        // An empty running_since equals no recorded number, so a start time that could not be had
        // does not pass as a match.
        if (running_since == start.started) return true;
    }
    // Reaching this point with a matching record means that each one disagreed, so the pid belongs
    // to another process. Without one, the live pid is all there is to go by.
    return !recorded;
}

bool is_registered_process_alive(const std::filesystem::path& zibery, std::string_view id,
                                 std::uint32_t pid) {
    // Tested ahead of recorded_starts, which walks the perch positions and reads their records, so
    // a dead pid costs a single probe.
    if (!is_pid_alive(pid)) return false;
    return is_registered_process_alive(id, pid, recorded_starts(zibery));
}

}  // namespace zib
