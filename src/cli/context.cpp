/*
 * Builds the context an operation runs in from environment variables. The home comes from
 * QRV_HOME, else from a chain of platform variables, and a failure to find one is stored in the
 * home instead of thrown. Variables are read through env_text, so a value that is not valid
 * Unicode counts as unset.
 */
#include "cli/context.h"

#include <cstdio>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "cli/console.h"
#include "cli/env.h"

namespace zib::cli {
namespace {

namespace fs = std::filesystem;

// Treats an empty value as unset, so the caller goes on to its next choice.
std::optional<std::string> usable_env(const char* name) {
    auto value = env_text(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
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

zib::Home home_from_environment() {
    if (auto named = usable_env("QRV_HOME")) return zib::Home{path_from_utf8(*named)};
    try {
        return zib::Home{default_home_dir(), true};
    } catch (const HomeError& e) {
        return zib::Home{{}, true, e.what()};
    }
}

void print_notice(std::string_view line) {
    // NO_COLOR counts even when empty, hence env_text and not usable_env.
    const bool colour = is_terminal(2) && !env_text("NO_COLOR");
    std::string text;
    if (colour) text += "\x1b[36m";
    // Only the line is escaped; the colour codes around it must reach the terminal as they are.
    text += escape_for_terminal(line);
    if (colour) text += "\x1b[0m";
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

zib::Context command_line_context() {
    zib::Context context;
    context.home = home_from_environment();
    context.self = env_text("ZIB").value_or("");
    context.notice = print_notice;
    // The copy gives env_text the terminated string it needs, which a string_view does not
    // promise.
    context.environment = [](std::string_view name) { return env_text(std::string(name).c_str()); };
    return context;
}

}  // namespace zib::cli
