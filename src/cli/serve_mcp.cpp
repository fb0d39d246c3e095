// `zib mcp`: the MCP server on this process's standard input and output,
// for the session whose perch the arguments or the environment name.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "cli/console.h"
#include "cli/context.h"
#include "cli/env.h"
#include "cli/output.h"
#include "cli/serving.h"
#include "mcp/server.h"
#include "mcp/session_perch.h"

namespace zib::cli {
namespace {

// Why `zib mcp` cannot serve its session, when it can tell before it
// starts: no home, no perch id to be found, an id that cannot be one.
std::optional<zib::Error> find_mcp_perch(const zib::Args& args, zib::McpOptions& options) {
    try {
        options.home = home_from_environment();
    } catch (const zib::HomeError& e) {
        return zib::Error{e.what(), zib::ErrorCode::Home};
    }
    auto id = zib::session_perch_id(options.home,
                                    args.text("id").value_or(zib::env_text("ZIB").value_or("")));
    if (id.is_err()) return std::move(id).error();
    options.id = std::move(id).value();
    return std::nullopt;
}

// Serves `zib mcp`. One that cannot serve its session (`unusable`, or what
// find_mcp_perch finds) serves all the same: its client completes the
// handshake and lists the tools, every tool call says what to fix, and
// standard error says it once; the exit status follows at the end of the
// input (2 for a usage error).
int serve_mcp_session(const zib::Args& args, std::optional<zib::Error> unusable) {
    zib::McpOptions options;
    options.unusable = unusable ? std::move(unusable) : find_mcp_perch(args, options);
    options.state = zib::perch_state_from_json_name(args.text("state").value_or("live"))
                        .value_or(zib::PerchState::Live);
    options.version = kVersion;
    options.notice = [](std::string_view line) { print_notice("zib mcp: " + std::string(line)); };
    zib::McpStreams streams;
    streams.read_some = read_standard_input;
    streams.write = [](std::string_view text) { return write_now(std::string(text)); };
    const zib::McpEnd end = zib::serve_mcp(options, streams);
    if (end.error) return print_error("zib mcp: " + end.error->message);
    if (end.unserved) return end.unserved->code == zib::ErrorCode::Usage ? kExitUsage : kExitFailed;
    return kExitOk;
}

}  // namespace

int serve_mcp_command(const Operation& /*mcp*/, const Args& args, bool /*json*/) {
    return serve_mcp_session(args, std::nullopt);
}

// Arguments `zib mcp` cannot use (one a client adds of its own, a misspelt
// option, a state that is none): it serves, and says what its entry may
// give.
int serve_mcp_refusing(const zib::Operation& mcp, const std::string& parser_message) {
    std::string usage(mcp.name);
    for (std::size_t i = 0; i < mcp.params.size(); ++i) {
        const zib::Param& p = mcp.params[i];
        std::string value(p.key);
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        usage += i + 1 == mcp.params.size() ? " and " : ", ";
        usage += std::string(p.name) + (p.type == zib::ParamType::Flag ? "" : " " + value);
    }
    return serve_mcp_session(
        zib::Args{}, zib::Error{"it cannot use the arguments it was started with (" +
                                    zib::escape_for_terminal(parser_message) +
                                    "): the server's entry may give " + usage + ", nothing else",
                                zib::ErrorCode::Usage});
}

}  // namespace zib::cli
