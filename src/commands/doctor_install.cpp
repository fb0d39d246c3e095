// The checks of the installation around the perches: the home layout, the
// session environment and the psyche wrapper pid files.

#include <array>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "base/fs_util.h"
#include "base/process.h"
#include "base/utf8.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

CheckRow check_layout() {
    static constexpr const char* kName = "qrv layout";
    static constexpr const char* kAllPresent = "all subdirectories present at ";
    static constexpr const char* kMissing = "missing: ";
    // "psyches/tracked" is joined as one relative path of two levels.
    const std::string psyches_tracked =
        std::string(names::psyches) + "/" + std::string(names::tracked);
    const std::array<std::string, 5> required_home_subdirs = {
        std::string(names::zibery), psyches_tracked, std::string(names::pulses),
        std::string(names::status), std::string(names::logs_latest)};

    const fs::path home = qrv_home_dir();
    std::vector<std::string> missing;
    for (const std::string& subdir : required_home_subdirs) {
        if (!path_exists(home / path_from_utf8(subdir))) missing.emplace_back(subdir);
    }
    if (missing.empty()) return {kName, kAllPresent + path_display(home), CheckLevel::Pass};
    return {kName, kMissing + join(missing, ", "), CheckLevel::Fail};
}

CheckRow check_env_vars() {
    static constexpr const char* kName = "env vars";
    static constexpr const char* kBothSet = "$ZIB and $LIVE both set";
    static constexpr const char* kMissing = "missing: ";
    static constexpr const char* kHint = " (restart Claude Code to re-run the SessionStart hook)";

    std::vector<std::string> missing;
    if (!env_text("ZIB")) missing.emplace_back("$ZIB");
    if (!env_text("LIVE")) missing.emplace_back("$LIVE");
    if (missing.empty()) return {kName, kBothSet, CheckLevel::Pass};
    return {kName, kMissing + join(missing, ", ") + kHint, CheckLevel::Warn};
}

std::vector<CheckRow> check_pid_files(bool fix) {
    static constexpr std::string_view kFilePrefix = names::wrapper_pid_prefix;
    static constexpr std::string_view kFileSuffix = names::wrapper_pid_suffix;
    static constexpr const char* kRowPrefix = "pid:";
    static constexpr const char* kDead = "dead pid ";
    static constexpr const char* kRemoved = " -- removed";
    static constexpr const char* kNotRemoved = " -- could not remove";
    static constexpr const char* kSummaryName = "pid files";
    static constexpr const char* kAllAlive = " wrapper pid files, all alive";

    std::vector<CheckRow> rows;
    const fs::path status = status_dir();
    const auto entries = list_directory(status);
    if (!entries) return rows;

    std::uint32_t alive = 0;
    std::uint32_t dead = 0;
    for (const fs::path& entry : *entries) {
        const std::string name = final_name_lossy(entry);
        if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) continue;
        const auto bytes = read_file_bytes(entry);
        if (!bytes || !is_valid_utf8(*bytes)) continue;
        const auto pid = parse_u32_decimal(trim_white_space(*bytes));
        if (!pid) continue;
        if (is_pid_alive(*pid)) {
            ++alive;
            continue;
        }
        ++dead;
        std::string detail = kDead + std::to_string(*pid);
        if (fix) {
            // A pid file that is a link loses the link, never its target.
            detail += remove_file_below(status, entry) ? kRemoved : kNotRemoved;
        }
        rows.push_back({kRowPrefix + name, std::move(detail), CheckLevel::Warn});
    }
    if (dead == 0)
        rows.push_back({kSummaryName, std::to_string(alive) + kAllAlive, CheckLevel::Pass});
    return rows;
}

}  // namespace zib
