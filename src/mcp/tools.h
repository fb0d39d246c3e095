#pragma once
// The tools that `zib mcp` offers a session, made from the operations that
// have a tool title: their definitions (names, input and output schemas),
// the reading of a call's arguments against those schemas, and the running
// of a call. The session (session.h) owns the protocol; this knows nothing
// of JSON-RPC.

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

// The one resource: the server's perch's pending mail.
inline constexpr std::string_view kInboxUri = "zib://inbox";

// A tool call read against its tool's input schema: the operation it
// runs and its arguments.
struct ToolCall {
    Operation operation;
    Args args;
};

// Why a call could not be read: a message for people, and whether it names
// a tool that exists (its arguments were refused) or not.
struct ToolCallError {
    std::string message;
    bool known_tool = false;
};

// The "tools" of a tools/list result for a session of `protocol`.
OutJson tool_definitions(std::string_view protocol);
// The same for the operations given (those with a tool title).
OutJson tool_definitions(const std::vector<Operation>& operations, std::string_view protocol);

// The params of a tools/call ({"name": ..., "arguments": {...}}) read
// against the tool's input schema.
Result<ToolCall, ToolCallError> read_tool_call(const JsonValue& params);

// Whether the call may wait (inbox with a wait, ring).
bool tool_may_wait(const ToolCall& call);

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
void run_tool(const ToolSession& session, const ToolCall& call, const Wakeup* cancel,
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
std::optional<ToolWait> start_tool(const ToolSession& session, const ToolCall& call,
                                   const ToolResponder& respond);

// The resources/list result, and the resources/read result of the inbox
// (peeking: nothing is marked delivered); the error is a message for people.
OutJson resource_definitions();
Result<OutJson, std::string> read_inbox_resource(const ToolSession& session);

}  // namespace zib::mcp
