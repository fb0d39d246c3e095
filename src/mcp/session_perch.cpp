/*
 * Settles which perch id a server runs under: a given id is taken as it is, an empty one is
 * replaced by searching the perch records for the one that watches the parent process. Either way
 * the id then passes the same usability check. The search insists on a single match, because
 * picking among several could act for another session.
 */
#include "mcp/session_perch.h"

#include <optional>
#include <set>
#include <utility>

#include "base/process.h"
#include "base/utf8.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"

namespace zib {

Result<std::string, Error> find_session_perch(const std::filesystem::path& zibery,
                                              std::uint32_t parent_pid) {
    const std::string fix(kPerchIdFix);
    // Read once, before the walk: without it a record left by an older process with the same pid
    // could not be told from one for this parent.
    const auto parent_started = process_start_time(parent_pid);
    if (!parent_started) {
        return Error{"cannot tell when this server's parent process (pid " +
                         std::to_string(parent_pid) + ") started" + fix,
                     ErrorCode::Usage};
    }
    auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    if (!positions) {
        return Error{"cannot read the perches below " + path_display(zibery) + fix,
                     ErrorCode::Usage};
    }
    // A set, so an id met twice still counts as one match, and the error for several lists them in
    // sorted order, such as "a, b".
    std::set<std::string> found;
    for (const PerchPosition& position : *positions) {
        if (!position.name) continue;
        // A perch whose record cannot be read is passed over, so it does not spoil the search for
        // the others.
        const auto record = read_info_json(position.dir);
        if (!record || record->parent_pid != parent_pid) continue;
        // The identity rule: the watched process is this server's parent
        // only when it started when the record says (or the record names
        // it by its pid alone).
        if (record->parent_pid_started && *record->parent_pid_started != *parent_started) continue;
        if (!is_recorded_process_alive(parent_pid, record->parent_pid_started)) continue;
        found.insert(*position.name);
    }
    if (found.size() == 1) return *found.begin();
    if (found.empty()) {
        return Error{"no perch watches this server's parent process (pid " +
                         std::to_string(parent_pid) + ")" + fix,
                     ErrorCode::Usage};
    }
    std::string names;
    for (const std::string& id : found) {
        names += (names.empty() ? "" : ", ") + id;
    }
    return Error{"several perches watch this server's parent process (pid " +
                     std::to_string(parent_pid) + "): " + names + fix,
                 ErrorCode::Usage};
}

Result<std::string, Error> session_perch_id(const Home& home, std::string given) {
    if (given.empty()) {
        // The assistant that started this server started its session's
        // start hook too: the perch that watches our parent is the session's.
        const auto parent = parent_pid();
        if (!parent) return Error{"no perch id: pass --id ID or set ZIB", ErrorCode::Usage};
        auto zibery = usable_home_subdir(home, HomeSubdir::Zibery);
        // Errors of the home or the search are passed on unchanged.
        if (zibery.is_err()) return std::move(zibery).error();
        auto found = find_session_perch(zibery.value(), *parent);
        if (found.is_err()) return std::move(found).error();
        given = std::move(found).value();
    }
    // Checked for a found id as well as a given one. The id is escaped because it may hold
    // characters a terminal would act on.
    if (!is_usable_perch_id(given)) {
        return Error{
            "not a usable perch id: " + escape_for_terminal(given) + std::string(kPerchIdFix),
            ErrorCode::Usage};
    }
    return given;
}

}  // namespace zib
