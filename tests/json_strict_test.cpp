/*
 * Pins down what the strict JSON layer accepts, first as plain values and then as typed records.
 * The parse tests hand text to parse_json and look at the resulting value through json_u64,
 * json_u32 and json_member. The record tests go one step further: parse_record parses the text and
 * passes the value to a reader function, which fills a struct through RecordReader and gets either
 * the struct or an error from finish. Most tests walk a table of texts with the expected outcome,
 * and the tests share no mutable state, so their order does not matter.
 */
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zib {
namespace {

// A scalar may stand alone as a whole text, but nothing except whitespace may surround the value.
// 1e400 is well-formed JSON that lies beyond the range of a double, so it is refused rather than
// turned into infinity.
TEST(JsonStrictParse, AcceptsAndRejectsTexts) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":1} \t\r\n", true},
        {"1", true},
        {R"("text")", true},
        {"null", true},
        {R"({"a":{"b":1},"c":{"b":2}})", true},  // the same name in two objects
        {"", false},
        {"   ", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {R"({"a":1,})", false},
        {R"([1,2,])", false},
        {"{'a':1}", false},
        {"{\"a\":1} // note", false},
        {"/* note */ {\"a\":1}", false},
        {"NaN", false},
        {"1e400", false},
        {"01", false},
        {"\xEF\xBB\xBF{\"a\":1}", false},                    // byte order mark
        {"{\"a\":\"\xff\"}", false},                         // invalid UTF-8 in a string
        {"{\"a\":\"\xC0\xAF\"}", false},                     // overlong form
        {"{\"a\":\"\xED\xA0\x80\"}", false},                 // encoded surrogate
        {"{\"a\":1}\xff", false},                            // invalid UTF-8 after the value
        {R"({"a":"\ud800"})", false},                        // lone surrogate escape
        {"{\"a\":\"line\nbreak\"}", false},                  // raw control character
        {"{\"a\":\"caf\xC3\xA9 \xF0\x9F\x90\xA6\"}", true},  // multi-byte text
        {R"({"a":"\u00e9\ud83d\udc26"})", true},
        // A member given twice, at any depth.
        {R"({"a":1,"a":1})", false},
        {R"({"a":1,"b":{"c":1,"c":2}})", false},
        {R"([{"x":[{"y":null,"y":null}]}])", false},
        {R"({"a":{},"a":{}})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_json(c.text).is_ok(), c.ok) << c.text;
    }
}

TEST(JsonStrictParse, DuplicateMemberIsNamedInTheError) {
    const auto r = parse_json(R"({"outer":{"k":1,"k":2}})");
    ASSERT_TRUE(r.is_err());
    // The message gives the repeated name alone; the enclosing "outer" is not part of it.
    EXPECT_EQ(r.error().message, "duplicate member \"k\"");
}

// Every text here parses; what varies is whether the value can be read as an unsigned integer.
// 4294967296 is 2^32, one too many for 32 bits but fine for 64, and 18446744073709551616 is 2^64,
// which fits neither. An empty optional means the reader must refuse the value, not clamp or wrap
// it.
TEST(JsonStrictParse, NumbersKeepTheirForm) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"-0", 0, 0},
        {"7", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"1E0", std::nullopt, std::nullopt},
        {"0.5", std::nullopt, std::nullopt},
        {"\"5\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[5]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto v = parse_json(c.text);
        ASSERT_TRUE(v.is_ok()) << c.text;
        EXPECT_EQ(json_u64(v.value()), c.u64) << c.text;
        EXPECT_EQ(json_u32(v.value()), c.u32) << c.text;
    }
    // A fraction or an exponent makes the number a float even when its value is whole, which is
    // why 1e3 above does not read as 1000.
    EXPECT_TRUE(parse_json("1.0").value().is_number_float());
    EXPECT_TRUE(parse_json("1e3").value().is_number_float());
}

TEST(JsonStrictParse, NestingIsLimited) {
    // Builds balanced arrays, so depth is the sole reason to refuse them: nest(3) is "[[[]]]".
    const auto nest = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The limit is inclusive: exactly kJsonMaxDepth levels pass and one more fails.
    EXPECT_TRUE(parse_json(nest(kJsonMaxDepth)).is_ok());
    EXPECT_TRUE(parse_json(nest(kJsonMaxDepth + 1)).is_err());
    // Far past the limit the parser must still return an error; recursion without a bound could
    // exhaust the stack here.
    EXPECT_TRUE(parse_json(nest(100000)).is_err());
    EXPECT_TRUE(parse_json(std::string(100000, '[')).is_err());
    EXPECT_TRUE(parse_json(std::string(100000, '{')).is_err());
    // Nests through member values instead of array elements, so that objects count towards the
    // depth too.
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_TRUE(parse_json(objects).is_err());
}

TEST(JsonStrictParse, HostileInputGivesAnError) {
    std::string garbage;
    // 7919 is odd, so every run of 256 steps yields each byte value once, the same on every run of
    // the test. The largest product, 65535 * 7919 = 518971665, still fits in a 32-bit int.
    for (int i = 0; i < 1 << 16; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xff));
    EXPECT_TRUE(parse_json(garbage).is_err());
    // The explicit length of 8 keeps the NUL after the seven characters of JSON; without it the
    // string would end before the NUL and parse.
    EXPECT_TRUE(parse_json(std::string("{\"a\":1}\0", 8)).is_err());
    EXPECT_TRUE(parse_json(std::string(1, '\0')).is_err());

    EXPECT_TRUE(parse_json(std::string("{\"a\":\"\0\"}", 8)).is_err());

    const std::string huge_text(20u * 1024 * 1024, 'a');
    const auto whole = parse_json("{\"a\":\"" + huge_text + "\"}");
    ASSERT_TRUE(whole.is_ok());
    EXPECT_EQ(json_member(whole.value(), "a")->get_ref<const std::string&>().size(),
              huge_text.size());

    // The length starts at 1 and grows by 2, so the loop stops at 1048577 characters, which is
    // 524288 elements.
    std::string many = "[";
    while (many.size() < 1024 * 1024) many += "1,";
    EXPECT_TRUE(parse_json(many).is_err());  // never closed
    // Overwrites the last comma, so the array is closed without a trailing comma and its size is
    // (1048577 - 1) / 2 = 524288.
    many.back() = ']';
    const auto elements = parse_json(many);
    ASSERT_TRUE(elements.is_ok());
    EXPECT_EQ(elements.value().size(), (many.size() - 1) / 2);
}

TEST(JsonStrictParse, MemberLookup) {
    const auto v = parse_json(R"({"a":{"b":"x"},"n":null})").value();
    ASSERT_NE(json_member(v, "a"), nullptr);
    EXPECT_EQ(*json_member(*json_member(v, "a"), "b"), "x");
    // A member that is null is found, unlike a missing one, so callers can tell the two apart.
    ASSERT_NE(json_member(v, "n"), nullptr);
    EXPECT_TRUE(json_member(v, "n")->is_null());
    EXPECT_EQ(json_member(v, "missing"), nullptr);
    // Looking up a name in something other than an object gives a null pointer, even when the
    // value is a string equal to that name.
    EXPECT_EQ(json_member(parse_json("[1]").value(), "a"), nullptr);
    EXPECT_EQ(json_member(parse_json("\"a\"").value(), "a"), nullptr);
}

// A record exercising every kind of member the reader offers.
enum class Color { Red, DarkBlue };
// Names match exactly, including case: "Red" is refused below although "red" is known.
constexpr JsonEnumName<Color> kColorNames[] = {{"red", Color::Red}, {"dark-blue", Color::DarkBlue}};

struct Item {
    std::string name;
    friend bool operator==(const Item&, const Item&) = default;
};

JsonResult<Item> read_item(const JsonValue& v) {
    RecordReader r(v);
    Item item;
    r.text("name", item.name);
    return r.finish(std::move(item));
}

// Takes null as a value of its own, so a null sign becomes 0 while an absent one keeps the
// default.
JsonResult<int> read_sign(const JsonValue& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : -1;
    return Error{"no sign", ErrorCode::Invalid};
}

// The defaults of label, count and sign differ from what an empty value would give, so a kept
// default shows. 9 is also a number read_sign cannot return.
struct Sample {
    std::string id;
    std::string label = "default";
    std::optional<std::string> note;
    std::uint32_t count = 7;
    std::optional<std::uint32_t> limit;
    Color color = Color::Red;
    std::vector<Item> items;
    int sign = 9;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// Without a policy a plain member such as id is required. Absent::keep_default excuses a missing
// member but not a null one, except where the member's own function accepts null. Unknown members
// are ignored.
JsonResult<Sample> read_sample(const JsonValue& v) {
    RecordReader r(v);
    Sample s;
    r.text("id", s.id);
    r.text("label", s.label, Absent::keep_default);
    // An optional field takes both a missing member and null as empty; a value of the wrong type
    // is still an error.
    r.text("note", s.note);
    r.u32("count", s.count, Absent::keep_default);
    r.u32("limit", s.limit);
    r.enumeration("color", s.color, kColorNames, Absent::keep_default);
    // One element that read_item refuses fails the whole record; no shortened list is returned.
    r.list("items", s.items, read_item, Absent::keep_default);
    r.member("sign", s.sign, read_sign, Absent::keep_default);
    return r.finish(std::move(s));
}

TEST(JsonStrictRecord, ReadsMembersByTheirRules) {
    Sample defaults;
    defaults.id = "i";
    struct Case {
        std::string text;
        // Empty when the record must be refused.
        std::optional<Sample> expected;
    };
    const std::vector<Case> cases = {
        {R"({"id":"i"})", defaults},
        {R"({"id":"i","unknown":[1,{"x":null}]})", defaults},
        {R"({"count":3,"id":"i","label":"l","note":"n","limit":4,"color":"dark-blue",)"
         R"("items":[{"name":"a"},{"name":"b","extra":1}],"sign":true})",
         Sample{"i", "l", "n", 3, 4, Color::DarkBlue, {{"a"}, {"b"}}, 1}},
        {R"({"id":"i","note":null,"limit":null,"sign":null})",
         Sample{"i", "default", std::nullopt, 7, std::nullopt, Color::Red, {}, 0}},
        {R"({"id":"i","items":[]})", defaults},
        {R"({})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"id":5})", std::nullopt},
        {R"({"id":"i","label":null})", std::nullopt},
        {R"({"id":"i","note":1})", std::nullopt},
        {R"({"id":"i","count":null})", std::nullopt},
        {R"({"id":"i","count":-1})", std::nullopt},
        {R"({"id":"i","count":1.0})", std::nullopt},
        {R"({"id":"i","count":"3"})", std::nullopt},
        {R"({"id":"i","limit":4294967296})", std::nullopt},
        {R"({"id":"i","color":"Red"})", std::nullopt},
        {R"({"id":"i","color":null})", std::nullopt},
        {R"({"id":"i","items":null})", std::nullopt},
        {R"({"id":"i","items":{}})", std::nullopt},
        {R"({"id":"i","items":[{"name":"a"},{}]})", std::nullopt},
        {R"({"id":"i","items":[{"name":"a"},"b"]})", std::nullopt},
        {R"({"id":"i","sign":0})", std::nullopt},
        {R"(["i"])", std::nullopt},
        {R"("i")", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = parse_record(c.text, read_sample);
        if (c.expected) {
            ASSERT_TRUE(r.is_ok()) << c.text << ": " << r.error().message;
            EXPECT_EQ(r.value(), *c.expected) << c.text;
        } else {
            EXPECT_TRUE(r.is_err()) << c.text;
        }
    }
}

TEST(JsonStrictRecord, FirstErrorIsKept) {
    // Both members are wrong; the reader asks for id first, and the later failure of count does
    // not replace that error.
    const auto r = parse_record(R"({"id":1,"count":-1})", read_sample);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().message, "member \"id\": expected a string");
    const auto nested = parse_record(R"({"id":"i","items":[{}]})", read_sample);
    ASSERT_TRUE(nested.is_err());
    // Each level puts its member in front of the inner message, so the path reads from the outside
    // in.
    EXPECT_EQ(nested.error().message, "member \"items\": member \"name\": missing");
    const auto custom = parse_record(R"({"id":"i","sign":"+"})", read_sample);
    ASSERT_TRUE(custom.is_err());
    // An error from a custom function gets the same prefix, so read_sign need not know the
    // member's name.
    EXPECT_EQ(custom.error().message, "member \"sign\": no sign");
}

}  // namespace
}  // namespace zib
