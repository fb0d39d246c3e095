#pragma once
// `zib mcp`: a server of the Model Context Protocol for one session, over the
// streams its caller gives it (the command line gives its standard input and
// output). JSON-RPC 2.0, one message per line. It holds the session's perch
// up while it runs (or uses the one already up under that id), offers the
// operations of the table as tools and the perch's mail as a resource a
// client may subscribe to; when it cannot have the perch it serves all the
// same, and every tool call says why.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "home/perch_record.h"

namespace zib {

struct McpOptions {
    // The home the server works in.
    Home home;
    std::string id;
    PerchState state = PerchState::Live;  // recorded when this server brings the perch up
    std::string version;                  // the serverInfo version
    // Where a line for the person who started the server goes (one line,
    // without its line end; the caller escapes it): a perch that stopped,
    // a mail watch that could not begin, a call that failed, why the tools
    // cannot be served. Called from any of the server's threads, possibly
    // at once. None: dropped.
    std::function<void(std::string_view)> notice = {};
    // Why the server cannot serve this session's tools, when its caller
    // knows already (arguments it does not take, no perch to be found for
    // the session): it then brings no perch up. The message names the fix.
    std::optional<Error> unusable = std::nullopt;
};

// How a server ended.
struct McpEnd {
    // Why it could not go on (standard output failed, the stop requests
    // could not be heard), for the caller to say.
    std::optional<Error> error;
    // Why it served without a perch, every tool call an error that says so
    // (told through the notice when it began): the unusable of its options,
    // or why its perch could not be had.
    std::optional<Error> unserved;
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
// the others are answered first; a stop request ends them all. However
// many calls wait, none holds a thread, and quick calls and cancellations
// are served. When the perch cannot be had (another `zib mcp` serves it
// already, it could not be brought up) or the options say why not, it
// serves all the same: the handshake, the lists and the resources as ever,
// and every tool call an error that says why, with its fix.
McpEnd serve_mcp(const McpOptions& options, const McpStreams& streams);

}  // namespace zib
