// The perch record reader on arbitrary bytes. A record it accepts must come
// from a JSON object that holds every required member with the right type,
// and the reader must give the same answer twice.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/json_strict.h"
#include "fuzz_support.h"
#include "home/perch_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zib::fuzz;
    const std::string_view text = as_text(data, size);
    const auto record = zib::parse_info_json(text);
    // Refusing a text is a legitimate answer, so nothing is checked about it.
    if (!record) return 0;

    const auto value = zib::parse_json(text);
    require(value.is_ok(), "an accepted record is strict JSON", text);
    const zib::JsonValue& v = value.value();
    require(v.is_object(), "an accepted record is an object", text);
    // Running this before the at and get calls on zib_id and state ensures that both exist and are
    // strings. pid is left out because it may be a number or a text.
    for (const char* key : {"zib_id", "started", "mode", "session_id", "state"}) {
        const auto* member = zib::json_member(v, key);
        require(member != nullptr && member->is_string(), "required text members are texts", text);
    }
    require(v.at("zib_id").get<std::string>() == record->zib_id, "zib_id is kept as written", text);
    require(v.at("state").get<std::string>() == zib::perch_state_json_name(record->state),
            "the state is one of the names, exactly", text);

    // at throws if pid is absent, so accepting a record without one would also end the run.
    const auto& pid = v.at("pid");
    if (const auto* n = std::get_if<std::uint32_t>(&record->pid)) {
        // json_u32 gives no value for a member it cannot read as a 32-bit integer, and an empty
        // optional never equals *n.
        require(zib::json_u32(pid) == *n, "a number pid is the JSON integer", text);
    } else {
        require(pid.is_string() && pid.get<std::string>() == std::get<std::string>(record->pid),
                "a text pid is the JSON string", text);
    }
    // Only presence is compared here, not the number.
    const auto* parent = zib::json_member(v, "parent_pid");
    require(record->parent_pid.has_value() == (parent != nullptr && !parent->is_null()),
            "parent_pid is present exactly when given and not null", text);
    // An absent history must read as empty, but a null one fails, since it is not an array.
    // Lengths are compared, not contents.
    const auto* history = zib::json_member(v, "project_history");
    require(history == nullptr
                ? record->project_history.empty()
                : history->is_array() && history->size() == record->project_history.size(),
            "every history element is read", text);

    require(zib::parse_info_json(text) == record, "reading is deterministic", text);
    return 0;
}
