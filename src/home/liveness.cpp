// Online tests built on the platform's process probes.

#include "home/liveness.h"

#include "base/process.h"

#include <variant>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"

namespace zib {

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

}  // namespace zib
