#include "home/perch_status.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "base/fs_util.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "home/layout.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A status file is a few hundred bytes: the capped text, escaped, and the
// instance it belongs to.
constexpr std::size_t kMaxStatusFileBytes = std::size_t{16} * 1024;

// The perch instance a record names, as the status file keeps it.
nlohmann::json instance_of(const InfoJson& record) {
    nlohmann::json instance;
    instance["zib_id"] = record.zib_id;
    instance["started"] = record.started;
    if (const auto* number = std::get_if<std::uint32_t>(&record.pid)) {
        instance["pid"] = *number;
    } else {
        instance["pid"] = std::get<std::string>(record.pid);
    }
    instance["pid_started"] =
        record.pid_started ? nlohmann::json(*record.pid_started) : nlohmann::json(nullptr);
    return instance;
}

}  // namespace

std::string capped_status(std::string_view text) {
    const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    return std::string(first_code_points(valid, kMaxStatusCodePoints));
}

fs::path perch_status_path(const fs::path& dir) {
    return dir / names::perch_status;
}

Result<Unit, Error> write_perch_status(const fs::path& zibery, const fs::path& dir,
                                       const InfoJson& record, std::string_view text) {
    nlohmann::json file;
    file["status"] = capped_status(text);
    file["perch"] = instance_of(record);
    // A record text that is not UTF-8 is written with U+FFFD; it then names
    // no instance, and the status is never shown.
    const std::string bytes =
        file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return replace_file_below(zibery, perch_status_path(dir), bytes);
}

Result<Unit, Error> clear_perch_status(const fs::path& zibery, const fs::path& dir) {
    if (remove_file_below(zibery, perch_status_path(dir))) return Unit{};
    return Error{"cannot remove " + path_display(perch_status_path(dir)), ErrorCode::Io};
}

std::optional<std::string> read_perch_status(const fs::path& dir, const InfoJson& record) {
    const fs::path path = perch_status_path(dir);
    // Only the file itself: a link put in its place is no status.
    if (is_link(path)) return std::nullopt;
    const auto bytes = read_file_bytes(path, kMaxStatusFileBytes);
    if (!bytes) return std::nullopt;
    const auto value = parse_json(*bytes);
    if (!value) return std::nullopt;
    const JsonValue* status = json_member(value.value(), "status");
    const JsonValue* instance = json_member(value.value(), "perch");
    if (status == nullptr || !status->is_string() || instance == nullptr) return std::nullopt;
    if (*instance != instance_of(record)) return std::nullopt;
    // Held to the cap also when another tool wrote the file.
    return capped_status(status->get_ref<const std::string&>());
}

std::optional<std::int64_t> perch_last_activity(const fs::path& dir) {
    std::optional<std::int64_t> newest;
    // The file clock's epoch differs between platforms; its distance from
    // now is the same on both clocks.
    const auto file_now = fs::file_time_type::clock::now();
    const auto system_now = std::chrono::system_clock::now();
    fs::path wal = dir / names::spool_db;
    wal += "-wal";
    for (const fs::path& path :
         {info_json_path(dir), ready_marker_path(dir), dir / names::has_messages,
          dir / names::spool_db, wal, perch_status_path(dir)}) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        const fs::file_time_type time = fs::last_write_time(path, ec);
        if (ec) continue;
        const auto since_1970 = std::chrono::duration_cast<std::chrono::seconds>(
            (system_now +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(time - file_now))
                .time_since_epoch());
        newest = std::max(newest.value_or(since_1970.count()), since_1970.count());
    }
    return newest;
}

}  // namespace zib
