#pragma once
// `zib mcp`: a server of the Model Context Protocol for one session, over its
// standard input and output. JSON-RPC 2.0, one message per line. It holds
// the session's perch up while it runs (or uses the one already up under
// that id) and offers send, list, inbox, ring and whoami as tools, and the
// perch's mail as a resource a client may subscribe to.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "home/perch_record.h"

namespace zib {

// A line longer than this (without its line end) is refused unread.
inline constexpr std::size_t kMcpMaxLineBytes = 4u * 1024u * 1024u;

struct McpOptions {
    std::string id;
    PerchState state = PerchState::Live;  // recorded when this server brings the perch up
    std::string version;                  // the serverInfo version
};

struct McpStreams {
    // Reads what is available, up to `size` bytes, blocking until there is
    // some: the count, 0 at the end of input, negative on failure. Called on
    // a thread of its own, which the server leaves behind when it ends for
    // another reason than the end of input: it must not refer to anything
    // that may go away before the process ends.
    std::function<long long(char* data, std::size_t size)> read_some;
    // Writes all of `text`; false when it could not.
    std::function<bool(std::string_view text)> write;
};

// Brings the perch up, then serves until the end of input (calls still
// running are answered first) or a signal (their waits end unanswered), and
// takes the perch down again. An error when the perch could not be brought
// up, or when standard output failed.
std::optional<CommandError> serve_mcp(const McpOptions& options, const McpStreams& streams);

}  // namespace zib
