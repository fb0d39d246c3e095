#include "base/json_strict.h"

#include <exception>
#include <limits>

#include "base/utf8.h"

namespace zib {
namespace {

// Builds the value from the parser's events without recursion, refusing a
// member name that its object already holds and nesting beyond the limit.
class StrictBuilder : public nlohmann::json_sax<JsonValue> {
  public:
    // The JSON library's null value is made by a noexcept constructor that
    // delegates to one that can throw for other kinds (never for null); the
    // library marks that spot the same way.
    StrictBuilder() = default;  // NOLINT(bugprone-exception-escape)
    // open_ and member_slot_ point into root_, so a builder never moves.
    StrictBuilder(const StrictBuilder&) = delete;
    StrictBuilder& operator=(const StrictBuilder&) = delete;
    ~StrictBuilder() override = default;

    bool null() override { return add(JsonValue(nullptr)); }
    bool boolean(bool val) override { return add(JsonValue(val)); }
    bool number_integer(number_integer_t val) override { return add(JsonValue(val)); }
    bool number_unsigned(number_unsigned_t val) override { return add(JsonValue(val)); }
    bool number_float(number_float_t val, const string_t&) override { return add(JsonValue(val)); }
    bool string(string_t& val) override { return add(JsonValue(std::move(val))); }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(JsonValue::object()); }
    bool key(string_t& val) override {
        auto [it, inserted] = open_.back()->get_ref<JsonValue::object_t&>().emplace(val, nullptr);
        if (!inserted) return refuse("duplicate member \"" + val + "\"");
        member_slot_ = &it->second;
        return true;
    }
    bool end_object() override { return close(); }

    bool start_array(std::size_t) override { return open(JsonValue::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        return refuse(ex.what());
    }

    JsonResult<JsonValue> take(bool parsed) {
        if (!parsed || !error_.empty()) {
            return Error{error_.empty() ? std::string("invalid JSON") : error_, ErrorCode::Invalid};
        }
        return std::move(root_);
    }

  private:
    // Places a finished value: the root, the next array element or the value
    // of the member whose name came last. Returns where it now lives.
    JsonValue* place(JsonValue&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<JsonValue::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_slot_ = std::move(v);
        return member_slot_;
    }

    bool add(JsonValue&& v) {
        place(std::move(v));
        return true;
    }

    bool open(JsonValue&& container) {
        if (open_.size() >= kJsonMaxDepth) return refuse("nesting too deep");
        // An open container is never moved: its parent receives no other
        // value until it is closed.
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    bool refuse(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    JsonValue root_;
    std::vector<JsonValue*> open_;
    JsonValue* member_slot_ = nullptr;
    std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

JsonResult<JsonValue> parse_json(std::string_view text) {
    if (!is_valid_utf8(text)) return Error{"not valid UTF-8", ErrorCode::Invalid};
    // The parser would skip a leading byte order mark and stop at a NUL byte
    // as if the text ended there; JSON has neither.
    if (text.starts_with(kByteOrderMark)) return Error{"expected a value", ErrorCode::Invalid};
    if (text.find('\0') != std::string_view::npos) {
        return Error{"NUL byte outside a string", ErrorCode::Invalid};
    }
    try {
        StrictBuilder builder;
        const bool parsed =
            JsonValue::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
        return builder.take(parsed);
    } catch (const std::exception& e) {
        return Error{e.what(), ErrorCode::Invalid};
    }
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto& members = value.get_ref<const JsonValue::object_t&>();
    const auto it = members.find(std::string(key));
    return it == members.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> json_u64(const JsonValue& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> json_u32(const JsonValue& value) {
    const auto n = json_u64(value);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

RecordReader::RecordReader(const JsonValue& value) : value_(value) {
    if (!value.is_object()) error_ = Error{"expected an object", ErrorCode::Invalid};
}

const JsonValue* RecordReader::find(std::string_view key, Absent absent) {
    if (error_) return nullptr;
    const JsonValue* v = json_member(value_, key);
    if (v == nullptr && absent == Absent::invalid) fail(key, "missing");
    return v;
}

const JsonValue* RecordReader::take(std::string_view key, Absent absent) {
    const JsonValue* v = find(key, absent);
    if (v != nullptr && v->is_null()) {
        fail(key, "null is not accepted");
        return nullptr;
    }
    return v;
}

const JsonValue* RecordReader::find_nullable(std::string_view key) {
    const JsonValue* v = find(key, Absent::keep_default);
    return v == nullptr || v->is_null() ? nullptr : v;
}

void RecordReader::fail(std::string_view key, std::string message) {
    if (!error_) {
        error_ =
            Error{"member \"" + std::string(key) + "\": " + std::move(message), ErrorCode::Invalid};
    }
}

void RecordReader::text(std::string_view key, std::string& out, Absent absent) {
    const JsonValue* v = take(key, absent);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "expected a string");
    out = v->get<std::string>();
}

void RecordReader::text(std::string_view key, std::optional<std::string>& out) {
    out.reset();
    const JsonValue* v = find_nullable(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(key, "expected a string or null");
    out = v->get<std::string>();
}

void RecordReader::u32(std::string_view key, std::uint32_t& out, Absent absent) {
    const JsonValue* v = take(key, absent);
    if (v == nullptr) return;
    const auto n = json_u32(*v);
    if (!n) return fail(key, "expected an integer from 0 to 4294967295");
    out = *n;
}

void RecordReader::u32(std::string_view key, std::optional<std::uint32_t>& out) {
    out.reset();
    const JsonValue* v = find_nullable(key);
    if (v == nullptr) return;
    const auto n = json_u32(*v);
    if (!n) return fail(key, "expected an integer from 0 to 4294967295 or null");
    out = n;
}

}  // namespace zib
