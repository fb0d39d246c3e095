// The checks of the installation around the perches: the home layout, the
// session environment and the psyche wrapper pid files.

#include <array>
#include <filesystem>
#include <string>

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

// Whether a directory missing from the layout can be made below the home:
// every part of it that is there already is a plain directory, none of them
// a link (nothing is ever made through one).
bool can_make_below(const fs::path& home, const fs::path& target) {
    fs::path existing = home;
    fs::path walked = home;
    for (const fs::path& part : target.lexically_relative(home)) {
        walked /= part;
        if (!path_exists(walked)) break;
        existing = walked;
    }
    return existing == home || is_plain_dir_below(home, existing);
}

}  // namespace

CheckRow check_layout(const Context& context) {
    return check_layout(context, false);
}

CheckRow check_layout(const Context& context, bool fix) {
    static constexpr const char* kName = "qrv layout";
    static constexpr const char* kAllPresent = "all subdirectories present at ";
    static constexpr const char* kMade = "made ";
    static constexpr const char* kNotYet = "not made yet: ";
    static constexpr const char* kNotYetHint =
        " (zib makes them when it first needs them; zib doctor --fix makes them now)";
    static constexpr const char* kMissing = "missing: ";
    static constexpr const char* kBlocked =
        " (a link or a file is in the way: zib makes no directory through it)";
    static constexpr const char* kNotMade = " -- could not make them";
    // "psyches/tracked" is joined as one relative path of two levels.
    const std::string psyches_tracked =
        std::string(names::psyches) + "/" + std::string(names::tracked);
    const std::array<std::string, 5> required_home_subdirs = {
        std::string(names::zibery), psyches_tracked, std::string(names::pulses),
        std::string(names::status), std::string(names::logs_latest)};

    // Anything at a position counts as present. What is not there yet is no
    // fault: every command makes the directories it needs (zib perch all
    // five). Only one that cannot be made (a link or a file in the way) is.
    const fs::path home = home_dir(context.home);
    std::vector<std::string> made;
    std::vector<std::string> not_yet;
    std::vector<std::string> blocked;
    std::vector<std::string> not_made;
    for (const std::string& subdir : required_home_subdirs) {
        const fs::path dir = home / path_from_utf8(subdir);
        if (path_exists(dir)) continue;
        if (!can_make_below(home, dir)) {
            blocked.push_back(subdir);
        } else if (!fix) {
            not_yet.push_back(subdir);
        } else if (create_directories_below(home, dir)) {
            made.push_back(subdir);
        } else {
            not_made.push_back(subdir);
        }
    }
    const std::string at = path_display(home);
    if (!blocked.empty() || !not_made.empty()) {
        std::string detail;
        if (!made.empty()) detail = kMade + join(made, ", ") + "; ";
        if (!blocked.empty()) detail += kMissing + join(blocked, ", ") + kBlocked;
        if (!not_made.empty()) {
            if (!blocked.empty()) detail += "; ";
            detail += kMissing + join(not_made, ", ") + kNotMade;
        }
        return {kName, detail, CheckLevel::Fail};
    }
    if (!not_yet.empty()) {
        return {kName, kNotYet + join(not_yet, ", ") + kNotYetHint, CheckLevel::Pass};
    }
    if (!made.empty()) {
        return {kName, kMade + join(made, ", ") + "; " + kAllPresent + at, CheckLevel::Pass};
    }
    return {kName, kAllPresent + at, CheckLevel::Pass};
}

CheckRow check_env_vars(const Context& context) {
    static constexpr const char* kName = "env vars";
    static constexpr const char* kBothSet = "$ZIB and $LIVE both set";
    static constexpr const char* kMissing = "missing: ";
    static constexpr const char* kHint = " (restart Claude Code to re-run the SessionStart hook)";

    std::vector<std::string> missing;
    if (!context.env("ZIB")) missing.emplace_back("$ZIB");
    if (!context.env("LIVE")) missing.emplace_back("$LIVE");
    if (missing.empty()) return {kName, kBothSet, CheckLevel::Pass};
    return {kName, kMissing + join(missing, ", ") + kHint, CheckLevel::Warn};
}

std::vector<CheckRow> check_pid_files(const Context& context, bool fix) {
    static constexpr std::string_view kFilePrefix = names::wrapper_pid_prefix;
    static constexpr std::string_view kFileSuffix = names::wrapper_pid_suffix;
    static constexpr const char* kRowPrefix = "pid:";
    static constexpr const char* kDead = "dead pid ";
    static constexpr const char* kRemoved = " -- removed";
    static constexpr const char* kNotRemoved = " -- could not remove";
    static constexpr const char* kSummaryName = "pid files";
    static constexpr const char* kAllAlive = " wrapper pid files, all alive";

    std::vector<CheckRow> rows;
    const fs::path status = status_dir(context.home);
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
