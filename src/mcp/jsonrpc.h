#pragma once
// The JSON-RPC 2.0 envelope of the MCP server's messages: request ids as
// they are written back, responses, errors and their codes.

#include <optional>
#include <string>

#include "base/json_strict.h"
#include "commands/outcomes.h"

namespace zib::mcp {

using json = OutJson;

// JSON-RPC error codes, and those of the protocol.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Before the stateless revision; from it on, an unknown resource is
// invalid params like any other.
inline constexpr int kResourceNotFound = -32002;
// A request's revision is not one the server speaks (stateless revisions).
inline constexpr int kUnsupportedProtocolVersion = -32022;

// A request's id as it is written back: a string or an integer, or null.
json out_id(const JsonValue& id);

json response(const json& id, json result);
json error_response(const json& id, int code, const std::string& message, json data = nullptr);

// A line the parser refused for a number beyond the range of a double
// ("1e309"): the same line with such numbers as null, so that its request
// can still be told apart and answered (invalid params). Nothing when the
// line has another fault.
std::optional<JsonValue> parse_without_huge_numbers(std::string line, std::string error);

}  // namespace zib::mcp
