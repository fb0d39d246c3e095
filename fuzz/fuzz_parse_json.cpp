// The strict JSON reader on arbitrary bytes. Besides not crashing, whatever
// it accepts must be JSON that the general-purpose parser reads to the very
// same value, and must keep to the reader's own promises: valid UTF-8, no
// nesting beyond the limit, no member named twice.

#include <cstddef>
#include <cstdint>

#include "base/json_strict.h"
#include "base/utf8.h"
#include "fuzz_support.h"

namespace {

using zib::JsonValue;

// The nesting depth of a value (a scalar is 0, an empty container 1).
std::size_t depth_of(const JsonValue& v) {
    if (!v.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& child : v) {
        const std::size_t d = depth_of(child);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zib::fuzz;
    const std::string_view text = as_text(data, size);
    auto strict = zib::parse_json(text);
    if (!strict) {
        require(!strict.error().message.empty(), "a refusal carries a message", text);
        return 0;
    }
    require(zib::is_valid_utf8(text), "accepted text is valid UTF-8", text);
    require(depth_of(strict.value()) <= zib::kJsonMaxDepth, "nesting stays within the limit", text);

    // The general parser must agree on the value. (It also accepts texts
    // the strict reader refuses, such as repeated members; that direction is
    // not a property.)
    const JsonValue general = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
    require(!general.is_discarded(), "the general parser accepts what the strict one does", text);
    require(general == strict.value(), "both parsers read the same value", text);

    // Member lookups and the integer readers on every member of an object.
    if (strict.value().is_object()) {
        for (const auto& [key, member] : strict.value().items()) {
            require(zib::json_member(strict.value(), key) != nullptr, "every member is found",
                    text);
            const auto u64 = zib::json_u64(member);
            const auto u32 = zib::json_u32(member);
            require(!u32 || (u64 && *u64 == *u32), "json_u32 agrees with json_u64", text);
            require(!u64 || member.is_number_integer() || member.is_number_unsigned(),
                    "only integers read as integers", text);
        }
    }
    return 0;
}
