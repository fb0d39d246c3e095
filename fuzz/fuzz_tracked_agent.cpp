// The tracked agent record reader on arbitrary bytes. A record it accepts
// must come from a JSON object holding the three required texts as written,
// an optional project name that is a text or null, and histories whose
// every element was read.

#include <cstddef>
#include <cstdint>

#include "base/json_strict.h"
#include "fuzz_support.h"
#include "home/tracked_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zib::fuzz;
    const std::string_view text = as_text(data, size);
    const auto record = zib::parse_tracked_agent_info(text);
    if (!record) return 0;

    const auto value = zib::parse_json(text);
    require(value.is_ok() && value.value().is_object(), "an accepted record is a JSON object",
            text);
    const zib::JsonValue& v = value.value();
    const auto text_member = [&](const char* key) -> const std::string* {
        const auto* m = zib::json_member(v, key);
        return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
    };
    for (const auto& [key, field] : {std::pair{"agent_id", &record->agent_id},
                                     std::pair{"last_started", &record->last_started},
                                     std::pair{"last_machine_name", &record->last_machine_name}}) {
        const std::string* given = text_member(key);
        require(given != nullptr && *given == *field, "required texts are kept as written", text);
    }
    const auto* project = zib::json_member(v, "last_project_name");
    if (project == nullptr || project->is_null()) {
        require(!record->last_project_name, "an absent or null project is none", text);
    } else {
        require(project->is_string() && record->last_project_name == project->get<std::string>(),
                "a project name is kept as written", text);
    }
    for (const auto& [key, count] :
         {std::pair{"machine_history", record->machine_history.size()},
          std::pair{"project_history", record->project_history.size()}}) {
        const auto* list = zib::json_member(v, key);
        require(list == nullptr ? count == 0 : list->is_array() && list->size() == count,
                "every history element is read", text);
    }
    require(zib::parse_tracked_agent_info(text) == record, "reading is deterministic", text);
    return 0;
}
