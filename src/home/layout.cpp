/*
 * Maps each HomeSubdir to path parts and turns those parts into display names, full paths or step
 * lists, and creates the directories on demand. The usable_ functions do the work and hand
 * failures back as an Error. The throwing forms call them and pass the result through
 * or_home_error, which raises a HomeError with the same message. Work on a subdirectory starts
 * with usable_home_dir, since the walk below the home needs a root to start from. No state is kept
 * between calls, so each call checks the file system again.
 */
#include "home/layout.h"

#include <system_error>

#include "base/fs_util.h"
#include "base/utf8.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// The parts run from the home downwards, an order the name, path and step builders rely on. The
// views point at constants that live for the whole program, so they outlast the returned vector.
std::vector<std::string_view> parts_of(HomeSubdir which) {
    switch (which) {
        case HomeSubdir::Zibery:
            return {names::zibery};
        case HomeSubdir::Tracked:
            return {names::psyches, names::tracked};
        case HomeSubdir::Pulses:
            return {names::pulses};
        case HomeSubdir::Status:
            return {names::status};
        case HomeSubdir::LogsLatest:
            return {names::logs_latest};
    }
    return {};
}

// The fixed message of a directory that could not be made.
const char* failure_message(HomeSubdir which) {
    switch (which) {
        case HomeSubdir::Zibery:
            return "Failed to create zibery directory";
        case HomeSubdir::Tracked:
            return "Failed to create psyche directory";
        case HomeSubdir::Pulses:
            return "Failed to create pulses directory";
        case HomeSubdir::Status:
            return "Failed to create status directory";
        case HomeSubdir::LogsLatest:
            return "Failed to create logs_latest directory";
    }
    return "Failed to create a home directory";
}

// How a part of the home is called in a message: "the zibery", "the
// psyches directory".
std::string part_label(const fs::path& part) {
    const std::string name = final_name_lossy(part);
    if (name == names::zibery) return "the zibery";
    return "the " + name + " directory";
}

// The block may sit above the wanted directory: with Tracked and a link at root/psyches, the text
// speaks of "the psyches directory" and its path, which is what the user has to move.
Error blocked_error(const DirBlock& block, HomeSubdir which) {
    const std::string what = part_label(block.at) + " " + path_display(block.at) + " is ";
    switch (block.kind) {
        case DirBlock::Kind::Link:
            return Error{what + block.reason + ": zib writes nothing through it; move it aside",
                         ErrorCode::Home};
        case DirBlock::Kind::NotDirectory:
            return Error{what + block.reason + ": zib writes nothing there; move it aside",
                         ErrorCode::Home};
        // Nothing stands in the way in these two cases, so the message falls back to the fixed
        // text for the wanted directory plus the reason.
        case DirBlock::Kind::Missing:
        case DirBlock::Kind::Failed:
            break;
    }
    return Error{std::string(failure_message(which)) + ": " + block.reason, ErrorCode::Home};
}

// Only the message crosses into the exception; the error code is dropped, as HomeError takes a
// string alone.
fs::path or_home_error(Result<fs::path, Error> found) {
    if (found.is_err()) throw HomeError(found.error().message);
    return std::move(found).value();
}

}  // namespace

std::string home_subdir_name(HomeSubdir which) {
    std::string out;
    for (const std::string_view part : parts_of(which)) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

fs::path home_subdir_path(const fs::path& root, HomeSubdir which) {
    fs::path p = root;
    for (const std::string_view part : parts_of(which)) p /= path_from_utf8(part);
    return p;
}

std::vector<fs::path> home_subdir_steps(const fs::path& root, HomeSubdir which) {
    std::vector<fs::path> steps;
    fs::path p = root;
    for (const std::string_view part : parts_of(which)) {
        // Since p grows in place, each pushed copy is one level deeper: root/psyches, then
        // root/psyches/tracked.
        p /= path_from_utf8(part);
        steps.push_back(p);
    }
    return steps;
}

// The root is returned exactly as given, trailing separator included; the trimmed form serves only
// for creating it.
Result<fs::path, Error> usable_home_dir(const Home& home) {
    if (home.unavailable) return Error{*home.unavailable, ErrorCode::Home};
    // An existing home is taken as it is, even a plain file: what is below
    // it then fails on its own terms.
    if (path_exists(home.root)) return home.root;
    const std::string failure = home.platform_default ? "Failed to create qrv home directory"
                                                      : "Failed to create QRV_HOME directory";
    // Without a trailing separator, which would name the home's own parent.
    fs::path target = home.root;
    // A root of "/h/qrv/" has an empty file name and its parent_path is "/h/qrv". Without this
    // step the code below would take "/h/qrv" for the parent and create it as an ordinary
    // directory rather than a private one.
    if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
    // A relative root of one part, such as "qrv", has an empty parent, and there is nothing to
    // create above it.
    if (const fs::path parent = target.parent_path(); !parent.empty() && !path_exists(parent)) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Error{failure + ": " + ec.message(), ErrorCode::Home};
    }
    // Another process making it at the same moment is no failure.
    auto made = make_private_dir(target);
    if (made.is_err()) return Error{failure + ": " + made.error().message, ErrorCode::Home};
    return home.root;
}

// The home must come first: it may be missing, and its error is passed on unchanged, so a caller
// sees the home's message rather than one about the subdirectory.
Result<fs::path, Error> usable_home_subdir(const Home& home, HomeSubdir which) {
    auto root = usable_home_dir(home);
    if (root.is_err()) return root;
    fs::path dir = home_subdir_path(root.value(), which);
    auto walked = plain_dir_below(root.value(), dir, DirWalk::Make);
    if (walked.is_err()) return blocked_error(walked.error(), which);
    return dir;
}

fs::path home_dir(const Home& home) {
    return or_home_error(usable_home_dir(home));
}

fs::path zibery_dir(const Home& home) {
    return or_home_error(usable_home_subdir(home, HomeSubdir::Zibery));
}

fs::path tracked_dir(const Home& home) {
    return or_home_error(usable_home_subdir(home, HomeSubdir::Tracked));
}

fs::path status_dir(const Home& home) {
    return or_home_error(usable_home_subdir(home, HomeSubdir::Status));
}

// Only the tracked directory is created or checked here; the agents level and the agent's own
// level are merely appended to the path.
fs::path tracked_agent_dir(const Home& home, std::string_view agent_id) {
    return tracked_dir(home) / path_from_utf8(names::agents) / path_from_utf8(agent_id);
}

// An error from the status directory is returned as it is. For the id "a1" the file name becomes
// ".psyche-wrapper-a1.pid".
Result<fs::path, Error> usable_psyche_wrapper_pid_path(const Home& home, std::string_view id) {
    auto status = usable_home_subdir(home, HomeSubdir::Status);
    if (status.is_err()) return status;
    std::string name(names::wrapper_pid_prefix);
    name.append(id);
    name.append(names::wrapper_pid_suffix);
    return status.value() / path_from_utf8(name);
}

fs::path psyche_wrapper_pid_path(const Home& home, std::string_view id) {
    return or_home_error(usable_psyche_wrapper_pid_path(home, id));
}

}  // namespace zib
