// Helpers for the home-resolution tests: a scope with every variable the
// resolution reads cleared, setting them in one call, the message when no
// home can be found, and the message of the fatal home error a call ends
// with. The home is found as the command line finds it.
//
// (cli/context.h: home_from_environment, default_home_dir)

#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/context.h"
#include "home/layout.h"
#include "support/test_support.h"

namespace zib::test {

// Clears every variable the home resolution reads, for the object's scope.
struct CleanHomeEnv {
    ScopedEnv qrv{"QRV_HOME", std::nullopt};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv home{"HOME", std::nullopt};
};

// The variables the default home is made from; nullopt is unset.
struct HomeVariables {
    std::optional<std::string> local, profile, xdg, home;
};

inline void set_home_variables(const HomeVariables& v) {
    set_env("LOCALAPPDATA", v.local);
    set_env("USERPROFILE", v.profile);
    set_env("XDG_DATA_HOME", v.xdg);
    set_env("HOME", v.home);
}

// The message of the HomeError when no variable gives a home.
#ifdef _WIN32
inline constexpr const char* kNoHomeMessage = "LOCALAPPDATA or USERPROFILE must be set on Windows";
#else
inline constexpr const char* kNoHomeMessage =
    "no home directory: set QRV_HOME, XDG_DATA_HOME or HOME";
#endif

// The message of the HomeError `fn` throws, or "<no error>".
inline std::string home_error_of(std::filesystem::path (*fn)()) {
    try {
        fn();
    } catch (const HomeError& e) {
        return e.what();
    }
    return "<no error>";
}

// The same for a function of the home the environment names now.
inline std::string home_error_of(std::filesystem::path (*fn)(const Home&)) {
    try {
        fn(cli::home_from_environment());
    } catch (const HomeError& e) {
        return e.what();
    }
    return "<no error>";
}

// A directory of the home, or a part of one, as a test puts something in
// its place: the path below the home (with "/"), the directory it stands
// for, and how a refusal calls it.
struct HomeEntry {
    const char* path;
    HomeSubdir which;
    const char* called;
};
inline constexpr HomeEntry kHomeEntries[] = {
    {"zibery", HomeSubdir::Zibery, "the zibery"},
    {"status", HomeSubdir::Status, "the status directory"},
    {"psyches", HomeSubdir::Tracked, "the psyches directory"},
    {"psyches/tracked", HomeSubdir::Tracked, "the tracked directory"},
    {"pulses", HomeSubdir::Pulses, "the pulses directory"},
    {"logs_latest", HomeSubdir::LogsLatest, "the logs_latest directory"},
};

// root / the entry's path, part by part (so with the platform's separator).
inline std::filesystem::path entry_path(const std::filesystem::path& root, const HomeEntry& entry) {
    std::filesystem::path p = root;
    for (const std::filesystem::path& part : std::filesystem::path(entry.path)) p /= part;
    return p;
}

// The home directory the environment names now, created when missing.
inline std::filesystem::path environment_home_dir() {
    return home_dir(cli::home_from_environment());
}

}  // namespace zib::test
