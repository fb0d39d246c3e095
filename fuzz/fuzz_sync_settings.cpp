// The sync settings reader on arbitrary bytes. It never fails; a record
// other than the default must come from a "sync" object whose members it
// reflects exactly: the state by its name, the counts as the JSON integers,
// the optional texts as strings (null or absent: none).

#include <cstddef>
#include <cstdint>

#include "base/json_strict.h"
#include "fuzz_support.h"
#include "home/sync_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zib::fuzz;
    const std::string_view text = as_text(data, size);
    const zib::SyncSettings settings = zib::parse_sync_settings(text);
    require(zib::parse_sync_settings(text) == settings, "reading is deterministic", text);
    // A refused text and a valid one that spells out the defaults look the same here, so neither
    // is examined further. Past this point at least one field differs from its default and must
    // have come from the text.
    if (settings == zib::SyncSettings{}) return 0;

    const auto document = zib::parse_json(text);
    require(document.is_ok(), "settings come from strict JSON", text);
    const auto* sync = zib::json_member(document.value(), "sync");
    require(sync != nullptr && sync->is_object(), "settings come from a sync object", text);

    const auto* state = zib::json_member(*sync, "state");
    // Absence is the only way to leave the state out: a null fails the string test below, unlike a
    // null in the optional texts.
    if (state == nullptr) {
        require(settings.state == zib::SyncState::Unset, "a missing state is unset", text);
    } else {
        require(state->is_string() &&
                    state->get<std::string>() == zib::sync_state_json_name(settings.state),
                "the state is one of the names, exactly", text);
    }
    for (const auto& [key, count] :
         {std::pair{"consecutive_failures", settings.consecutive_failures},
          std::pair{"recovered_aborts", settings.recovered_aborts}}) {
        const auto* member = zib::json_member(*sync, key);
        // A missing count must read as 0. One that is present must be readable by json_u32, whose
        // empty result equals no count, so null does not pass for 0 here.
        require(member == nullptr ? count == 0 : zib::json_u32(*member) == count,
                "counts are the JSON integers", text);
    }
    // The pairs hold pointers to the optional fields, so the texts are not copied to build the
    // list.
    for (const auto& [key, field] :
         {std::pair{"remote_url", &settings.remote_url},
          std::pair{"last_prompted_ts", &settings.last_prompted_ts},
          std::pair{"remind_after_ts", &settings.remind_after_ts},
          std::pair{"acked_ts", &settings.acked_ts},
          std::pair{"last_failure_ts", &settings.last_failure_ts},
          std::pair{"last_failure_reason", &settings.last_failure_reason},
          std::pair{"next_retry_after_ts", &settings.next_retry_after_ts}}) {
        const auto* member = zib::json_member(*sync, key);
        if (member == nullptr || member->is_null()) {
            require(!*field, "an absent or null text is none", text);
        } else {
            // An empty string counts as a value: for "remote_url": "" the field must hold an empty
            // text, because an unset optional does not equal a string.
            require(member->is_string() && *field == member->get<std::string>(),
                    "texts are kept as written", text);
        }
    }
    return 0;
}
