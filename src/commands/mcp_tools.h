#pragma once
// The tools that `zib mcp` offers a session, made from the operations that
// have a tool title: their definitions (names, input and output schemas),
// the reading of a call's arguments against those schemas, and the running
// of a call. The server in mcp.cpp owns the
// transport; this knows nothing of JSON-RPC.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.h"
#include "base/result.h"
#include "base/watch.h"
#include "commands/operation.h"

namespace zib::mcp {

using OutJson = zib::OutJson;

// The protocol revisions the server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                         "2025-03-26", "2024-11-05"};
// From this revision on there is no handshake: each request names its
// revision and the client's capabilities in its "_meta", and results say
// their kind (resultType) and how long they may be kept (ttlMs, cacheScope).
// Older revisions begin with initialize.
inline constexpr std::string_view kStatelessSince = "2026-07-28";
// From this revision on, the server's implementation carries a description
// and schemas without "$schema" are JSON Schema 2020-12.
inline constexpr std::string_view kDescriptionSince = "2025-11-25";
// From this revision on, the implementation carries a title.
inline constexpr std::string_view kTitleSince = "2025-06-18";
// From this revision on, tools declare an output schema and results carry
// structuredContent.
inline constexpr std::string_view kStructuredSince = "2025-06-18";
// From this revision on, tools carry annotations.
inline constexpr std::string_view kAnnotationsSince = "2025-03-26";

// The one resource: the server's perch's pending mail.
inline constexpr std::string_view kInboxUri = "zib://inbox";

// The longest wait a call may ask for.
inline constexpr double kMaxWaitSeconds = kMaxToolWaitSeconds;

// A tool call read against its tool's input schema: the operation it
// runs and its arguments.
struct ToolArgs {
    std::string tool;
    Args args;
};

// The "tools" of a tools/list result for a session of `protocol`.
OutJson tool_definitions(std::string_view protocol);
// The same for the operations given (those with a tool title).
OutJson tool_definitions(const std::vector<Operation>& operations, std::string_view protocol);

// The params of a tools/call ({"name": ..., "arguments": {...}}) read
// against the tool's input schema; the error is a message for people.
Result<ToolArgs, std::string> read_tool_call(const JsonValue& params);

// Whether `args` may wait (inbox with a wait, ring).
bool tool_may_wait(const ToolArgs& args);

struct ToolSession {
    Home home;             // the home the server works in
    std::string self_id;   // the server's perch: the sender of send and ring
    std::string protocol;  // the negotiated revision
    // How many of the perch's pending messages the session's calls are
    // handing out right now (shown, not yet marked read): shared by every
    // call of one session, so that no result counts them as waiting.
    std::shared_ptr<std::atomic<std::int64_t>> handing_out =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

// Hands a call's result to the client; false when it could not (the call
// was cancelled, or the output failed). Messages taken by the call are
// marked delivered only when it returned true.
using ToolResponder = std::function<bool(const OutJson& result)>;

// Runs the call and responds through `respond` at most once: not at all
// when `cancel` ended it.
void run_tool(const ToolSession& session, const ToolArgs& args, const Wakeup* cancel,
              const ToolResponder& respond);

// A call that waits for mail, held by the server instead of a thread: the
// perch directory whose mail it waits for, when the wait ends, and its look
// (see MailWait), which responds when the call is over: true then, false
// to wait on.
struct ToolWait {
    std::filesystem::path dir;
    std::chrono::steady_clock::time_point deadline;
    std::function<bool(bool last)> look;
};

// Runs the call up to its wait: responds at most once and gives nothing
// when the call is over, else gives the wait, whose looks respond through
// a copy of `respond`.
std::optional<ToolWait> start_tool(const ToolSession& session, const ToolArgs& args,
                                   const ToolResponder& respond);

// The resources/list result, and the resources/read result of the inbox
// (peeking: nothing is marked delivered); the error is a message for people.
OutJson resource_definitions();
Result<OutJson, std::string> read_inbox_resource(const ToolSession& session);

}  // namespace zib::mcp
