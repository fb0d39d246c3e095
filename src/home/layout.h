#pragma once
// The qrv home directory and the fixed layout beneath it. Every call reads
// the environment and the file system afresh; nothing is cached.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zib {

// The one fatal failure of the toolkit: a home directory (or its zibery,
// tracked or status directory) that cannot be created. It ends the command;
// the command line prints the message and exits with status 1.
class HomeError : public std::runtime_error {
  public:
    explicit HomeError(const std::string& message) : std::runtime_error(message) {}
};

// The home directory, created with its ancestors when missing.
std::filesystem::path qrv_home_dir();
// The platform default home directory; creates nothing.
std::filesystem::path default_home_dir();
// home / "zibery", created when missing.
std::filesystem::path zibery_dir();
// home / "psyches" / "tracked", created when missing.
std::filesystem::path tracked_dir();
// home / "status", created when missing.
std::filesystem::path status_dir();
// tracked dir / "agents" / agent id (the agent directory is not created).
std::filesystem::path tracked_agent_dir(std::string_view agent_id);
// status dir / (".psyche-wrapper-" + id + ".pid") (the file is not created).
std::filesystem::path psyche_wrapper_pid_path(std::string_view id);

}  // namespace zib
