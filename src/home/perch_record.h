#pragma once
// The perch record "info.json", its markers, the scan of all perches and the
// zibery-wide session cache.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "home/layout.h"

namespace zib {

// A recorded process id: the number form or the text form.
using PidValue = std::variant<std::uint32_t, std::string>;

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... (the JSON name, which is also the lower-cased
// debug name shown to users).
std::string_view perch_state_json_name(PerchState state);
// "Listener", "Capsule", ...
std::string_view perch_state_debug_name(PerchState state);

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;
    std::string first_seen;
    std::string last_seen;
    friend bool operator==(const ProjectHistoryEntry&, const ProjectHistoryEntry&) = default;
};

struct InfoJson {
    std::string zib_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    // When the recorded processes started, as process_start_time gives it
    // ("pid_started", "parent_pid_started"): a pid is reused once its
    // process has ended, and only the start time tells the process the
    // record names from one that got its pid later. zib perch writes both
    // (the second with --watch-pid); records other tools write may hold
    // neither, and their pids are taken alone, as ever.
    std::optional<std::uint64_t> pid_started;
    std::optional<std::uint64_t> parent_pid_started;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<ProjectHistoryEntry> project_history;
    friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

struct PerchEntry {
    std::string id;  // the directory's own name
    InfoJson info;
    std::filesystem::path dir;
};

// The state whose JSON name is exactly `name` ("listener", ...).
std::optional<PerchState> perch_state_from_json_name(std::string_view name);

// The text of an "info.json" holding the record: every required member, the
// optional ones that are set, indented, ending in a line feed.
// parse_info_json gives the same record back.
std::string info_json_text(const InfoJson& info);

// Parses the text of an "info.json" by the record's rules; nothing when it
// is not a valid record.
std::optional<InfoJson> parse_info_json(std::string_view text);

// Reads one "project_history" element: an object with the four texts, all
// required. The tracked agent records use the same element.
Result<ProjectHistoryEntry, Error> project_history_entry_from_json(const nlohmann::json& value);

std::filesystem::path info_json_path(const std::filesystem::path& dir);
std::filesystem::path ready_marker_path(const std::filesystem::path& dir);

std::optional<InfoJson> read_info_json(const std::filesystem::path& dir);
std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& dir);
std::optional<std::uint32_t> read_info_parent_pid(const std::filesystem::path& dir);
// A process a record names, read as read_info_pid and read_info_parent_pid
// read it (the rest of the file unread): the pid cut to its low 32 bits, and
// the start time recorded beside it when that is a JSON integer of 64 bits
// (any other value counts as none: the pid alone, as for records without
// one).
struct RecordedProcess {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started;
    friend bool operator==(const RecordedProcess&, const RecordedProcess&) = default;
};
// Both processes of dir/info.json from one reading of the file, so that a
// record rewritten meanwhile cannot mix the pid of one with the start time
// of another.
struct RecordedProcesses {
    std::optional<RecordedProcess> own;     // "pid", "pid_started"
    std::optional<RecordedProcess> parent;  // "parent_pid", "parent_pid_started"
    friend bool operator==(const RecordedProcesses&, const RecordedProcesses&) = default;
};
RecordedProcesses read_info_processes(const std::filesystem::path& dir);

// The "pid" to send a signal to: the number itself, and nothing when it is
// above 4294967295 (its low 32 bits would name some unrelated process).
// read_info_pid keeps the low-32-bit reading for the probes.
std::optional<std::uint32_t> read_info_pid_to_signal(const std::filesystem::path& dir);

// Every perch in a perch position whose name is text and whose info.json is
// a valid record, in the walk's interleaved order; an id present both flat
// and nested is given by its nested copy only.
std::vector<PerchEntry> scan_perches(const Home& home);

std::filesystem::path session_cache_path(const Home& home);
// Both below the home's zibery, or below the zibery the caller already
// holds.
void clear_session_cache(const Home& home);
void clear_session_cache(const std::filesystem::path& zibery);
void forget_session_cache_entry(const Home& home, std::string_view id);
void forget_session_cache_entry(const std::filesystem::path& zibery, std::string_view id);

}  // namespace zib
