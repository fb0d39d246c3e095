/*
 * Turns a record into JSON text, a JSON value or a JSON Schema through one function,
 * describe(writer, record), which calls a writer method for each member. The writer passed in
 * decides which form comes out. TextWriter, ValueWriter and SchemaWriter therefore offer the same
 * member methods, and a new kind of member has to be added to all three to keep the forms in step.
 * Members that are lists of records lead back into describe, so nesting follows the record types.
 */
#pragma once
// The JSON text, the JSON value and the JSON Schema of a described record
// (outcomes.h). Included at the end of outcomes.h; not on its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zib {
namespace outcome_json {

using Json = nlohmann::ordered_json;

// Builds one compact JSON text. The first text that is not valid UTF-8
// marks it as failed; the partial text is then never handed out.
class TextOut {
  public:
    void begin_object() {
        out_.push_back('{');
        first_ = true;
    }
    // Clearing first_ also covers an empty inner object: the enclosing object already has a
    // member, so its next key needs a comma.
    void end_object() {
        out_.push_back('}');
        first_ = false;
    }
    // Arrays leave commas to the caller, who calls next_item between two elements.
    void begin_array() { out_.push_back('['); }
    void next_item() { out_.push_back(','); }
    void end_array() {
        out_.push_back(']');
        first_ = false;
    }
    // Writes the comma before each member but an object's first, as in {"a":1,"b":2}. The name
    // goes in unescaped, so it must hold no quote, backslash or control character.
    void key(const char* name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    // A JSON string: '"', '\\' and control characters escaped.
    void string(std::string_view text);
    void null() { out_.append("null"); }
    void boolean(bool value) { out_.append(value ? "true" : "false"); }
    void number(std::uint64_t value);
    void integer(std::int64_t value);
    // Callable only on an rvalue: the writer is used up, so this comes after the last write.
    Result<std::string, Error> finish() &&;

  private:
    std::string out_;
    // Whether the next key is the first of its object. One flag serves every depth, since
    // begin_object sets it and end_object clears it.
    bool first_ = true;
    bool bad_ = false;
};

// Writes a record's members as its JSON text.
struct TextWriter {
    // A reference, so that nested records write into the same text and one bad string deep inside
    // fails the whole.
    TextOut& w;

    void text(const char* name, const std::string& value) {
        w.key(name);
        w.string(value);
    }
    // The value is written without a look at the names; it must be one of them to fit the enum
    // that SchemaWriter makes.
    void choice(const char* name, std::string_view value, std::span<const char* const> /*names*/) {
        w.key(name);
        w.string(value);
    }
    void flag(const char* name, bool value) {
        w.key(name);
        w.boolean(value);
    }
    void count(const char* name, std::uint64_t value) {
        w.key(name);
        w.number(value);
    }
    void integer(const char* name, std::int64_t value) {
        w.key(name);
        w.integer(value);
    }
    // The maybe_ methods keep the member and write null when there is no value; the optional_
    // methods leave the member out. The schema depends on this difference.
    void maybe_text(const char* name, const std::optional<std::string>& value) {
        w.key(name);
        value ? w.string(*value) : w.null();
    }
    void maybe_integer(const char* name, const std::optional<std::int64_t>& value) {
        w.key(name);
        value ? w.integer(*value) : w.null();
    }
    void optional_text(const char* name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    void optional_flag(const char* name, const std::optional<bool>& value) {
        if (value) flag(name, *value);
    }
    void optional_choice(const char* name, const char* value, std::span<const char* const> names) {
        if (value != nullptr) choice(name, value, names);
    }
    void texts(const char* name, const std::vector<std::string>& values) {
        w.key(name);
        w.begin_array();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) w.next_item();
            w.string(values[i]);
        }
        w.end_array();
    }
    template <class Record>
    void records(const char* name, const std::vector<Record>& values) {
        w.key(name);
        list(w, values);
    }

    template <class Record>
    static void list(TextOut& w, const std::vector<Record>& values) {
        w.begin_array();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) w.next_item();
            object(w, values[i]);
        }
        w.end_array();
    }
    // Each record gets its own TextWriter over the shared output; begin_object and end_object
    // around describe keep the commas right.
    template <class Record>
    static void object(TextOut& w, const Record& record) {
        w.begin_object();
        TextWriter members{w};
        describe(members, record);
        w.end_object();
    }
};

// Writes the one list of a record whose text is that list (kTextIsItsList);
// a description with any other member does not compile with it.
struct ListTextWriter {
    TextOut& w;

    // Drops the member's name and the enclosing object: a list called "rows" comes out as [...]
    // and not as {"rows":[...]}.
    template <class Record>
    void records(const char* /*name*/, const std::vector<Record>& values) {
        TextWriter::list(w, values);
    }
};

// Writes a record's members into a JSON object.
struct ValueWriter {
    // Starts as an object, so that a record with no members present gives {} and not null. The
    // ordered type keeps members in the order describe names them.
    Json out = Json::object();

    void text(const char* name, const std::string& value) { out[name] = value; }
    void choice(const char* name, std::string_view value, std::span<const char* const> /*names*/) {
        out[name] = std::string(value);
    }
    void flag(const char* name, bool value) { out[name] = value; }
    void count(const char* name, std::uint64_t value) { out[name] = value; }
    void integer(const char* name, std::int64_t value) { out[name] = value; }
    void maybe_text(const char* name, const std::optional<std::string>& value) {
        out[name] = value ? Json(*value) : Json(nullptr);
    }
    void maybe_integer(const char* name, const std::optional<std::int64_t>& value) {
        out[name] = value ? Json(*value) : Json(nullptr);
    }
    void optional_text(const char* name, const std::optional<std::string>& value) {
        if (value) out[name] = *value;
    }
    void optional_flag(const char* name, const std::optional<bool>& value) {
        if (value) out[name] = *value;
    }
    void optional_choice(const char* name, const char* value,
                         std::span<const char* const> /*names*/) {
        if (value != nullptr) out[name] = std::string(value);
    }
    void texts(const char* name, const std::vector<std::string>& values) {
        out[name] = Json(values);
    }
    template <class Record>
    void records(const char* name, const std::vector<Record>& values) {
        // Made as an array at once, so that an empty list gives [] and not null.
        Json items = Json::array();
        for (const Record& r : values) {
            ValueWriter w;
            describe(w, r);
            items.push_back(std::move(w.out));
        }
        out[name] = std::move(items);
    }
};

// Writes the schema of a record's members: every member is required; the
// object may grow members later, so others are allowed.
struct SchemaWriter {
    Json properties = Json::object();
    Json required = Json::array();

    // For members that are present in every outcome, even if null; the optional_ methods bypass
    // this and set only the property.
    void add(const char* name, Json schema) {
        properties[name] = std::move(schema);
        required.push_back(name);
    }
    // Here and below the value is ignored: the method called gives the type, so a default-made
    // record is enough as a sample.
    void text(const char* name, const std::string& /*value*/) { add(name, {{"type", "string"}}); }
    void choice(const char* name, std::string_view /*value*/, std::span<const char* const> names) {
        Json values = Json::array();
        for (const char* n : names) values.push_back(n);
        add(name, {{"type", "string"}, {"enum", std::move(values)}});
    }
    void flag(const char* name, bool /*value*/) { add(name, {{"type", "boolean"}}); }
    void count(const char* name, std::uint64_t /*value*/) {
        add(name, {{"type", "integer"}, {"minimum", 0}});
    }
    void integer(const char* name, std::int64_t /*value*/) { add(name, {{"type", "integer"}}); }
    // Allows null besides the string, to match the null that the other writers put in for a
    // missing value.
    void maybe_text(const char* name, const std::optional<std::string>& /*value*/) {
        add(name, {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}});
    }
    void maybe_integer(const char* name, const std::optional<std::int64_t>& /*value*/) {
        add(name, {{"anyOf", Json::array({{{"type", "integer"}}, {{"type", "null"}}})}});
    }
    // Not among the required members: these are there only sometimes.
    void optional_text(const char* name, const std::optional<std::string>& /*value*/) {
        properties[name] = {{"type", "string"}};
    }
    void optional_flag(const char* name, const std::optional<bool>& /*value*/) {
        properties[name] = {{"type", "boolean"}};
    }
    // Adds the property even when the sample's value is a null pointer; a test like that of the
    // other writers would hide the member from the schema.
    void optional_choice(const char* name, const char* /*value*/,
                         std::span<const char* const> names) {
        Json values = Json::array();
        for (const char* n : names) values.push_back(n);
        properties[name] = {{"type", "string"}, {"enum", std::move(values)}};
    }
    void texts(const char* name, const std::vector<std::string>& /*values*/) {
        add(name, {{"type", "array"}, {"items", {{"type", "string"}}}});
    }
    // The element's schema comes from a fresh Record{}, so an empty list is described in full. The
    // record type must be default-constructible and must not contain a list of itself, or
    // schema_of would call itself without end.
    template <class Record>
    void records(const char* name, const std::vector<Record>& /*values*/) {
        add(name, {{"type", "array"}, {"items", schema_of(Record{})}});
    }
    // For describe to yield a full schema it must call the writer for every member whatever the
    // sample holds; a member skipped for its value would be missing here.
    template <class Record>
    static Json schema_of(const Record& sample) {
        SchemaWriter w;
        describe(w, sample);
        return {{"type", "object"},
                {"properties", std::move(w.properties)},
                {"required", std::move(w.required)}};
    }
};

}  // namespace outcome_json

// The choice is made at compile time because ListTextWriter has only a records method, so describe
// would not compile with it for other records. Gives an error instead of text when a string is not
// valid UTF-8.
template <class Record>
Result<std::string, Error> to_json_text(const Record& record) {
    outcome_json::TextOut w;
    if constexpr (kTextIsItsList<Record>) {
        outcome_json::ListTextWriter list{w};
        describe(list, record);
    } else {
        outcome_json::TextWriter::object(w, record);
    }
    return std::move(w).finish();
}

// Gives an object even for a record whose text is its bare list: the text [1 row] is here
// {"rows":[1 row]}. This is the form json_schema_of describes.
template <class Record>
nlohmann::ordered_json to_json_value(const Record& record) {
    outcome_json::ValueWriter w;
    describe(w, record);
    return std::move(w.out);
}

// Needs no outcome at hand, only the type, so a schema can be given before anything has run.
template <class Record>
nlohmann::ordered_json json_schema_of() {
    return outcome_json::SchemaWriter::schema_of(Record{});
}

}  // namespace zib
