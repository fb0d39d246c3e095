/*
 * Turns the program's operations into MCP tools: describes them as JSON schemas, checks a call's
 * arguments against the same parameter list, runs the operation and shapes its outcome into a tool
 * result. A call goes from read_tool_call to start_tool, which either runs it to its end through
 * run_tool or does a first step and gives back a wait whose look is run later. Answers leave
 * through the caller's responder. A session's calls share one counter of messages being handed
 * out, so that the unread note leaves those out. The inbox is also offered as a resource.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/inbox.h"
#include "commands/outcomes.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "mcp/revisions.h"

namespace zib::mcp {
namespace {

using json = OutJson;

// The limits written here are enforced in read_member, so a change to one needs the same change in
// the other.
json param_schema(const Param& p) {
    const std::string_view help = p.tool_help.empty() ? p.help : p.tool_help;
    json schema;
    switch (p.type) {
        case ParamType::Flag:
            schema = {{"type", "boolean"}};
            break;
        case ParamType::Seconds:
            schema = {{"type", "number"}};
            // A positive parameter gets "exclusiveMinimum": 0, which rules out 0 itself; another
            // gets "minimum": 0, which allows it.
            schema[p.positive ? "exclusiveMinimum" : "minimum"] = 0;
            schema["maximum"] = kMaxToolWaitSeconds;
            break;
        case ParamType::Pid:
            schema = {{"type", "integer"}, {"minimum", 0}};
            break;
        case ParamType::Choice: {
            json values = json::array();
            for (const std::string_view c : p.choices) values.push_back(c);
            schema = {{"type", "string"}, {"enum", std::move(values)}};
            break;
        }
        case ParamType::Text:
        case ParamType::Words:
            schema = {{"type", "string"}};
            break;
    }
    schema["description"] = help;
    return schema;
}

// Parameters that are not for tools are left out, and "required" is written only when it would not
// be empty. Closing the object with "additionalProperties" matches read_tool_call, which refuses
// names it does not know.
json input_schema(const Operation& op) {
    json properties = json::object();
    json required = json::array();
    for (const Param& p : op.params) {
        if (!p.in_tool()) continue;
        properties[std::string(p.key)] = param_schema(p);
        if (p.required) required.push_back(p.key);
    }
    json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

std::optional<Operation> find_tool(std::string_view name) {
    // An operation without a tool title is no tool. tool_definitions lists by the same test, so an
    // operation missing from the list is also refused as unknown when called.
    auto op = find_operation(name);
    if (!op || op->tool_title.empty()) return std::nullopt;
    return op;
}

// Whether the tool has an argument of this name.
bool takes_argument(const Operation& op, std::string_view key) {
    // A parameter the operation has but does not offer to tools counts as unknown here.
    return std::any_of(op.params.begin(), op.params.end(),
                       [&](const Param& p) { return p.in_tool() && p.key == key; });
}

// Reads one member of a tool's arguments; the error is a message for people.
std::optional<std::string> read_member(const Param& p, const JsonValue& v, Args& out) {
    const std::string key(p.key);
    switch (p.type) {
        case ParamType::Text:
        case ParamType::Words:
        case ParamType::Choice:
            if (!v.is_string()) return "'" + key + "' must be a string";
            out.values[key] = v.get<std::string>();
            return std::nullopt;
        case ParamType::Flag:
            if (!v.is_boolean()) return "'" + key + "' must be true or false";
            out.values[key] = v.get<bool>();
            return std::nullopt;
        case ParamType::Pid:
            // The type is tested first, so a negative number or a fraction is refused before the
            // conversion. The range is tested on 64 bits, before narrowing: 4294967295 passes, and
            // 4294967296 is refused instead of wrapping to 0.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) {
                return "'" + key + "' must be a process id";
            }
            out.values[key] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
            return std::nullopt;
        case ParamType::Seconds: {
            // Anything but a number becomes NaN, which fails isfinite below, so one range test and
            // one message cover both mistakes.
            const double s = v.is_number() ? v.get<double>() : std::nan("");
            const bool in_range =
                std::isfinite(s) && (p.positive ? s > 0 : s >= 0) && s <= kMaxToolWaitSeconds;
            if (!in_range) {
                return "'" + key + "' must be a number of seconds " +
                       (p.positive ? "above " : "from ") + "0 to " +
                       std::to_string(static_cast<int>(kMaxToolWaitSeconds));
            }
            out.values[key] = s;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

json text_content(std::string text) {
    return json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// A tool's result: the outcome's text for people and, from the revision
// that has them, its structured content; before it, the record's JSON text
// as a second text.
json tool_result(const ToolSession& session, const Shown& shown) {
    // Written before anything else, because an outcome that cannot be written as JSON must become
    // an error result and not a half-filled one.
    auto record = shown.json_text();
    if (record.is_err()) {
        return {{"content", text_content("cannot write the outcome: " + record.error().message)},
                {"isError", true}};
    }
    std::string text = shown.text(plain_voice());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    json result = {{"content", text_content(std::move(text))}, {"isError", false}};
    if (revision_at_least(session.protocol, kStructuredSince)) {
        // Clients of these revisions get the record once, as a value; older ones get it below as a
        // second text item, after the text for people.
        result["structuredContent"] = shown.json_value();
    } else {
        result["content"].push_back({{"type", "text"}, {"text", std::move(record).value()}});
    }
    return result;
}

json error_result(const std::string& message) {
    return {{"content", text_content(message)}, {"isError", true}};
}

// The member of a tool result's "_meta" with the number of messages waiting.
constexpr const char* kPendingKey = "zib/pending";

// The messages waiting in the session's perch's spool but those its calls
// are handing out (this one's among them: pending until they are out); 0
// when the spool cannot be read.
std::int64_t unread_count(const ToolSession& session) {
    std::int64_t pending = 0;
    try {
        // A failure to count, returned or thrown, ends as 0: the note about waiting mail is an
        // extra and must not cost the call its answer.
        const auto count = spool_pending_count(resolve_perch(session.home, session.self_id));
        if (count.is_ok()) pending = count.value();
    } catch (const std::exception&) {
        return 0;
    }
    // With 5 in the spool and 2 being handed out, 3 are unread. The two numbers are read one after
    // the other, so messages may leave the spool while still counted as handed out: 1 less 2 would
    // be -1, and is given as 0.
    return std::max<std::int64_t>(0, pending - session.handing_out->load());
}

// Counts what a call hands out as being handed out until the call is done
// (marked read, or given back).
class HandingOut {
  public:
    // Keeps a reference to the shared total, which must outlive this object.
    explicit HandingOut(std::atomic<std::int64_t>& total) : total_(total) {}
    // Takes back exactly what this object added, also when the call ends by an exception, so the
    // shared total cannot drift.
    ~HandingOut() { total_ -= counted_; }
    HandingOut(const HandingOut&) = delete;
    HandingOut& operator=(const HandingOut&) = delete;
    void add(std::size_t n) {
        counted_ += static_cast<std::int64_t>(n);
        total_ += static_cast<std::int64_t>(n);
    }

  private:
    std::atomic<std::int64_t>& total_;
    std::int64_t counted_ = 0;
};

// A tool result that tells of the mail waiting, when there is any: one more
// line of text, and the count in its "_meta", for the model to read it with
// the inbox tool.
json with_unread(json result, std::int64_t unread) {
    // With nothing unread the result passes through untouched, without a "_meta" of its own.
    if (unread <= 0) return result;
    if (!result.contains("content") || !result["content"].is_array()) {
        result["content"] = json::array();
    }
    result["content"].push_back(
        {{"type", "text"},
         {"text", unread == 1 ? std::string("1 message waits in your inbox: read it with the inbox "
                                            "tool.")
                              : std::to_string(unread) +
                                    " messages wait in your inbox: read them with the inbox "
                                    "tool."}});
    // An existing "_meta" is kept, and the count is added to its members.
    if (!result.contains("_meta")) result["_meta"] = json::object();
    result["_meta"][kPendingKey] = unread;
    return result;
}

}  // namespace

OutJson tool_definitions(std::string_view protocol) {
    return tool_definitions(operations(), protocol);
}

// Tools come in the order of the operations given. Members that a revision does not know are left
// out, each group by its own starting revision.
OutJson tool_definitions(const std::vector<Operation>& operations, std::string_view protocol) {
    json tools = json::array();
    for (const Operation& op : operations) {
        if (op.tool_title.empty()) continue;
        json tool = {{"name", op.name},
                     {"description", op.tool_description},
                     {"inputSchema", input_schema(op)}};
        if (revision_at_least(protocol, kStructuredSince)) {
            tool["title"] = op.tool_title;
            tool["outputSchema"] = op.output_schema();
        }
        if (revision_at_least(protocol, kAnnotationsSince)) {
            tool["annotations"] = {{"title", op.tool_title},
                                   {"readOnlyHint", op.read_only},
                                   {"destructiveHint", false},
                                   {"idempotentHint", op.read_only},
                                   {"openWorldHint", false}};
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

// Checks in stages: the name, the tool, the known parameters in their own order, then names left
// over. The first mistake is the one told, so a call with a wrong type and an unknown argument
// hears of the wrong type.
Result<ToolCall, ToolCallError> read_tool_call(const JsonValue& params) {
    const JsonValue* name = json_member(params, "name");
    if (name == nullptr || !name->is_string()) {
        return ToolCallError{"'name' must be a string"};
    }
    const JsonValue empty = JsonValue::object();
    const JsonValue* args = json_member(params, "arguments");
    // Missing or null arguments are read as an empty object; a tool with required parameters still
    // refuses them below. The empty object is a local of this function because args points to it
    // until the end.
    if (args == nullptr || args->is_null()) args = &empty;
    const std::string tool = name->get<std::string>();
    auto op = find_tool(tool);
    if (!op) return ToolCallError{"unknown tool: " + tool};
    const auto refused = [&](const std::string& why) {
        // The true marks the tool as known, which lets call_tool answer with a tool error. The two
        // errors returned above leave the mark unset and stay protocol errors.
        return ToolCallError{"invalid arguments for " + tool + ": " + why, true};
    };
    if (!args->is_object()) return refused("not an object");
    ToolCall call{std::move(*op), {}};
    for (const Param& p : call.operation.params) {
        if (!p.in_tool()) continue;
        const JsonValue* v = json_member(*args, p.key);
        std::optional<std::string> error;
        if (v == nullptr) {
            if (p.required) error = "'" + std::string(p.key) + "' is required";
        } else {
            error = read_member(p, *v, call.args);
        }
        if (error) return refused(*error);
    }
    for (const auto& item : args->items()) {
        if (!takes_argument(call.operation, item.key())) {
            return refused("unknown argument '" + item.key() + "'");
        }
    }
    return call;
}

bool tool_may_wait(const ToolCall& call) {
    // Depends on the arguments as well as on the tool, so one tool may count as quick in one call
    // and as waiting in another. An operation without the function is quick.
    return call.operation.may_wait && call.operation.may_wait(call.args);
}

namespace {

Context tool_context(const ToolSession& session, const Wakeup* cancel) {
    Context context;
    context.home = session.home;
    context.self = session.self_id;
    // Only the pointer is kept, so the Wakeup must outlive the run; null means the run has none.
    context.cancel = cancel;
    context.tool_call = true;
    return context;
}

// A call that runs in steps (its first, then its looks, never two at once):
// whether it responded, and what the step under way hands out, counted
// until that step is done.
struct Steps {
    bool responded = false;
    // Null between steps, as it points into the Step that is running.
    HandingOut* handing_out = nullptr;
};

// One step of such a call: what it hands out is counted while it runs.
class Step {
  public:
    Step(Steps& steps, std::atomic<std::int64_t>& total) : steps_(steps), handing_out_(total) {
        steps_.handing_out = &handing_out_;
    }
    // Runs before the member handing_out_ is destroyed, so the pointer is cleared while its target
    // still exists.
    ~Step() { steps_.handing_out = nullptr; }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

  private:
    Steps& steps_;
    HandingOut handing_out_;
};

}  // namespace

// Runs the operation to its end on the calling thread. An outcome is answered from inside the run,
// through the callback; an error is answered afterwards, and only when no outcome was.
void run_tool(const ToolSession& session, const ToolCall& call, const Wakeup* cancel,
              const ToolResponder& respond) {
    const Operation& op = call.operation;
    if (!op.run) {
        respond(error_result("unknown tool: " + std::string(op.name)));
        return;
    }
    const Context context = tool_context(session, cancel);
    bool responded = false;
    // Lives until the function returns, so the messages stay counted while the operation finishes
    // its work after the answer.
    HandingOut handing_out(*session.handing_out);
    try {
        auto ran = op.run(context, call.args, [&](const Shown& shown) {
            responded = true;
            // Must come before unread_count, or the answer would call its own messages waiting:
            // with 3 in the spool and all 3 handed out, the count is then 0 and no note is added.
            handing_out.add(shown.handed_out);
            return respond(with_unread(tool_result(session, shown), unread_count(session)));
        });
        // A cancelled call ends without an answer, and an error after an answer is dropped, since
        // a request is answered once.
        if (ran.is_err() && !responded && ran.error().code != ErrorCode::Cancelled) {
            respond(with_unread(error_result(ran.error().message), unread_count(session)));
        }
    } catch (const HomeError& e) {
        if (!responded) respond(error_result(e.what()));
    }
}

std::optional<ToolWait> start_tool(const ToolSession& session, const ToolCall& call,
                                   const ToolResponder& respond) {
    const Operation& op = call.operation;
    // Without a park function the tool does all its work in this step, even if it takes long, and
    // the empty return says that nothing is left to wait for.
    if (!op.park) {
        run_tool(session, call, nullptr, respond);
        return std::nullopt;
    }
    // Shared by the handover, the failure path and the later looks, which outlive this function;
    // that is why they capture by value.
    auto steps = std::make_shared<Steps>();
    const Handover handover = [session, respond, steps](const Shown& shown) {
        steps->responded = true;
        if (steps->handing_out != nullptr) steps->handing_out->add(shown.handed_out);
        return respond(with_unread(tool_result(session, shown), unread_count(session)));
    };
    // The same rule as in run_tool, but kept in the shared steps: an answer given in the first
    // step also silences an error of a later look.
    const auto fail = [session, respond, steps](const Error& error) {
        if (steps->responded || error.code == ErrorCode::Cancelled) return;
        respond(with_unread(error_result(error.message), unread_count(session)));
    };
    try {
        // Ends when this block is left, before the caller has the wait to park, so the first step
        // is over before a look can begin.
        const Step first(*steps, *session.handing_out);
        auto parked = op.park(tool_context(session, nullptr), call.args, handover);
        if (parked.is_err()) {
            fail(parked.error());
            return std::nullopt;
        }
        // Two ways to be done at once: a failure, answered above, or an empty value, where the
        // operation needs no wait.
        if (!parked.value()) return std::nullopt;
        MailWait wait = std::move(*parked.value());
        return ToolWait{std::move(wait.dir), wait.deadline,
                        [session, steps, look = std::move(wait.look), fail](bool last) {
                            try {
                                // Each look counts what it hands out afresh, and the count is
                                // taken back when the look ends.
                                const Step step(*steps, *session.handing_out);
                                auto looked = look(last);
                                if (looked.is_ok()) return looked.value();
                                fail(looked.error());
                            } catch (const HomeError& e) {
                                // Turned into an ordinary error so that it follows the same rule
                                // about answering once, and so that it does not escape into the
                                // code that runs the looks.
                                fail(Error{e.what(), ErrorCode::Home});
                            }
                            return true;
                        }};
    } catch (const HomeError& e) {
        fail(Error{e.what(), ErrorCode::Home});
    }
    return std::nullopt;
}

OutJson resource_definitions() {
    json inbox = {{"uri", kInboxUri},
                  {"name", "inbox"},
                  {"description",
                   "The messages waiting for this session's perch (reading it marks nothing "
                   "read). Subscribe to be told when new mail arrives."},
                  {"mimeType", "application/json"}};
    return {{"resources", json::array({std::move(inbox)})}};
}

Result<OutJson, std::string> read_inbox_resource(const ToolSession& session) {
    InboxRequest request;
    request.id = session.self_id;
    // Peeking is what keeps the promise in the resource's description that reading marks nothing
    // read.
    request.peek = true;
    std::string text;
    try {
        // The outcome is turned into text inside the callback, and only that text is kept for the
        // result.
        auto result = inbox_result(session.home, request, [&](const InboxOutcome& outcome) {
            auto record = to_json_text(session_view(outcome));
            if (record.is_err()) return false;
            text = std::move(record).value();
            return true;
        });
        if (result.is_err()) return result.error().message;
    } catch (const HomeError& e) {
        return std::string(e.what());
    }
    // The record travels as a string in "text", not as nested JSON, so a client has to parse it a
    // second time.
    json content = {{"uri", kInboxUri}, {"mimeType", "application/json"}, {"text", text}};
    return OutJson{{"contents", json::array({std::move(content)})}};
}

}  // namespace zib::mcp
