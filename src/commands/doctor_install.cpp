// The checks of the installation around the perches: the home layout, who
// besides the user can reach the home, the session environment and the
// psyche wrapper pid files.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/utf8.h"
#include "commands/doctor_internal.h"  // IWYU pragma: keep
#include "home/layout.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Looks at the home's directories, at who can reach them, at two environment variables and at the
// wrapper pid files, and words the findings as rows. The layout, privacy and environment checks
// each fold all they find into a single row: findings are sorted into lists by outcome, the lists
// that are not empty become its parts, and which lists those are decides the level.
// check_pid_files instead gives one row for each dead pid. In fix mode the layout and privacy rows
// sort by how the repair turned out, not by what was attempted.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// "it" or "them", as many things as there are.
std::string them(const std::vector<std::string>& things) {
    return things.size() == 1 ? "it" : "them";
}

// The part of the home that stops a directory's way, spelt below the home
// ("psyches").
std::string below_home(const fs::path& home, const fs::path& at) {
    // Worked out on the path text alone, so no link is followed: home /h and /h/psyches give
    // "psyches".
    return path_display(at.lexically_relative(home));
}

void add_unless_present(std::vector<std::string>& list, std::string entry) {
    // Entries are compared as whole sentences, so the same place is listed again if its reason
    // differs. The order of first finding is kept.
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

}  // namespace

namespace {

// A directory found in place enters no list, and any other ends in exactly one, apart from repeats
// dropped from in_the_way. Then the first case that fits gives the row: something blocked or not
// made is a Fail, otherwise directories not made yet, then those just made, and last all present.
CheckRow layout_row(const Context& context, bool fix) {
    static constexpr const char* kName = "qrv layout";
    static constexpr const char* kAllPresent = "all subdirectories present at ";
    static constexpr const char* kMade = "made ";
    static constexpr const char* kNotYet = "not made yet: ";
    static constexpr const char* kNotYetHint =
        " (zib makes them when it first needs them; zib doctor --fix makes them now)";
    static constexpr const char* kMissing = "missing: ";
    static constexpr const char* kNotMade = " -- could not make them";
    static constexpr const char* kWritesNothing = ": zib writes nothing through ";
    static constexpr const char* kMoveAside = "; move ";
    static constexpr const char* kAside = " aside";
    static constexpr const char* kCannotLook = "cannot look at ";

    // What is not there yet is no fault: every command makes the directories
    // it needs (zib perch all five). A link or anything but a directory in
    // the place of one, or on its way, is: zib writes nothing through it.
    const fs::path home = home_dir(context.home);
    std::vector<std::string> made;
    std::vector<std::string> not_yet;
    std::vector<std::string> in_the_way;
    std::vector<std::string> not_made;
    std::vector<std::string> unreachable;
    for (const HomeSubdir which : kHomeSubdirs) {
        const std::string name = home_subdir_name(which);
        const fs::path dir = home_subdir_path(home, which);
        // Looks without making even in fix mode, so that "made" names only directories that were
        // missing before this run.
        auto found = plain_dir_below(home, dir, DirWalk::Look);
        if (found.is_ok()) continue;
        if (found.error().kind == DirBlock::Kind::Missing) {
            if (!fix) {
                not_yet.push_back(name);
                continue;
            }
            // The second result replaces the first, so a failed attempt is sorted below by what
            // stopped the making, which need not be Missing any more.
            found = plain_dir_below(home, dir, DirWalk::Make);
            if (found.is_ok()) {
                made.push_back(name);
                continue;
            }
        }
        const DirBlock& block = found.error();
        switch (block.kind) {
            case DirBlock::Kind::Link:
            case DirBlock::Kind::NotDirectory:
                // psyches in the way of psyches/tracked is named once.
                add_unless_present(in_the_way, below_home(home, block.at) + " is " + block.reason);
                break;
            // Reached in fix mode alone, after an attempt to make the directory; without fix a
            // missing one has already gone to not_yet.
            case DirBlock::Kind::Missing:
                not_made.push_back(name);
                break;
            case DirBlock::Kind::Failed:
                // Without fix nothing was to be made, so the row says that the directory could not
                // be looked at and gives the reason.
                if (fix) {
                    not_made.push_back(name);
                } else {
                    unreachable.push_back(name + " (" + block.reason + ")");
                }
                break;
        }
    }
    const std::string at = path_display(home);
    // A part of the row appears only for a list that has entries. What was made is still told
    // first, so a partly successful repair shows both sides.
    if (!in_the_way.empty() || !not_made.empty() || !unreachable.empty()) {
        std::vector<std::string> parts;
        if (!made.empty()) parts.push_back(kMade + join(made, ", "));
        if (!in_the_way.empty()) {
            parts.push_back(join(in_the_way, ", ") + kWritesNothing + them(in_the_way) +
                            kMoveAside + them(in_the_way) + kAside);
        }
        if (!not_made.empty()) parts.push_back(kMissing + join(not_made, ", ") + kNotMade);
        if (!unreachable.empty()) parts.push_back(kCannotLook + join(unreachable, ", "));
        return {kName, join(parts, "; "), CheckLevel::Fail};
    }
    // not_yet fills only without fix and made only with it, so the order of these two cases does
    // not matter.
    if (!not_yet.empty()) {
        return {kName, kNotYet + join(not_yet, ", ") + kNotYetHint, CheckLevel::Pass};
    }
    // After making psyches/tracked in home /h the detail reads "made psyches/tracked; all
    // subdirectories present at /h".
    if (!made.empty()) {
        return {kName, kMade + join(made, ", ") + "; " + kAllPresent + at, CheckLevel::Pass};
    }
    return {kName, kAllPresent + at, CheckLevel::Pass};
}

}  // namespace

std::vector<CheckRow> check_layout(const Context& context, bool fix) {
    return {layout_row(context, fix)};
}

namespace {

// One entry the privacy row looks at, and who besides the user can reach it.
struct Exposed {
    fs::path path;
    // Holds different text as the entry moves on: the access found, "was " and that access once it
    // is fixed, or the error message when the place could not be looked at.
    std::string access;
};

// The home itself, the parts of its directories that are plain directories
// below it, and the registry with the files beside it: what holds the
// user's perches and who listens where.
std::vector<fs::path> private_places(const fs::path& home) {
    std::vector<fs::path> places = {home};
    for (const HomeSubdir which : kHomeSubdirs) {
        for (const fs::path& step : home_subdir_steps(home, which)) {
            // The steps beyond a link or a missing part are dropped with it, since they can only
            // be reached through it. The other directories are still gone through.
            if (!is_plain_dir_below(home, step)) break;
            places.push_back(step);
        }
    }
    const fs::path zibery = home_subdir_path(home, HomeSubdir::Zibery);
    // The registry lies in this directory; if it is not a plain one, the files in it are left out
    // for the same reason.
    if (!is_plain_dir_below(home, zibery)) return places;
    // SQLite uses the endings -wal and -shm for the files it keeps beside a database, and these
    // can hold its content too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = zibery / path_from_utf8(names::registry);
        // Appends to the file name itself; the / operator would make the suffix a further path
        // component.
        file += suffix;
        // A link or anything else there is the registry row's to name.
        if (path_exists(file) && is_regular_or_absent(file)) places.push_back(std::move(file));
    }
    return places;
}

// "/h (0755), /h/zibery (0775)".
std::string listed(const std::vector<Exposed>& entries) {
    std::vector<std::string> parts;
    parts.reserve(entries.size());
    for (const Exposed& e : entries) parts.push_back(path_display(e.path) + " (" + e.access + ")");
    return join(parts, ", ");
}

}  // namespace

namespace {

// Sorts the places into shared and unlooked; fix mode then empties shared into fixed and still.
// The level follows from what is left at the end, so places that were all repaired give a Pass.
CheckRow home_privacy_row(const Context& context, bool fix) {
    static constexpr const char* kName = "home privacy";
    static constexpr const char* kPrivate = "only you can reach ";
    static constexpr const char* kPrivateTail = ", its directories and the registry";
    static constexpr const char* kShared = "others can reach: ";
    static constexpr const char* kSharedHint = "; run zib doctor --fix";
    static constexpr const char* kMadePrivate = "made private: ";
    static constexpr const char* kStillShared = "others can still reach: ";
    static constexpr const char* kNotChanged = " -- could not change it";
    static constexpr const char* kCannotLook = "could not look at: ";

    const fs::path home = home_dir(context.home);
    std::vector<Exposed> shared;
    std::vector<Exposed> unlooked;
    for (const fs::path& place : private_places(home)) {
        // Three answers are possible: an error, an access text when others can reach the place, or
        // no value when they cannot.
        auto access = others_access_below(home, place);
        if (access.is_err()) {
            unlooked.push_back({place, access.error().message});
        } else if (access.value()) {
            shared.push_back({place, *access.value()});
        }
    }
    std::vector<Exposed> fixed;
    std::vector<Exposed> still;
    if (fix) {
        for (Exposed& e : shared) {
            // Told as made private only when a fresh look finds it so.
            auto changed = make_private_below(home, e.path);
            // Looks again even when the change reported an error, so the row can show the access
            // as it is now.
            auto now = others_access_below(home, e.path);
            if (changed.is_ok() && now.is_ok() && !now.value()) {
                e.access = "was " + e.access;
                fixed.push_back(std::move(e));
                continue;
            }
            // If the second look failed, the access found at first stays in the text. The error of
            // the change, if there is one, is added after it.
            if (now.is_ok() && now.value()) e.access = *now.value();
            if (changed.is_err()) e.access += ": " + changed.error().message;
            still.push_back(std::move(e));
        }
        // The entries have been moved from and must not be listed. With the list empty, the hint
        // to run --fix also stays out of a run that already had it.
        shared.clear();
    }
    if (shared.empty() && still.empty() && unlooked.empty()) {
        std::string detail = kPrivate + path_display(home) + kPrivateTail;
        // One repaired home gives "made private: /h (was 0755); only you can reach /h, its
        // directories and the registry".
        if (!fixed.empty()) detail = kMadePrivate + listed(fixed) + "; " + detail;
        return {kName, std::move(detail), CheckLevel::Pass};
    }
    std::vector<std::string> parts;
    if (!fixed.empty()) parts.push_back(kMadePrivate + listed(fixed));
    if (!shared.empty()) parts.push_back(kShared + listed(shared) + kSharedHint);
    if (!still.empty()) parts.push_back(kStillShared + listed(still) + kNotChanged);
    if (!unlooked.empty()) parts.push_back(kCannotLook + listed(unlooked));
    // Access by others that remains is a Fail; places that merely could not be looked at are a
    // Warn, as nothing is known against them.
    const CheckLevel level = shared.empty() && still.empty() ? CheckLevel::Warn : CheckLevel::Fail;
    return {kName, join(parts, "; "), level};
}

}  // namespace

std::vector<CheckRow> check_home_privacy(const Context& context, bool fix) {
    return {home_privacy_row(context, fix)};
}

namespace {

CheckRow env_vars_row(const Context& context) {
    static constexpr const char* kName = "env vars";
    static constexpr const char* kBothSet = "$ZIB and $LIVE both set";
    static constexpr const char* kMissing = "missing: ";
    static constexpr const char* kHint = " (restart Claude Code to re-run the SessionStart hook)";

    std::vector<std::string> missing;
    // Only whether each variable is there matters; its value is not looked at or shown.
    if (!context.env("ZIB")) missing.emplace_back("$ZIB");
    if (!context.env("LIVE")) missing.emplace_back("$LIVE");
    if (missing.empty()) return {kName, kBothSet, CheckLevel::Pass};
    // A Warn and not a Fail, so missing variables alone leave the doctor's verdict at Done.
    return {kName, kMissing + join(missing, ", ") + kHint, CheckLevel::Warn};
}

}  // namespace

std::vector<CheckRow> check_env_vars(const Context& context, bool /*fix*/) {
    return {env_vars_row(context)};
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
    // No row at all when the directory cannot be listed; a count of 0 would read as a finding.
    if (!entries) return rows;

    std::uint32_t alive = 0;
    std::uint32_t dead = 0;
    for (const fs::path& entry : *entries) {
        const std::string name = final_name_lossy(entry);
        // Other files in the status directory are passed over by name, before they are opened.
        if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) continue;
        const auto bytes = read_file_bytes(entry);
        // A file that cannot be read, is not UTF-8 or does not hold a decimal number is skipped:
        // it enters no count and is never removed, because only a pid that was read can be called
        // dead.
        if (!bytes || !is_valid_utf8(*bytes)) continue;
        // White space around the number is dropped first, so a file holding 4242 and a line break
        // gives 4242.
        const auto pid = parse_u32_decimal(trim_white_space(*bytes));
        if (!pid) continue;
        if (is_pid_alive(*pid)) {
            ++alive;
            continue;
        }
        // Counted whether or not the file is then removed. The row for a removed one reads "dead
        // pid 4242 -- removed" and is still a Warn.
        ++dead;
        std::string detail = kDead + std::to_string(*pid);
        if (fix) {
            // A pid file that is a link loses the link, never its target.
            detail += remove_file_below(status, entry) ? kRemoved : kNotRemoved;
        }
        rows.push_back({kRowPrefix + name, std::move(detail), CheckLevel::Warn});
    }
    // With four live pids and none dead the detail is "4 wrapper pid files, all alive". A
    // directory without such files passes as well, with 0.
    if (dead == 0)
        rows.push_back({kSummaryName, std::to_string(alive) + kAllAlive, CheckLevel::Pass});
    return rows;
}

}  // namespace zib
