/*
 * Answers when and where an agent last ran, and on which project, from two files tried in turn.
 * The tracked record is read by strict field rules; if it cannot be read or breaks one, the
 * agent's flat perch record is searched as loose JSON instead. A summary comes wholly from one
 * path or the other, never a mix of both. Nothing is kept between calls.
 */
#include "home/tracked_agent.h"

#include <utility>

#include "base/fs_util.h"
#include "base/json_strict.h"
#include "home/git.h"
#include "home/layout.h"
#include "home/perch_path.h"

namespace zib {
namespace {

JsonResult<MachineHistoryEntry> machine_history_entry_from_json(const JsonValue& value) {
    RecordReader r(value);
    MachineHistoryEntry entry;
    r.text("name", entry.name);
    r.text("first_seen", entry.first_seen);
    r.text("last_seen", entry.last_seen);
    return r.finish(std::move(entry));
}

JsonResult<TrackedAgentInfo> tracked_agent_info_from_json(const JsonValue& value) {
    RecordReader r(value);
    TrackedAgentInfo info;
    r.text("agent_id", info.agent_id);
    r.text("last_started", info.last_started);
    r.text("last_machine_name", info.last_machine_name);
    r.text("last_project_name", info.last_project_name);
    // A record without either history is still valid and gets an empty list. A history that is
    // present must satisfy its entry reader, or the whole record is refused.
    r.list("machine_history", info.machine_history, machine_history_entry_from_json,
           Absent::keep_default);
    r.list("project_history", info.project_history, project_history_entry_from_json,
           Absent::keep_default);
    return r.finish(std::move(info));
}

// The pointer leads into value and is good only while that JSON document lives, so callers copy
// the text out. Null stands for an absent member and for one that is not a string.
const std::string* string_member(const JsonValue& value, std::string_view key) {
    const JsonValue* member = json_member(value, key);
    if (member == nullptr || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

// The first element of "project_history": a string itself, or an object's
// "name" string. The empty text counts as no project.
std::optional<std::string> first_project_of_perch_record(const JsonValue& record) {
    const JsonValue* history = json_member(record, "project_history");
    if (history == nullptr || !history->is_array() || history->empty()) return std::nullopt;
    // Only the front element is looked at: ["web", "api"] and [{"name": "web"}] both give "web",
    // while [7, "web"] gives nothing, since the search does not move on to later elements.
    const JsonValue& first = history->front();
    const std::string* name =
        first.is_string() ? &first.get_ref<const std::string&>() : string_member(first, "name");
    if (name == nullptr || name->empty()) return std::nullopt;
    return *name;
}

// The summary pieced together from the perch record, read as any JSON value
// rather than by the perch record's own rules.
std::optional<TrackedAgentSummary> summary_from_perch_record(
    const Home& home, std::string_view agent_id, const std::optional<std::string>& computer_name) {
    const auto bytes = read_file_bytes(flat_info_json_path(home, agent_id));
    if (!bytes) return std::nullopt;
    const auto record = parse_json(*bytes);
    if (!record) return std::nullopt;
    // From here on a summary is returned whatever the record lacks: without a "started" string the
    // last start stays empty, and without a usable project there is none.
    TrackedAgentSummary summary;
    if (const std::string* started = string_member(record.value(), "started")) {
        summary.last_started = *started;
    }
    // The machine is the local one, not something read from the perch record.
    summary.last_machine = local_hostname(computer_name);
    summary.last_project = first_project_of_perch_record(record.value());
    return summary;
}

}  // namespace

std::optional<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text) {
    auto info = parse_record(text, tracked_agent_info_from_json);
    if (!info) return std::nullopt;
    return std::move(info).value();
}

std::filesystem::path tracked_agent_info_path(const Home& home, std::string_view agent_id) {
    return tracked_agent_dir(home, agent_id) / names::info_json;
}

std::optional<TrackedAgentSummary> tracked_agent_summary(
    const Home& home, std::string_view agent_id, const std::optional<std::string>& computer_name) {
    if (const auto bytes = read_file_bytes(tracked_agent_info_path(home, agent_id))) {
        // A tracked record that fails to parse falls through to the perch record just as an
        // unreadable file does, so one bad field costs all the others in it.
        if (auto info = parse_tracked_agent_info(*bytes)) {
            return TrackedAgentSummary{std::move(info->last_started),
                                       std::move(info->last_machine_name),
                                       std::move(info->last_project_name)};
        }
    }
    return summary_from_perch_record(home, agent_id, computer_name);
}

}  // namespace zib
