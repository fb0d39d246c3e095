#pragma once
// Strict reading of JSON records written by other tools.
//
// parse_json accepts exactly one JSON value in valid UTF-8, with nothing but
// JSON white space after it. A member given twice in any object, at any
// depth, rejects the whole text, and so does nesting deeper than
// kJsonMaxDepth (which keeps every later walk over the value shallow).
// Numbers keep their JSON form: 1.0 and 1e3 are floats, never integers.
//
// RecordReader then turns an object into a record, one call per member, so
// that a record reader reads like the table of its members:
//
//     RecordReader r(value);
//     r.text("name", entry.name);                       // required text
//     r.text("cwd", info.cwd);                          // absent or null: none
//     r.u32("count", s.count, Absent::keep_default);    // absent: default
//     r.enumeration("state", s.state, kStateNames);
//     r.list("history", s.history, read_entry, Absent::keep_default);
//     return r.finish(std::move(s));
//
// The first failing member makes the record invalid; members the reader does
// not ask for are ignored.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zib {

using JsonValue = nlohmann::json;

template <class T>
using JsonResult = Result<T, Error>;

// Containers may nest this deep (the outermost one counts as 1).
inline constexpr std::size_t kJsonMaxDepth = 128;

// One JSON value by the strict rules above. Never throws.
JsonResult<JsonValue> parse_json(std::string_view text);

// The member of an object; nullptr when the value is no object or lacks it.
const JsonValue* json_member(const JsonValue& value, std::string_view key);

// A JSON integer (never a float, whatever its value) in the range.
std::optional<std::uint32_t> json_u32(const JsonValue& value);
std::optional<std::uint64_t> json_u64(const JsonValue& value);

// Parses the text and reads the value with read (JsonValue -> JsonResult<T>).
template <class Read>
auto parse_record(std::string_view text, Read read) -> decltype(read(std::declval<JsonValue>())) {
    auto value = parse_json(text);
    if (!value) return std::move(value).error();
    return read(value.value());
}

// One name of an enumeration as written in JSON; matched exactly.
template <class E>
struct JsonEnumName {
    std::string_view name;
    E value;
};

// What a member's absence means.
enum class Absent {
    invalid,       // the record is invalid
    keep_default,  // the field keeps the value it already holds
};

class RecordReader {
  public:
    // A value that is no object fails the record at once.
    explicit RecordReader(const JsonValue& value);
    // The reader refers to the value; it must outlive the reader.
    explicit RecordReader(JsonValue&&) = delete;

    // A JSON string. Null is an error.
    void text(std::string_view key, std::string& out, Absent absent = Absent::invalid);
    // A JSON string, or none when the member is absent or null.
    void text(std::string_view key, std::optional<std::string>& out);

    // A JSON integer from 0 to 4294967295. Null is an error.
    void u32(std::string_view key, std::uint32_t& out, Absent absent = Absent::invalid);
    // The same, or none when the member is absent or null.
    void u32(std::string_view key, std::optional<std::uint32_t>& out);

    // A JSON string equal to one of the names. Null is an error.
    template <class E>
    void enumeration(std::string_view key, E& out,
                     std::type_identity_t<std::span<const JsonEnumName<E>>> names,
                     Absent absent = Absent::invalid) {
        const JsonValue* v = take(key, absent);
        if (v == nullptr) return;
        if (v->is_string()) {
            const auto& s = v->get_ref<const std::string&>();
            for (const auto& n : names) {
                if (n.name == s) {
                    out = n.value;
                    return;
                }
            }
            return fail(key, "unknown variant \"" + s + "\"");
        }
        fail(key, "expected a string");
    }

    // A JSON array whose every element read accepts. Null is an error.
    template <class T, class Read>
    void list(std::string_view key, std::vector<T>& out, Read read,
              Absent absent = Absent::invalid) {
        const JsonValue* v = take(key, absent);
        if (v == nullptr) return;
        if (!v->is_array()) return fail(key, "expected an array");
        std::vector<T> items;
        items.reserve(v->size());
        for (const JsonValue& element : *v) {
            auto item = read(element);
            if (!item) return fail(key, std::move(item).error().message);
            items.push_back(std::move(item).value());
        }
        out = std::move(items);
    }

    // Any value that read (JsonValue -> JsonResult<T>) accepts, null
    // included: read decides.
    template <class T, class Read>
    void member(std::string_view key, T& out, Read read, Absent absent = Absent::invalid) {
        const JsonValue* v = find(key, absent);
        if (v == nullptr) return;
        auto item = read(*v);
        if (!item) return fail(key, std::move(item).error().message);
        out = std::move(item).value();
    }

    bool ok() const { return !error_; }

    // The record when every member was read, else the first error.
    template <class T>
    JsonResult<T> finish(T record) const {
        if (error_) return *error_;
        return record;
    }

  private:
    // The member, or nullptr when it is absent (an error unless the absence
    // keeps the default) or when the record has already failed.
    const JsonValue* find(std::string_view key, Absent absent);
    // As find, and a null member is an error.
    const JsonValue* take(std::string_view key, Absent absent);
    // The member for a field that is none when absent or null.
    const JsonValue* find_nullable(std::string_view key);
    void fail(std::string_view key, std::string message);

    const JsonValue& value_;
    std::optional<Error> error_;
};

}  // namespace zib
