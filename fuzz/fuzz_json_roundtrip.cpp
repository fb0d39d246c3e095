// The outcome records' JSON writer. Records are built from the fuzz input,
// written with to_json_text, and checked two ways: the text is byte for byte
// what the escaping rules give (written out again here, independently), and
// the general-purpose JSON parser reads it back to the same field values. A
// text that is not valid UTF-8 must make the writer fail instead.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/outcomes.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

// UTF-8 well-formedness as the standard defines it (shortest forms only, no
// surrogates, nothing above U+10FFFF).
bool well_formed(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            cp = b & 0x07u;
        } else {
            // Reached by 80..BF, which may only continue a sequence, by C0 and C1, whose two-byte
            // forms would be overlong, and by F5..FF, which would lie above U+10FFFF.
            return false;
        }
        // The sequence's last byte is at i + n, so that index must exist before the loop reads it.
        // For the two bytes E2 82, i is 0 and n is 2, and 2 >= 2 refuses the text.
        if (i + n >= s.size()) return false;  // the sequence is cut short
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0u) != 0x80u) return false;
            // Each continuation byte adds six bits. E2 82 AC starts with cp = 0x2, then becomes
            // 0x82 and finally 0x20AC.
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // Two-byte forms need no minimum here, since a lead of C2 or more already gives at least
        // 0x80. The other cases are caught by value: E0 80 80 gives 0 and is overlong, ED A0 80
        // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// A JSON string by the writer's rules: '"' and '\' escaped, the five short
// escapes, other control characters as \u00xx in lower case, everything
// else as itself.
std::string json_quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string boolean(bool b) {
    return b ? "true" : "false";
}

// Texts: mostly short and often valid; the provider's bytes are used as they
// come, so invalid UTF-8 shows up too.
std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(40);
}

// The state of one fuzz run. Every text put into a record goes through note, and compare then
// decides from all_valid whether the writer had to succeed or fail. A text that skipped note could
// be invalid while compare still demanded success.
struct Check {
    std::string_view input;
    bool all_valid = true;

    // Hands its argument back so that it can wrap a draw inside an initialiser. The argument is
    // often a temporary, so the returned reference must be used within the same full expression.
    // Once all_valid is false, later valid texts do not reset it.
    const std::string& note(const std::string& s) {
        all_valid = all_valid && well_formed(s);
        return s;
    }

    // The writer's result against the expected text.
    std::optional<json> compare(const zib::Result<std::string, zib::Error>& written,
                                const std::string& expected) const {
        using zib::fuzz::require;
        // One bad text anywhere in the record is enough to require failure. The empty result tells
        // the caller that there is nothing to read back, and the writer's value is not touched.
        if (!all_valid) {
            require(written.is_err(), "a text that is not UTF-8 makes the writer fail", input);
            return std::nullopt;
        }
        require(written.is_ok(), "valid records are written", input);
        require(written.value() == expected, "the text follows the escaping rules", input);
        // With exceptions switched off, a syntax error yields a discarded value, so it is reported
        // through require with the input. Parsing also exposes an escaping mistake that
        // json_quoted and the writer have in common, which the byte comparison would let through.
        json back = json::parse(written.value(), nullptr, false);
        require(!back.is_discarded(), "the text is JSON", input);
        return back;
    }
};

// Draws up to four rows for each of the two lists and builds the expected text alongside, in the
// member order the writer must use. The parsed rows are then compared with the record by position.
void round_trip_list(FuzzedDataProvider& in, Check& check) {
    zib::ListOutcome outcome;
    std::string expected = "{\"online\":[";
    for (auto* list : {&outcome.online, &outcome.offline}) {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        for (std::size_t i = 0; i < n; ++i) {
            // Braced initialisers are evaluated left to right, so the same input draws the same
            // row with any compiler. Function arguments would not give that order.
            zib::PerchInfo p{check.note(text(in)), in.ConsumeIntegral<std::uint64_t>(),
                             check.note(text(in)), in.ConsumeBool(), in.ConsumeBool()};
            if (i != 0) expected += ",";
            expected += "{\"id\":" + json_quoted(p.id) +
                        ",\"pending\":" + std::to_string(p.pending) +
                        ",\"state\":" + json_quoted(p.state) + ",\"online\":" + boolean(p.online) +
                        ",\"is_live\":" + boolean(p.is_live) + "}";
            // The move comes last because the expected text is built from p's fields, which may be
            // empty once moved from.
            list->push_back(std::move(p));
        }
        // After the online rows this closes their array and opens the offline one; after the
        // offline rows it closes the object. Two empty lists give {"online":[],"offline":[]}.
        expected += list == &outcome.online ? "],\"offline\":[" : "]}";
    }
    const auto back = check.compare(zib::to_json_text(outcome), expected);
    if (!back) return;
    for (const auto& [key, rows] :
         {std::pair{"online", &outcome.online}, std::pair{"offline", &outcome.offline}}) {
        const json& arr = back->at(key);
        // This must hold before the loop, because indexing a const JSON array past its end is
        // undefined.
        zib::fuzz::require(arr.size() == rows->size(), "rows survive", check.input);
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const auto& p = (*rows)[i];
            const json& r = arr[i];
            // The size of 5 makes an extra member in a row a failure too, not just a missing or
            // altered one.
            zib::fuzz::require(r.at("id") == p.id && r.at("pending") == p.pending &&
                                   r.at("state") == p.state && r.at("online") == p.online &&
                                   r.at("is_live") == p.is_live && r.size() == 5,
                               "a row reads back to its values", check.input);
        }
    }
}

// Builds up to five check rows and the three totals, with the expected text growing beside them as
// in round_trip_list.
void round_trip_doctor(FuzzedDataProvider& in, Check& check) {
    zib::DoctorOutcome outcome;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    std::string expected = "{\"checks\":[";
    for (std::size_t i = 0; i < n; ++i) {
        zib::DoctorCheck c{check.note(text(in)), check.note(text(in)), check.note(text(in))};
        if (i != 0) expected += ",";
        expected += "{\"name\":" + json_quoted(c.name) + ",\"status\":" + json_quoted(c.status) +
                    ",\"detail\":" + json_quoted(c.detail) + "}";
        outcome.checks.push_back(std::move(c));
    }
    // The totals are drawn on their own and need not agree with the rows. A writer that tallied
    // statuses instead of printing these fields would fail: zero rows may come with a pass_count
    // of 7.
    outcome.pass_count = in.ConsumeIntegral<std::uint32_t>();
    outcome.warn_count = in.ConsumeIntegral<std::uint32_t>();
    outcome.fail_count = in.ConsumeIntegral<std::uint32_t>();
    expected += "],\"pass_count\":" + std::to_string(outcome.pass_count) +
                ",\"warn_count\":" + std::to_string(outcome.warn_count) +
                ",\"fail_count\":" + std::to_string(outcome.fail_count) + "}";
    const auto back = check.compare(zib::to_json_text(outcome), expected);
    if (!back) return;
    // The row count is compared here first, so that the indexing below stays inside the parsed
    // array.
    zib::fuzz::require(back->at("checks").size() == n &&
                           back->at("pass_count") == outcome.pass_count &&
                           back->at("warn_count") == outcome.warn_count &&
                           back->at("fail_count") == outcome.fail_count,
                       "counts read back", check.input);
    for (std::size_t i = 0; i < n; ++i) {
        const json& r = back->at("checks")[i];
        const auto& c = outcome.checks[i];
        zib::fuzz::require(
            r.at("name") == c.name && r.at("status") == c.status && r.at("detail") == c.detail,
            "a check row reads back", check.input);
    }
}

// One draw picks which of the four smaller outcomes to build: send, ring, whoami or stop.
void round_trip_small(FuzzedDataProvider& in, Check& check) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            constexpr zib::SendStatus kStatuses[] = {zib::SendStatus::Sent, zib::SendStatus::Queued,
                                                     zib::SendStatus::NoPerch,
                                                     zib::SendStatus::EmptyMessage};
            // The status and the queued flag are independent draws, so Sent may come with queued
            // set. The writer has to print both as they are.
            const zib::SendOutcome o{check.note(text(in)), in.PickValueInArray(kStatuses),
                                     in.ConsumeBool()};
            const auto back = check.compare(
                zib::to_json_text(o), "{\"target\":" + json_quoted(o.target) + ",\"status\":\"" +
                                          zib::wire_name(o.status) +
                                          "\",\"queued\":" + boolean(o.queued) + "}");
            if (back) {
                // The status is not read back here; the byte comparison in compare has already
                // checked it against wire_name.
                zib::fuzz::require(back->at("target") == o.target && back->at("queued") == o.queued,
                                   "a send outcome reads back", check.input);
            }
            break;
        }
        case 1: {
            constexpr zib::RingStatus kStatuses[] = {
                zib::RingStatus::SentAndReplied, zib::RingStatus::Queued, zib::RingStatus::NoPerch,
                zib::RingStatus::EmptyMessage};
            zib::RingOutcome o{check.note(text(in)), in.PickValueInArray(kStatuses), std::nullopt};
            // An unset reply must be written as null and an empty one as "". Both can occur, since
            // this flag decides whether a reply exists and the drawn text may have no characters.
            if (in.ConsumeBool()) o.reply = check.note(text(in));
            const auto back =
                check.compare(zib::to_json_text(o),
                              "{\"target\":" + json_quoted(o.target) + ",\"status\":\"" +
                                  zib::wire_name(o.status) + "\",\"reply\":" +
                                  (o.reply ? json_quoted(*o.reply) : std::string("null")) + "}");
            if (back) {
                // The first half ties null to an unset reply. The second looks at the text only
                // when there is one, so the optional is not dereferenced while empty.
                zib::fuzz::require(back->at("reply").is_null() == !o.reply &&
                                       (!o.reply || back->at("reply") == *o.reply),
                                   "a reply reads back", check.input);
            }
            break;
        }
        case 2: {
            const zib::WhoamiOutcome o{check.note(text(in)), in.ConsumeBool()};
            const auto back =
                check.compare(zib::to_json_text(o), "{\"zib_id\":" + json_quoted(o.zib_id) +
                                                        ",\"is_live\":" + boolean(o.is_live) + "}");
            if (back) {
                zib::fuzz::require(back->at("zib_id") == o.zib_id, "a whoami reads back",
                                   check.input);
            }
            break;
        }
        default: {
            zib::StopOutcome o;
            const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
            std::string expected = "{\"stopped\":[";
            for (std::size_t i = 0; i < n; ++i) {
                // The text is stored first and then quoted from the vector, so the expected text
                // describes what the record holds.
                o.stopped.push_back(check.note(text(in)));
                expected += (i != 0 ? "," : "") + json_quoted(o.stopped.back());
            }
            // The mode does not depend on how many ids were drawn: Single may come with none or
            // with four.
            o.mode = in.ConsumeBool() ? zib::StopMode::All : zib::StopMode::Single;
            expected += std::string("],\"mode\":\"") + zib::wire_name(o.mode) + "\"}";
            const auto back = check.compare(zib::to_json_text(o), expected);
            if (back) {
                // Building a JSON value from an empty vector gives an empty array, not null, so an
                // outcome with no stopped ids compares equal as well.
                zib::fuzz::require(back->at("stopped") == json(o.stopped), "stopped ids read back",
                                   check.input);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Keeps a view of the whole input for failure messages, whatever the provider has consumed by
    // then.
    Check check{zib::fuzz::as_text(data, size)};
    // An exhausted provider returns the low end of a range, false or an empty string, so every
    // input yields a record. The empty input takes case 0 and checks a list outcome without rows.
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            round_trip_list(in, check);
            break;
        case 1:
            round_trip_doctor(in, check);
            break;
        default:
            round_trip_small(in, check);
    }
    return 0;
}
