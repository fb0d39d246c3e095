/*
 * Builds the JSON-RPC envelopes that carry results and errors, and recovers a message from a line
 * refused for an oversized number, guided by the text of the parser's error.
 */
#include "mcp/jsonrpc.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace zib::mcp {

json out_id(const JsonValue& id) {
    if (id.is_string()) return id.get<std::string>();
    // Unsigned is tested first because an unsigned value counts as an integer too:
    // 18446744073709551615 would not fit the signed branch below.
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return nullptr;
}

json response(const json& id, json result) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}};
    message["result"] = std::move(result);
    return message;
}

json error_response(const json& id, int code, const std::string& message, json data) {
    json error = {{"code", code}, {"message", message}};
    // Null data leaves the member out altogether.
    if (!data.is_null()) error["data"] = std::move(data);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

std::optional<JsonValue> parse_without_huge_numbers(std::string line, std::string error) {
    static constexpr std::string_view kOverflow = "number overflow parsing '";
    // Each round replaces one occurrence and parses the whole line again, so the same number twice
    // takes two rounds; a line with more than 64 gets nothing.
    for (int round = 0; round < 64; ++round) {
        const std::size_t at = error.find(kOverflow);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t from = at + kOverflow.size();
        const std::size_t to = error.find('\'', from);
        if (to == std::string::npos) return std::nullopt;
        const std::string token = error.substr(from, to - from);
        // The token where a value stands: after ":", "," or "[", before
        // ",", "]" or "}" (blanks aside).
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        std::size_t found = std::string::npos;
        for (std::size_t pos = line.find(token); pos != std::string::npos;
             pos = line.find(token, pos + 1)) {
            std::size_t before = pos;
            while (before > 0 && blank(line[before - 1])) --before;
            std::size_t after = pos + token.size();
            while (after < line.size() && blank(line[after])) ++after;
            // In {"a":"x1e309","b":1e309} the first match follows an x and is passed over; the
            // second stands between : and } and becomes null.
            if (before > 0 && std::string_view(":,[").find(line[before - 1]) != std::string::npos &&
                after < line.size() &&
                std::string_view(",]}").find(line[after]) != std::string::npos) {
                found = pos;
                break;
            }
        }
        if (found == std::string::npos) return std::nullopt;
        line.replace(found, token.size(), "null");
        auto parsed = parse_json(line);
        if (parsed.is_ok()) return std::move(parsed).value();
        // The next round reads this new error: another oversized number is replaced in turn, while
        // a different fault returns nothing.
        error = parsed.error().message;
    }
    return std::nullopt;
}

}  // namespace zib::mcp
