#pragma once
// Where the MCP server's lines for the person who started it go: one line
// each, without its line end (the caller escapes it). Called from any of
// the server's threads, possibly at once; none set: dropped.

#include <functional>
#include <string>
#include <string_view>

namespace zib::mcp {

using Notice = std::function<void(std::string_view)>;

inline void tell(const Notice& notice, const std::string& line) {
    if (notice) notice(line);
}

}  // namespace zib::mcp
