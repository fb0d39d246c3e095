/*
 * Reads and writes the info.json record of a perch, lists the perches that hold a valid one, and
 * edits the session cache of the zibery. Reading goes two ways: read_info_json accepts the record
 * as a whole or not at all, while the pid readers take single integers from the JSON and so still
 * find a pid in a record the first way rejects. A file that cannot be read or parsed gives an
 * empty result, so callers cannot tell a missing record from a broken one. Nothing is remembered
 * between calls.
 */
#include "home/perch_record.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/fs_util.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_walk.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Used for both directions, reading and writing, so a state missing here could be neither parsed
// nor written by its name.
constexpr JsonEnumName<PerchState> kPerchStateNames[] = {
    {"listener", PerchState::Listener}, {"capsule", PerchState::Capsule},
    {"live", PerchState::Live},         {"psyche", PerchState::Psyche},
    {"spine", PerchState::Spine},       {"touch", PerchState::Touch},
    {"working", PerchState::Working},
};

// The number form first, then the text form; no tag member tells them apart.
JsonResult<PidValue> pid_value_from_json(const JsonValue& value) {
    if (const auto n = json_u32(value)) return PidValue{*n};
    if (value.is_string()) return PidValue{value.get<std::string>()};
    return Error{"data did not match any variant of untagged enum PidValue", ErrorCode::Invalid};
}

// A start time beside a pid: a JSON integer of 64 bits, or none when the
// member is null (or, through Absent::keep_default, absent).
JsonResult<std::optional<std::uint64_t>> start_time_from_json(const JsonValue& value) {
    // The outer result tells success from failure, the inner optional a time from none: null
    // succeeds with no time, while a text is an error.
    if (value.is_null()) return std::optional<std::uint64_t>();
    if (const auto n = json_u64(value)) return std::optional<std::uint64_t>(*n);
    return Error{"expected an unsigned 64-bit integer", ErrorCode::Invalid};
}

JsonResult<InfoJson> info_json_from_json(const JsonValue& value) {
    RecordReader r(value);
    InfoJson info;
    r.text("zib_id", info.zib_id);
    r.text("started", info.started);
    r.text("mode", info.mode);
    r.member("pid", info.pid, pid_value_from_json);
    r.text("session_id", info.session_id);
    r.enumeration("state", info.state, kPerchStateNames);
    r.u32("parent_pid", info.parent_pid);
    r.member("pid_started", info.pid_started, start_time_from_json, Absent::keep_default);
    r.member("parent_pid_started", info.parent_pid_started, start_time_from_json,
             Absent::keep_default);
    r.text("parent_id", info.parent_id);
    r.text("agent_id", info.agent_id);
    r.text("cwd", info.cwd);
    // An absent history leaves the list empty, and info_json_text omits an empty list, so such a
    // record survives a round trip.
    r.list("project_history", info.project_history, project_history_entry_from_json,
           Absent::keep_default);
    return r.finish(std::move(info));
}

// dir/info.json as a JSON value, whether or not it is a valid record.
std::optional<JsonValue> read_info_value(const fs::path& dir) {
    const auto bytes = read_file_bytes(info_json_path(dir));
    if (!bytes) return std::nullopt;
    auto value = parse_json(*bytes);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// A member of the value as a JSON integer of 64 bits.
std::optional<std::uint64_t> integer_member(const JsonValue& value, std::string_view key) {
    const JsonValue* member = json_member(value, key);
    if (member == nullptr) return std::nullopt;
    return json_u64(*member);
}

// A member of "info.json" as a JSON integer of 64 bits; the rest of the
// record is not looked at.
std::optional<std::uint64_t> read_info_integer(const fs::path& dir, std::string_view key) {
    // Any JSON that parses will do here, so a bad "state" or a missing "cwd" does not hide the
    // pid.
    const auto value = read_info_value(dir);
    if (!value) return std::nullopt;
    return integer_member(*value, key);
}

// The process named by the pid member and its start time member.
std::optional<RecordedProcess> process_member(const JsonValue& value, std::string_view pid_key,
                                              std::string_view started_key) {
    // The pid is the anchor: without an integer there, a start time on its own is dropped. The pid
    // is cut to 32 bits, so 4294967338 becomes 42, but the start time keeps all 64.
    const auto pid = integer_member(value, pid_key);
    if (!pid) return std::nullopt;
    return RecordedProcess{static_cast<std::uint32_t>(*pid & 0xFFFFFFFFu),
                           integer_member(value, started_key)};
}

// The same cut to its low 32 bits.
std::optional<std::uint32_t> read_info_integer_low32(const fs::path& dir, std::string_view key) {
    const auto n = read_info_integer(dir, key);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n & 0xFFFFFFFFu);
}

}  // namespace

std::string_view perch_state_json_name(PerchState state) {
    for (const auto& n : kPerchStateNames) {
        if (n.value == state) return n.name;
    }
    // Reached only for a value that is not in the table.
    return {};
}

std::string_view perch_state_debug_name(PerchState state) {
    switch (state) {
        case PerchState::Listener:
            return "Listener";
        case PerchState::Capsule:
            return "Capsule";
        case PerchState::Live:
            return "Live";
        case PerchState::Psyche:
            return "Psyche";
        case PerchState::Spine:
            return "Spine";
        case PerchState::Touch:
            return "Touch";
        case PerchState::Working:
            return "Working";
    }
    return {};
}

JsonResult<ProjectHistoryEntry> project_history_entry_from_json(const JsonValue& value) {
    RecordReader r(value);
    ProjectHistoryEntry entry;
    r.text("name", entry.name);
    r.text("branch", entry.branch);
    r.text("first_seen", entry.first_seen);
    r.text("last_seen", entry.last_seen);
    return r.finish(std::move(entry));
}

// The match is exact and minds case: "listener" is found, "Listener" is not.
std::optional<PerchState> perch_state_from_json_name(std::string_view name) {
    for (const auto& n : kPerchStateNames) {
        if (n.name == name) return n.value;
    }
    return std::nullopt;
}

std::string info_json_text(const InfoJson& info) {
    // The ordered form keeps members in the order they are added, so the assignments below fix the
    // layout of the file. Optional members that are not set are left out, not written as null.
    nlohmann::ordered_json record;
    record["zib_id"] = info.zib_id;
    record["started"] = info.started;
    record["mode"] = info.mode;
    // The pid is written in the form it holds, so a text "42" does not come back as the number 42.
    if (const auto* number = std::get_if<std::uint32_t>(&info.pid)) {
        record["pid"] = *number;
    } else {
        record["pid"] = std::get<std::string>(info.pid);
    }
    if (info.pid_started) record["pid_started"] = *info.pid_started;
    record["session_id"] = info.session_id;
    record["state"] = std::string(perch_state_json_name(info.state));
    if (info.parent_pid) record["parent_pid"] = *info.parent_pid;
    if (info.parent_pid_started) record["parent_pid_started"] = *info.parent_pid_started;
    if (info.parent_id) record["parent_id"] = *info.parent_id;
    if (info.agent_id) record["agent_id"] = *info.agent_id;
    if (info.cwd) record["cwd"] = *info.cwd;
    if (!info.project_history.empty()) {
        // The reference points into the record's own storage, which adding another member may
        // move. It holds because the history is the last member added; a new one belongs above
        // this block.
        auto& history = record["project_history"] = nlohmann::ordered_json::array();
        for (const ProjectHistoryEntry& e : info.project_history) {
            // A braced list of pairs that each begin with a text becomes a JSON object, so every
            // entry is one object with four members.
            history.push_back({{"name", e.name},
                               {"branch", e.branch},
                               {"first_seen", e.first_seen},
                               {"last_seen", e.last_seen}});
        }
    }
    // Texts come from validated arguments; should one not be UTF-8 after all
    // it is written with U+FFFD rather than failing.
    return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
    auto info = parse_record(text, info_json_from_json);
    if (!info) return std::nullopt;
    return std::move(info).value();
}

fs::path info_json_path(const fs::path& dir) {
    return dir / names::info_json;
}

fs::path ready_marker_path(const fs::path& dir) {
    return dir / names::ready;
}

std::optional<InfoJson> read_info_json(const fs::path& dir) {
    const auto bytes = read_file_bytes(info_json_path(dir));
    if (!bytes) return std::nullopt;
    return parse_info_json(*bytes);
}

std::optional<std::uint32_t> read_info_pid(const fs::path& dir) {
    return read_info_integer_low32(dir, "pid");
}

std::optional<std::uint32_t> read_info_pid_to_signal(const fs::path& dir) {
    const auto n = read_info_integer(dir, "pid");
    // Refused rather than cut: for 4294967338 read_info_pid gives 42, and this gives nothing.
    if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> read_info_parent_pid(const fs::path& dir) {
    return read_info_integer_low32(dir, "parent_pid");
}

RecordedProcesses read_info_processes(const fs::path& dir) {
    const auto value = read_info_value(dir);
    if (!value) return {};
    // Each process is judged alone: a pid in text form leaves its own side empty and does not
    // affect the other.
    return {process_member(*value, "pid", "pid_started"),
            process_member(*value, "parent_pid", "parent_pid_started")};
}

std::vector<PerchEntry> scan_perches(const Home& home) {
    std::vector<PerchEntry> found;
    // Runs in step with found: nested[i] tells whether found[i] came from a nested position.
    std::vector<bool> nested;
    auto positions = walk_perch_positions(zibery_dir(home), WalkOrder::Interleaved);
    // A walk that fails looks the same to the caller as a zibery without perches.
    if (!positions) return found;
    for (PerchPosition& pos : *positions) {
        auto info = read_info_json(pos.dir);
        // Both reasons to skip are tested before either list grows, which keeps their indexes
        // matched.
        if (!info || !pos.name) continue;
        found.push_back(PerchEntry{std::move(*pos.name), std::move(*info), std::move(pos.dir)});
        nested.push_back(pos.nested);
    }
    // A perch present both flat and nested is reported once, by its nested
    // copy.
    std::set<std::string, std::less<>> nested_ids;
    // A pass of its own, because the flat copy may come before the nested one in the walk, and
    // whether to drop it is known only once all positions are seen.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (nested[i]) nested_ids.insert(found[i].id);
    }
    std::vector<PerchEntry> kept;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // With "alpha-w1" both flat and in alpha/nested, the flat one is dropped here. Nested
        // entries are not compared with each other. The set holds copies of the ids, so moving
        // entries out does not disturb it.
        if (nested[i] || !nested_ids.contains(found[i].id)) kept.push_back(std::move(found[i]));
    }
    return kept;
}

fs::path session_cache_path(const Home& home) {
    return zibery_dir(home) / names::session_cache;
}

void clear_session_cache(const Home& home) {
    clear_session_cache(zibery_dir(home));
}

// Best effort: the outcome of the deletion is dropped, so callers do not learn whether the file
// went.
void clear_session_cache(const fs::path& zibery) {
    (void)remove_file_below(zibery, zibery / names::session_cache);
}

void forget_session_cache_entry(const Home& home, std::string_view id) {
    forget_session_cache_entry(zibery_dir(home), id);
}

// Copies the cache line by line, leaving out those that end in a tab and the id, and then replaces
// the file. The outcome of the replacement is not reported.
void forget_session_cache_entry(const fs::path& zibery, std::string_view id) {
    const fs::path path = zibery / names::session_cache;
    const auto bytes = read_file_bytes(path);
    // A cache that is missing, unreadable or not UTF-8 is left as it is.
    if (!bytes || !is_valid_utf8(*bytes)) return;
    // The tab makes the id match as a whole last field: for "alpha", a line ending in a tab and
    // "alpha" goes, while one ending in a tab and "my-alpha" stays.
    std::string suffix(1, '\t');
    suffix.append(id);
    std::string kept;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a line feed. The end is then npos, and npos + 1 would wrap to 0
        // and start over with the same text, so the rest is emptied instead.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A carriage return counts as part of the line end only before a line feed; it has to go
        // before the comparison, or the id would not be at the end.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.ends_with(suffix)) continue;
        // Lines that stay are written with a plain line feed, the last one too, so CRLF ends are
        // not preserved.
        kept.append(line);
        kept.push_back('\n');
    }
    // Written beside and renamed over: a cache that is a link is replaced,
    // not written through.
    (void)replace_file_below(zibery, path, kept);
}

}  // namespace zib
