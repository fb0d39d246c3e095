#pragma once
// `zib mcp`: a server of the Model Context Protocol for one session, over its
// standard input and output. JSON-RPC 2.0, one message per line. It holds
// the session's perch up while it runs (or uses the one already up under
// that id) and offers send, list, inbox, ring and whoami as tools, and the
// perch's mail as a resource a client may subscribe to.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "home/perch_record.h"

namespace zib {

// A line longer than this (without its line end) is refused unread.
inline constexpr std::size_t kMcpMaxLineBytes = std::size_t{4} * 1024 * 1024;

struct McpOptions {
    // The home the server works in.
    Home home;
    std::string id;
    PerchState state = PerchState::Live;  // recorded when this server brings the perch up
    std::string version;                  // the serverInfo version
    // Where a line for the person who started the server goes (one line,
    // without its line end; the caller escapes it): a perch that stopped,
    // a mail watch that could not begin, a call that failed. Called from
    // any of the server's threads, possibly at once. None: dropped.
    std::function<void(std::string_view)> notice = {};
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

// Brings the perch up, then serves until the end of input or a stop
// request (SIGINT, SIGTERM, SIGHUP; console events on Windows), and takes
// the perch down again. At the end of input the calls that only wait end
// at once unanswered (nothing taken; a ring's message stays delivered) and
// the others are answered first; a stop request ends them all. An error
// when the perch could not be brought up, another `zib mcp` serves it
// already, or standard output failed.
std::optional<Error> serve_mcp(const McpOptions& options, const McpStreams& streams);

// The id of the session's perch when none is given: the one perch below
// `zibery` whose record names the server's parent process (`parent_pid`)
// as its watched process, by the identity rule (its "parent_pid" and
// "parent_pid_started"). None or several is an error that names the fix
// (--id or ZIB).
Result<std::string, Error> find_session_perch(const std::filesystem::path& zibery,
                                              std::uint32_t parent_pid);

}  // namespace zib
