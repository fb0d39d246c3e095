#include "home/layout.h"

#include <optional>
#include <system_error>

#include "base/env.h"
#include "base/utf8.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> usable_env(const char* name) {
    auto value = env_text(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// Creates the directory tree when nothing exists at the path; a failure ends
// the command with the fixed message and the system's description.
void ensure_dir(const fs::path& p, const char* message) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) return;
    // A dangling symbolic link also "exists"; only a missing entry is created.
    ec.clear();
    fs::create_directories(p, ec);
    if (ec) throw HomeError(std::string(message) + ": " + ec.message());
}

fs::path home_subdir(std::initializer_list<std::string_view> parts, const char* message) {
    fs::path p = qrv_home_dir();
    for (const std::string_view part : parts) p /= path_from_utf8(part);
    ensure_dir(p, message);
    return p;
}

}  // namespace

fs::path default_home_dir() {
    if (auto local = usable_env("LOCALAPPDATA")) return path_from_utf8(*local) / "qrv";
    auto profile = env_text("USERPROFILE");
#ifndef _WIN32
    // This platform has no profile folders: the user's data directory serves
    // before giving up.
    if (!profile) {
        if (auto xdg = usable_env("XDG_DATA_HOME")) return path_from_utf8(*xdg) / "qrv";
        if (auto home = usable_env("HOME"))
            return path_from_utf8(*home) / ".local" / "share" / "qrv";
        throw HomeError("no home directory: set QRV_HOME, XDG_DATA_HOME or HOME");
    }
#endif
    if (!profile) throw HomeError("LOCALAPPDATA or USERPROFILE must be set on Windows");
    return path_from_utf8(*profile) / "AppData" / "Local" / "qrv";
}

fs::path qrv_home_dir() {
    if (auto home = usable_env("QRV_HOME")) {
        fs::path p = path_from_utf8(*home);
        ensure_dir(p, "Failed to create QRV_HOME directory");
        return p;
    }
    fs::path p = default_home_dir();
    ensure_dir(p, "Failed to create qrv home directory");
    return p;
}

fs::path zibery_dir() {
    return home_subdir({names::zibery}, "Failed to create zibery directory");
}

fs::path tracked_dir() {
    return home_subdir({names::psyches, names::tracked}, "Failed to create psyche directory");
}

fs::path status_dir() {
    return home_subdir({names::status}, "Failed to create status directory");
}

fs::path tracked_agent_dir(std::string_view agent_id) {
    return tracked_dir() / path_from_utf8(names::agents) / path_from_utf8(agent_id);
}

fs::path psyche_wrapper_pid_path(std::string_view id) {
    std::string name(names::wrapper_pid_prefix);
    name.append(id);
    name.append(names::wrapper_pid_suffix);
    return status_dir() / path_from_utf8(name);
}

}  // namespace zib
