#pragma once
// The durable record of an agent in the tracked directory,
// "agents/<id>/info.json", and the summary of its last whereabouts that the
// doctor shows. Other tools write the record; this module only reads it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/perch_record.h"

namespace zib {

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;
    friend bool operator==(const MachineHistoryEntry&, const MachineHistoryEntry&) = default;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;
    friend bool operator==(const TrackedAgentInfo&, const TrackedAgentInfo&) = default;
};

struct TrackedAgentSummary {
    std::string last_started;
    std::string last_machine;
    std::optional<std::string> last_project;
    friend bool operator==(const TrackedAgentSummary&, const TrackedAgentSummary&) = default;
};

// Parses the text of a tracked agent record; nothing when it is not a valid
// record (a missing required member, a wrong type, a repeated member, or
// anything but white space after the object).
std::optional<TrackedAgentInfo> parse_tracked_agent_info(std::string_view text);

// tracked dir / "agents" / id / "info.json". Forming the tracked directory
// creates it when missing; the agent's own directory is never created.
std::filesystem::path tracked_agent_info_path(const Home& home, std::string_view agent_id);

// The agent's last start, machine and project: from the tracked record when
// it is valid, else pieced together from the agent's flat perch record and
// the local machine name (local_hostname of `computer_name`). Nothing when
// neither file can be read.
std::optional<TrackedAgentSummary> tracked_agent_summary(
    const Home& home, std::string_view agent_id, const std::optional<std::string>& computer_name);

}  // namespace zib
