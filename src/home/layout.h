#pragma once
// The qrv home directory and the fixed layout beneath it. The home is a
// value handed down by whoever runs a command (the command line finds it in
// the environment); every call looks at the file system afresh, nothing is
// cached.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zib {

// The names of the directories and files the toolkit keeps in the home. No
// other file spells them out.
namespace names {

// Directories of the home.
inline constexpr std::string_view zibery = "zibery";
inline constexpr std::string_view psyches = "psyches";
inline constexpr std::string_view tracked = "tracked";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view pulses = "pulses";
inline constexpr std::string_view logs_latest = "logs_latest";
// Directories of the tracked directory.
inline constexpr std::string_view seed = "seed";
inline constexpr std::string_view agents = "agents";
inline constexpr std::string_view projects = "projects";

// Files of the zibery itself.
inline constexpr std::string_view registry = ".registry";
inline constexpr std::string_view session_cache = ".session-cache";
// Where perch directories are moved to be deleted (each under a random
// name): no walk of the perch positions enters it, and no perch id names it.
inline constexpr std::string_view removal_bin = ".removing";

// Entries of a perch directory.
inline constexpr std::string_view nested = "nested";
inline constexpr std::string_view info_json = "info.json";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view poison = "poison";
inline constexpr std::string_view idle_ready = ".idle-ready";
inline constexpr std::string_view has_messages = ".has-messages";
inline constexpr std::string_view inbox = "inbox";
inline constexpr std::string_view spool_db = "spool.db";
inline constexpr std::string_view perch_status = "status.json";
// The extension of a message file in the inbox.
inline constexpr std::string_view message_extension = ".msg";

// Perch id endings that name the kind of perch; a worker id ends with
// worker_marker and a run of digits.
inline constexpr std::string_view psyche_suffix = "-psyche";
inline constexpr std::string_view spine_suffix = "-spine";
inline constexpr std::string_view touch_suffix = "-touch";
inline constexpr std::string_view worker_marker = "-w";

// A psyche wrapper's pid file in the status directory: prefix, id, suffix.
inline constexpr std::string_view wrapper_pid_prefix = ".psyche-wrapper-";
inline constexpr std::string_view wrapper_pid_suffix = ".pid";

}  // namespace names

// The one fatal failure of the toolkit: a home directory (or its zibery,
// tracked or status directory) that cannot be created. It ends the command;
// the command line prints the message and exits with status 1.
class HomeError : public std::runtime_error {
  public:
    explicit HomeError(const std::string& message) : std::runtime_error(message) {}
};

// Where the home is. Made once for a command by its caller; the functions
// below create the directories they name when missing, the home itself
// first, and end the command with a HomeError when they cannot.
struct Home {
    std::filesystem::path root;
    // The root is the platform's default rather than a directory named by
    // the caller (QRV_HOME): a failure to create it is put accordingly.
    bool platform_default = false;
    // Why no home could be found, when none could: the first use of the
    // home ends the command with this message.
    std::optional<std::string> unavailable = std::nullopt;
};

// The home directory, created with its ancestors when missing.
std::filesystem::path home_dir(const Home& home);
// home / "zibery", created when missing.
std::filesystem::path zibery_dir(const Home& home);
// home / "psyches" / "tracked", created when missing.
std::filesystem::path tracked_dir(const Home& home);
// home / "status", created when missing.
std::filesystem::path status_dir(const Home& home);
// tracked dir / "agents" / agent id (the agent directory is not created).
std::filesystem::path tracked_agent_dir(const Home& home, std::string_view agent_id);
// status dir / (".psyche-wrapper-" + id + ".pid") (the file is not created).
std::filesystem::path psyche_wrapper_pid_path(const Home& home, std::string_view id);

}  // namespace zib
