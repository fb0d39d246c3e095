// Online tests built on the platform's process probes.

#include "home/liveness.h"

#include <variant>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"

namespace zib {
namespace {

bool is_alive(std::optional<std::uint32_t> pid) {
    return pid && is_pid_alive(*pid);
}

}  // namespace

bool psyche_wrapper_alive(std::string_view id) {
    const auto bytes = read_file_bytes(psyche_wrapper_pid_path(id));
    if (!bytes || !is_valid_utf8(*bytes)) return false;
    const auto pid = parse_u32_decimal(trim_white_space(*bytes));
    return pid && is_pid_alive(*pid);
}

bool is_perch_dir_online(const std::filesystem::path& dir) {
    if (!path_exists(ready_marker_path(dir))) return false;
    const auto info = read_info_json(dir);
    return info && is_perch_dir_online(dir, *info);
}

bool is_perch_dir_online(const std::filesystem::path& dir, const InfoJson& record) {
    if (!path_exists(ready_marker_path(dir))) return false;
    // A pid in text form names no process to probe; the perch counts as alive.
    const auto* pid = std::get_if<std::uint32_t>(&record.pid);
    return pid == nullptr || is_pid_alive(*pid);
}

bool is_flat_perch_online(std::string_view id) {
    return is_perch_dir_online(flat_perch_dir(id));
}

bool is_online_by_pid_or_parent(const std::filesystem::path& dir,
                                const std::optional<InfoJson>& record) {
    if (!path_exists(ready_marker_path(dir)) || !path_exists(info_json_path(dir))) return false;
    std::optional<std::uint32_t> pid;
    if (record) {
        if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) pid = *number;
    } else {
        pid = read_info_pid(dir);
    }
    if (!pid || is_pid_alive(*pid)) return true;
    return is_alive(record ? record->parent_pid : read_info_parent_pid(dir));
}

bool is_kept_alive_by_process_or_wrapper(const std::filesystem::path& dir,
                                         std::string_view wrapper_owner) {
    return is_alive(read_info_pid(dir)) || is_alive(read_info_parent_pid(dir)) ||
           psyche_wrapper_alive(wrapper_owner);
}

bool is_send_target_live(const std::filesystem::path& dir) {
    if (!path_exists(ready_marker_path(dir))) return false;
    const auto pid = read_info_pid(dir);
    if (!pid || is_pid_alive(*pid)) return true;
    return is_alive(read_info_parent_pid(dir));
}

}  // namespace zib
