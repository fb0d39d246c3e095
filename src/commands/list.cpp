#include "commands/list.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fs_util.h"
#include "base/process.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/spool.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

struct Candidate {
    std::string name;  // the final component as text (invalid parts replaced)
    fs::path dir;
    bool usable_id = false;  // the name is itself a usable perch id
};

Candidate candidate_of(const fs::path& dir) {
    const auto text = final_name_text(dir);
    return {final_name_lossy(dir), dir, text && is_usable_perch_id(*text)};
}

// Top-level directories first, then the directories inside each one's
// "nested" subdirectory; one level of nesting is searched.
std::optional<std::vector<Candidate>> collect_candidates(const fs::path& zibery) {
    const auto top = list_directory(zibery);
    if (!top) return std::nullopt;
    std::vector<Candidate> out;
    for (const fs::path& entry : *top) {
        if (is_dir(entry)) out.push_back(candidate_of(entry));
    }
    const std::size_t flat_count = out.size();
    for (std::size_t i = 0; i < flat_count; ++i) {
        const auto nested = list_directory(out[i].dir / "nested");
        if (!nested) continue;
        for (const fs::path& child : *nested) {
            if (is_dir(child)) out.push_back(candidate_of(child));
        }
    }
    return out;
}

// Online: marked ready, with an info.json whose pid (or, failing that,
// parent pid) is alive; a ready perch without a readable pid is online. A
// valid record already holds both numbers as the file gives them, so the
// file is read again only when it is not a valid record.
bool is_online(const fs::path& dir, const std::optional<InfoJson>& record) {
    if (!path_exists(dir / "ready") || !path_exists(dir / "info.json")) return false;
    std::optional<std::uint32_t> pid;
    if (record) {
        if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) pid = *number;
    } else {
        pid = read_info_pid(dir);
    }
    if (!pid || is_pid_alive(*pid)) return true;
    const auto parent_pid = record ? record->parent_pid : read_info_parent_pid(dir);
    return parent_pid && is_pid_alive(*parent_pid);
}

bool is_listed_state(PerchState state, bool include_psyches) {
    switch (state) {
        case PerchState::Spine:
        case PerchState::Touch:
        case PerchState::Working:
            return false;
        case PerchState::Psyche:
            return include_psyches;
        default:
            return true;
    }
}

// A name that is not a usable id (not valid text, say) names no spool: its
// replacement text would make a directory of a perch that is not there.
std::uint64_t pending_count(const Candidate& c) {
    if (!c.usable_id) return 0;
    const auto count = spool_pending_count(c.name);
    if (count.is_err() || count.value() < 0) return 0;
    return static_cast<std::uint64_t>(count.value());
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyches) {
    ListOutcome outcome;
    auto candidates = collect_candidates(zibery_dir());
    if (!candidates) return outcome;
    // UTF-8 byte order is code point order.
    std::stable_sort(candidates->begin(), candidates->end(),
                     [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

    for (const Candidate& c : *candidates) {
        const auto record = read_info_json(c.dir);
        if (record && !is_listed_state(record->state, include_psyches)) continue;
        const bool is_live = record && record->state == PerchState::Live;
        if (live_only && !is_live) continue;

        const bool online = is_online(c.dir, record);
        if (!online && (!record || online_only)) continue;
        const std::string state =
            record ? std::string(perch_state_json_name(record->state)) : std::string("unknown");
        PerchInfo info{c.name, pending_count(c), state, online, is_live};
        (online ? outcome.online : outcome.offline).push_back(std::move(info));
    }
    return outcome;
}

}  // namespace zib
