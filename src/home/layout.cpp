#include "home/layout.h"

#include <optional>
#include <system_error>

#include "base/utf8.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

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

fs::path home_subdir(const Home& home, std::initializer_list<std::string_view> parts,
                     const char* message) {
    fs::path p = home_dir(home);
    for (const std::string_view part : parts) p /= path_from_utf8(part);
    ensure_dir(p, message);
    return p;
}

}  // namespace

fs::path home_dir(const Home& home) {
    if (home.unavailable) throw HomeError(*home.unavailable);
    ensure_dir(home.root, home.platform_default ? "Failed to create qrv home directory"
                                                : "Failed to create QRV_HOME directory");
    return home.root;
}

fs::path zibery_dir(const Home& home) {
    return home_subdir(home, {names::zibery}, "Failed to create zibery directory");
}

fs::path tracked_dir(const Home& home) {
    return home_subdir(home, {names::psyches, names::tracked}, "Failed to create psyche directory");
}

fs::path status_dir(const Home& home) {
    return home_subdir(home, {names::status}, "Failed to create status directory");
}

fs::path tracked_agent_dir(const Home& home, std::string_view agent_id) {
    return tracked_dir(home) / path_from_utf8(names::agents) / path_from_utf8(agent_id);
}

fs::path psyche_wrapper_pid_path(const Home& home, std::string_view id) {
    std::string name(names::wrapper_pid_prefix);
    name.append(id);
    name.append(names::wrapper_pid_suffix);
    return status_dir(home) / path_from_utf8(name);
}

}  // namespace zib
