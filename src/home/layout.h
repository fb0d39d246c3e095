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
#include <vector>

#include "base/result.h"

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
// The file a running perch holds its owner lock on (base/owner_lock.h), for
// its whole life: only its holder is ever signalled as the perch.
inline constexpr std::string_view perch_lock = "perch.lock";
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
// tracked or status directory) that cannot be created or used (a link or a
// file in its place). It ends the command: a run of the operation table
// ends with it as an error of kind Home (commands/operation.cpp), which the
// command line prints before it exits with status 1. A caller that can go
// on uses the forms that return the error (usable_home_dir,
// usable_home_subdir, usable_psyche_wrapper_pid_path).
class HomeError : public std::runtime_error {
  public:
    explicit HomeError(const std::string& message) : std::runtime_error(message) {}
};

// Where the home is. Made once for a command by its caller; the functions
// below create the directories they name when missing, the home itself
// first, and end the command with a HomeError when they cannot.
//
// The home itself is trusted as found: it is what the user named (QRV_HOME)
// or the platform's default, links on its way and all. The directories below
// it are not: each must be a real directory inside the home, no link (no
// reparse point) and nothing else in its place or on its way, before
// anything is written or deleted through it; a missing one is made part by
// part below the home, never through a link. What zib makes there is the
// user's alone: directories 0700 on POSIX, the home that zib makes itself
// with a protected access list on Windows (fs_util.h).
struct Home {
    std::filesystem::path root;
    // The root is the platform's default rather than a directory named by
    // the caller (QRV_HOME): a failure to create it is put accordingly.
    bool platform_default = false;
    // Why no home could be found, when none could: the first use of the
    // home ends the command with this message.
    std::optional<std::string> unavailable = std::nullopt;
};

// The directories of the home that zib makes, in the order the doctor lists
// them.
enum class HomeSubdir { Zibery, Tracked, Pulses, Status, LogsLatest };
inline constexpr HomeSubdir kHomeSubdirs[] = {HomeSubdir::Zibery, HomeSubdir::Tracked,
                                              HomeSubdir::Pulses, HomeSubdir::Status,
                                              HomeSubdir::LogsLatest};

// The directory's path below the home, as the doctor spells it:
// "zibery", "psyches/tracked", "pulses", "status", "logs_latest".
std::string home_subdir_name(HomeSubdir which);
// root / its parts ("psyches" and "tracked" for the tracked directory).
std::filesystem::path home_subdir_path(const std::filesystem::path& root, HomeSubdir which);
// The parts of the home that the directory stands on, from the top:
// root/psyches then root/psyches/tracked for the tracked directory, the
// directory alone for the others.
std::vector<std::filesystem::path> home_subdir_steps(const std::filesystem::path& root,
                                                     HomeSubdir which);

// The home directory, made when missing (its missing ancestors as the
// system makes directories, the home itself private to the user); or why it
// could not be made. Not throwing: for the doctor and whoever can go on.
Result<std::filesystem::path, Error> usable_home_dir(const Home& home);
// The home's directory, made when missing, or why it cannot be used: a link
// or something other than a directory in its place or on its way ("the
// zibery /h/zibery is a symbolic link: zib writes nothing through it; move
// it aside"), or a failure to make it ("Failed to create zibery directory:
// ..."). Not throwing, as usable_home_dir.
Result<std::filesystem::path, Error> usable_home_subdir(const Home& home, HomeSubdir which);

// The home directory, created with its ancestors when missing.
std::filesystem::path home_dir(const Home& home);
// The functions below end the command with a HomeError where
// usable_home_subdir gives an error.
// home / "zibery", created when missing.
std::filesystem::path zibery_dir(const Home& home);
// home / "psyches" / "tracked", created when missing.
std::filesystem::path tracked_dir(const Home& home);
// home / "status", created when missing.
std::filesystem::path status_dir(const Home& home);
// tracked dir / "agents" / agent id (the agent directory is not created).
std::filesystem::path tracked_agent_dir(const Home& home, std::string_view agent_id);
// status dir / (".psyche-wrapper-" + id + ".pid") (the file is not created),
// or why the status directory cannot be used. Not throwing.
Result<std::filesystem::path, Error> usable_psyche_wrapper_pid_path(const Home& home,
                                                                    std::string_view id);
// The same, ending the command with a HomeError.
std::filesystem::path psyche_wrapper_pid_path(const Home& home, std::string_view id);

}  // namespace zib
