/*
 * Describes the tools and the inbox resource to a client, checks the arguments of a call and runs
 * it. read_tool_call() turns the raw JSON into one typed alternative of ToolArgs, and run_tool()
 * picks the command by that alternative and hands a tool result to the responder. The input
 * schemas in definitions() and the checks in read_tool_call() state the same rules twice, so they
 * have to change together. The protocol revision of the session decides which members a definition
 * or a result carries.
 */
#include "commands/mcp_tools.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/time_text.h"
#include "commands/inbox.h"
#include "commands/list.h"
#include "commands/outcomes.h"
#include "commands/ring.h"
#include "commands/send.h"
#include "home/layout.h"

namespace zib::mcp {
namespace {

using json = OutJson;

// Revisions are dates, so their texts sort as they follow each other.
bool revision_at_least(std::string_view revision, std::string_view since) {
    // Equal counts as reached, so a feature is on from its own revision. For example, "2025-06-18"
    // against "2025-03-26" is decided at the second digit of the month, 6 over 3, and gives true.
    return revision.compare(since) >= 0;
}

json string_schema(const char* description) {
    return {{"type", "string"}, {"description", description}};
}

json boolean_schema(const char* description) {
    return {{"type", "boolean"}, {"description", description}};
}

// The tools' input schemas are closed, which matches ArgumentReader::finish() refusing unknown
// members. The output schemas stay open, so a client that validates a result against them accepts
// members added later. An empty `required` is left out rather than written as an empty list.
json object_schema(json properties, const std::vector<std::string>& required, bool closed) {
    json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = required;
    if (closed) schema["additionalProperties"] = false;
    return schema;
}

json enum_schema(std::initializer_list<const char*> names) {
    json values = json::array();
    for (const char* n : names) values.push_back(n);
    return {{"type", "string"}, {"enum", std::move(values)}};
}

json integer_schema() {
    return {{"type", "integer"}, {"minimum", 0}};
}

json perch_info_schema() {
    return object_schema({{"id", {{"type", "string"}}},
                          {"pending", integer_schema()},
                          {"state", {{"type", "string"}}},
                          {"online", {{"type", "boolean"}}},
                          {"is_live", {{"type", "boolean"}}}},
                         {"id", "pending", "state", "online", "is_live"}, false);
}

// One row of the tool table. `output`, `title` and `read_only` reach the client only under
// revisions that know them; tool_definitions() decides that.
struct ToolDefinition {
    const char* name;
    const char* title;
    const char* description;
    json input;
    json output;
    bool read_only;
};

// Builds a fresh table on each call, so the caller may move parts out of it. The names must equal
// the ones read_tool_call() compares with, and the order here is the order the client sees.
std::vector<ToolDefinition> definitions() {
    std::vector<ToolDefinition> tools;
    tools.push_back(
        {"send", "Send a message",
         "Sends a short text message from this session's perch to another perch, directly when "
         "it listens, else into its spool for later. Status: sent, queued (stored for later), "
         "no_perch (no perch by that id: nothing sent), empty_message (nothing sent).",
         object_schema({{"to", string_schema("The id of the perch to send to")},
                        {"text", string_schema("The message")}},
                       {"to", "text"}, true),
         object_schema({{"target", {{"type", "string"}}},
                        {"status", enum_schema({"sent", "queued", "no_perch", "empty_message"})},
                        {"queued", {{"type", "boolean"}}}},
                       {"target", "status", "queued"}, false),
         false});
    tools.push_back(
        {"list", "List perches",
         "Lists the perches on this machine, online ones first, with their state and the number "
         "of messages waiting for each.",
         object_schema({{"online_only", boolean_schema("Leave out offline perches")},
                        {"include_psyches", boolean_schema("Include psyche perches")}},
                       {}, true),
         object_schema({{"online", {{"type", "array"}, {"items", perch_info_schema()}}},
                        {"offline", {{"type", "array"}, {"items", perch_info_schema()}}}},
                       {"online", "offline"}, false),
         true});
    // The bounds mirror the seconds() call for wait_seconds: 0 is allowed and means no waiting,
    // and kMaxWaitSeconds itself is still accepted.
    json wait = {{"type", "number"},
                 {"minimum", 0},
                 {"maximum", kMaxWaitSeconds},
                 {"description",
                  "When nothing is pending, wait up to this many seconds for a "
                  "message (default 0)"}};
    // created_at is in whole seconds since the system clock's epoch, as inbox_text() reads it.
    json message = object_schema({{"id", {{"type", "integer"}}},
                                  {"from", {{"type", "string"}}},
                                  {"text", {{"type", "string"}}},
                                  {"created_at", {{"type", "integer"}}}},
                                 {"id", "from", "text", "created_at"}, false);
    // Not read-only, although peek marks nothing: the flag covers the tool as a whole, and a call
    // without peek marks messages read.
    tools.push_back(
        {"inbox", "Read messages",
         "Returns the messages sent to this session's perch, oldest first, and marks them read "
         "(peek: marks nothing). With wait_seconds it waits for the next message when none is "
         "pending.",
         object_schema({{"peek", boolean_schema("Show the messages without marking them read")},
                        {"wait_seconds", std::move(wait)}},
                       {}, true),
         object_schema({{"zib_id", {{"type", "string"}}},
                        {"messages", {{"type", "array"}, {"items", std::move(message)}}}},
                       {"zib_id", "messages"}, false),
         false});
    // exclusiveMinimum goes with the `above` flag that read_tool_call() passes for this argument:
    // a ring with a timeout of 0 is refused.
    json timeout = {{"type", "number"},
                    {"exclusiveMinimum", 0},
                    {"maximum", kMaxWaitSeconds},
                    {"description", "How long to wait for the reply, in seconds (default 60)"}};
    tools.push_back(
        {"ring", "Send and wait for the reply",
         "Sends a message like send, then waits for the first message back from that perch. "
         "Status: sent_and_replied (with the reply), queued (the perch is not online, or did not "
         "take the message in time: no reply to wait for), no_perch, empty_message. No reply in "
         "time is an error; the message was delivered all the same.",
         object_schema({{"to", string_schema("The id of the perch to ring")},
                        {"text", string_schema("The message")},
                        {"timeout_seconds", std::move(timeout)}},
                       {"to", "text"}, true),
         object_schema(
             {{"target", {{"type", "string"}}},
              {"status", enum_schema({"sent_and_replied", "queued", "no_perch", "empty_message"})},
              {"reply", {{"type", {"string", "null"}}}}},
             {"target", "status", "reply"}, false),
         false});
    tools.push_back(
        {"whoami", "This session's perch",
         "Names this session's perch and says whether it is live (a session's perch that is "
         "up).",
         object_schema(json::object(), {}, true),
         object_schema({{"zib_id", {{"type", "string"}}}, {"is_live", {{"type", "boolean"}}}},
                       {"zib_id", "is_live"}, false),
         true});
    return tools;
}

// Reads the members of one tool's arguments, refusing members the schema
// does not name and values of the wrong type.
class ArgumentReader {
  public:
    // Keeps a reference to `args`, not a copy, so the JSON object must outlive the reader. The
    // readers below report nothing themselves: they note the first error, and finish(), called
    // last, returns it.
    ArgumentReader(std::string_view tool, const JsonValue& args) : tool_(tool), args_(args) {}

    // For required members. An empty string passes here, since an empty message has a status of
    // its own in the outcome. On an error `out` keeps its old value.
    void text(const char* name, std::string& out) {
        seen_.insert(name);
        const JsonValue* v = json_member(args_, name);
        if (v == nullptr) return fail(std::string("'") + name + "' is required");
        if (!v->is_string()) return fail(std::string("'") + name + "' must be a string");
        out = v->get<std::string>();
    }

    // For optional members: when the member is absent, `out` keeps the default its argument struct
    // came with.
    void flag(const char* name, bool& out) {
        seen_.insert(name);
        const JsonValue* v = json_member(args_, name);
        if (v == nullptr) return;
        if (!v->is_boolean()) return fail(std::string("'") + name + "' must be true or false");
        out = v->get<bool>();
    }

    // Seconds in (min, max] when `above` is set, else in [min, max].
    void seconds(const char* name, std::chrono::milliseconds& out, double min, bool above) {
        seen_.insert(name);
        const JsonValue* v = json_member(args_, name);
        if (v == nullptr) return;
        // NaN stands for a value that is not a number, so the isfinite() test below refuses wrong
        // types and out-of-range numbers with one message.
        const double s = v->is_number() ? v->get<double>() : std::nan("");
        const bool in_range =
            std::isfinite(s) && (above ? s > min : s >= min) && s <= kMaxWaitSeconds;
        if (!in_range) {
            return fail(std::string("'") + name + "' must be a number of seconds " +
                        (above ? "above " : "from ") + std::to_string(static_cast<int>(min)) +
                        " to " + std::to_string(static_cast<int>(kMaxWaitSeconds)));
        }
        // Rounds up, so that a tiny positive timeout does not become 0: 0.0004 s is 0.4 ms and
        // gives 1 ms, while 1.5 s gives 1500 ms. The range check before it keeps the conversion to
        // an integer within bounds.
        out = std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000.0)));
    }

    // Looks for unknown members only when nothing failed earlier, so the first problem is the one
    // reported. It relies on each known member having been read before, because the reading is
    // what puts a name into seen_; a member never read would be refused as unknown. `args_` must
    // be an object, which read_tool_call() has checked.
    template <class T>
    Result<ToolArgs, std::string> finish(T&& args) {
        if (error_.empty()) {
            for (const auto& [key, value] : args_.items()) {
                if (seen_.count(key) == 0) {
                    fail("unknown argument '" + key + "'");
                    break;
                }
            }
        }
        if (!error_.empty()) return "invalid arguments for " + tool_ + ": " + error_;
        return ToolArgs{std::forward<T>(args)};
    }

  private:
    // Later errors are dropped: a send with no arguments at all reports just that 'to' is
    // required, not 'text' as well.
    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }
    std::string tool_;
    const JsonValue& args_;
    std::set<std::string, std::less<>> seen_;
    std::string error_;
};

json text_content(std::string text) {
    return json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// Builds a successful result with two views of one outcome: `text` for a reader and the JSON
// record for a program. The record sits in structuredContent where the revision has it, else in a
// second content block, so no client loses it.
template <class Outcome>
json tool_result(const ToolSession& session, const Outcome& outcome, std::string text) {
    const std::string record = to_json_text(outcome).value();
    json result = {{"content", text_content(std::move(text))}, {"isError", false}};
    if (revision_at_least(session.protocol, kStructuredSince)) {
        // Parsing with exceptions off gives a discarded value instead of throwing if the text were
        // not JSON.
        result["structuredContent"] = json::parse(record, nullptr, false);
    } else {
        // Without structured results the record travels as a second text.
        result["content"].push_back({{"type", "text"}, {"text", record}});
    }
    return result;
}

// A failed command is still a normal result, marked by isError, so the client's model can read the
// message. Bad arguments take another way: they come back as the error of read_tool_call().
json error_result(const std::string& message) {
    return {{"content", text_content(message)}, {"isError", true}};
}

std::string send_text(const SendOutcome& o) {
    switch (o.status) {
        case SendStatus::Sent:
            return "sent to " + o.target;
        case SendStatus::Queued:
            return "queued for " + o.target +
                   " (not online, or it did not take the message in time; the message waits in "
                   "its spool)";
        case SendStatus::NoPerch:
            return "no perch named " + o.target + ": nothing was sent";
        case SendStatus::EmptyMessage:
            return "the message is empty: nothing was sent";
    }
    return {};
}

// Writes one line per perch, online ones first, then a summary. One perch online and two offline
// end in "3 perches, 1 online"; with none the text is "0 perches, 0 online".
std::string list_text(const ListOutcome& o) {
    std::string text;
    for (const auto* group : {&o.online, &o.offline}) {
        for (const PerchInfo& p : *group) {
            // A perch is live when its state says "live" and it is online.
            text += p.id + "  " + p.state + "  " + (p.online ? "online" : "offline") + "  " +
                    std::to_string(p.pending) + " pending\n";
        }
    }
    const std::size_t count = o.online.size() + o.offline.size();
    return text + std::to_string(count) + (count == 1 ? " perch" : " perches") + ", " +
           std::to_string(o.online.size()) + " online";
}

// Each message takes a header line with sender and UTC time, then its text, in the order the
// outcome holds them.
std::string inbox_text(const InboxOutcome& o) {
    if (o.messages.empty()) return "no messages";
    std::string text;
    for (const InboxMessage& m : o.messages) {
        const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(m.created_at));
        text += "from " + (m.from.empty() ? std::string("(no sender)") : m.from) + " at " +
                utc_time_text(at) + ":\n" + m.text + "\n";
    }
    return text;
}

std::string ring_text(const RingOutcome& o) {
    switch (o.status) {
        case RingStatus::SentAndReplied:
            return "reply from " + o.target + ": " + o.reply.value_or("");
        case RingStatus::Queued:
            return "queued for " + o.target +
                   " (not online, or it did not take the message in time): no reply to wait for";
        case RingStatus::NoPerch:
            return "no perch named " + o.target + ": nothing was sent";
        case RingStatus::EmptyMessage:
            return "the message is empty: nothing was sent";
    }
    return {};
}

// A cancellation is known by its exact message text. An error that wrapped or extended that text
// would be answered like any other failure.
bool is_cancelled(const CommandError& e) {
    return e.message == kCancelledMessage;
}

// The inbox and ring hand their result over while the messages are claimed
// and before they are marked delivered; every other result is handed over
// at the end.
void run_inbox(const ToolSession& session, const InboxArgs& args, const Wakeup* cancel,
               const ToolResponder& respond) {
    InboxRequest request;
    request.id = session.self_id;
    request.peek = args.peek;
    // Left unset for 0, so a call without a wait takes what is pending and returns.
    if (args.wait.count() > 0) request.wait = args.wait;
    request.cancel = cancel;
    bool responded = false;
    auto result = inbox_result(request, [&](const InboxOutcome& outcome) {
        // Set before responding, so that a responder that fails does not lead to a second answer
        // below.
        responded = true;
        return respond(tool_result(session, outcome, inbox_text(outcome)));
    });
    if (result.is_err() && !responded && !is_cancelled(result.error())) {
        respond(error_result(result.error().message));
    }
}

// Has three endings: a result handed over inside the callback, an error, or a success that never
// went through the callback, which is answered at the end. As with the inbox, a cancelled call
// gets no answer.
void run_ring(const ToolSession& session, const RingArgs& args, const Wakeup* cancel,
              const ToolResponder& respond) {
    bool responded = false;
    auto result = ring_result(
        args.to, session.self_id, args.text, args.timeout,
        [&](const RingOutcome& outcome) {
            responded = true;
            return respond(tool_result(session, outcome, ring_text(outcome)));
        },
        cancel);
    if (responded) return;
    if (result.is_err()) {
        if (!is_cancelled(result.error())) respond(error_result(result.error().message));
        return;
    }
    respond(tool_result(session, result.value(), ring_text(result.value())));
}

}  // namespace

// Every revision gets name, description and input schema; the rest is added by revision. The title
// can appear twice, once on the tool and once in its annotations, as the two places depend on
// different revisions.
OutJson tool_definitions(std::string_view protocol) {
    json tools = json::array();
    for (ToolDefinition& d : definitions()) {
        json tool = {{"name", d.name}, {"description", d.description}, {"inputSchema", d.input}};
        if (revision_at_least(protocol, kStructuredSince)) {
            tool["title"] = d.title;
            tool["outputSchema"] = std::move(d.output);
        }
        if (revision_at_least(protocol, kAnnotationsSince)) {
            tool["annotations"] = {{"title", d.title},
                                   {"readOnlyHint", d.read_only},
                                   {"destructiveHint", false},
                                   {"idempotentHint", d.read_only},
                                   {"openWorldHint", false}};
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

// Returns either typed arguments ready for run_tool() or a message saying what is wrong with the
// call; nothing is run here. Each branch reads its members first and calls finish() last.
Result<ToolArgs, std::string> read_tool_call(const JsonValue& params) {
    const JsonValue* name = json_member(params, "name");
    if (name == nullptr || !name->is_string()) return std::string("'name' must be a string");
    // Declared at function level because `args` may point to it and the reader keeps a reference
    // to it until finish().
    const JsonValue empty = JsonValue::object();
    const JsonValue* args = json_member(params, "arguments");
    // Missing and null arguments both count as an empty object, so whoami works without any, while
    // send then fails on its required 'to'.
    if (args == nullptr || args->is_null()) args = &empty;
    const std::string tool = name->get<std::string>();
    if (!args->is_object()) return "invalid arguments for " + tool + ": not an object";
    ArgumentReader r(tool, *args);
    if (tool == "send") {
        SendArgs a;
        r.text("to", a.to);
        r.text("text", a.text);
        return r.finish(std::move(a));
    }
    if (tool == "list") {
        ListArgs a;
        r.flag("online_only", a.online_only);
        r.flag("include_psyches", a.include_psyches);
        return r.finish(a);
    }
    if (tool == "inbox") {
        InboxArgs a;
        r.flag("peek", a.peek);
        r.seconds("wait_seconds", a.wait, 0, false);
        return r.finish(a);
    }
    if (tool == "ring") {
        RingArgs a;
        r.text("to", a.to);
        r.text("text", a.text);
        r.seconds("timeout_seconds", a.timeout, 0, true);
        return r.finish(std::move(a));
    }
    // Takes no arguments but still goes through finish(), so {"x": 1} is refused with "unknown
    // argument 'x'".
    if (tool == "whoami") return r.finish(WhoamiArgs{});
    return "unknown tool: " + tool;
}

// An inbox call counts only when it asked for a wait above 0; a ring counts whatever its timeout.
// The other tools take no cancel event in run_tool().
bool tool_may_wait(const ToolArgs& args) {
    if (const auto* inbox = std::get_if<InboxArgs>(&args)) return inbox->wait.count() > 0;
    return std::holds_alternative<RingArgs>(args);
}

// Runs one call on the calling thread and answers through `respond`. A HomeError thrown by a
// command becomes an error result instead of leaving this function.
void run_tool(const ToolSession& session, const ToolArgs& args, const Wakeup* cancel,
              const ToolResponder& respond) {
    try {
        if (const auto* a = std::get_if<SendArgs>(&args)) {
            auto sent = send_result(a->to, session.self_id, a->text);
            if (sent.is_err()) {
                respond(error_result(sent.error().message));
            } else {
                respond(tool_result(session, sent.value(), send_text(sent.value())));
            }
        } else if (const auto* l = std::get_if<ListArgs>(&args)) {
            const ListOutcome listed = list_result(l->online_only, false, l->include_psyches);
            respond(tool_result(session, listed, list_text(listed)));
        } else if (const auto* i = std::get_if<InboxArgs>(&args)) {
            run_inbox(session, *i, cancel, respond);
        } else if (const auto* r = std::get_if<RingArgs>(&args)) {
            // The branch after this one takes whatever is left, which is whoami. A new alternative
            // in ToolArgs needs its own branch before it, or it would run as whoami.
            run_ring(session, *r, cancel, respond);
        } else {
            auto me = whoami_of(session.self_id);
            if (me.is_err()) {
                respond(error_result(me.error().message));
            } else {
                const WhoamiOutcome& w = me.value();
                respond(tool_result(session, w,
                                    "this session's perch is " + w.zib_id +
                                        (w.is_live ? " (live)" : " (not live)")));
            }
        }
    } catch (const HomeError& e) {
        respond(error_result(e.what()));
    }
}

// kInboxUri is also what read_inbox_resource() puts in its contents, so the listed and the
// returned URI agree.
OutJson resource_definitions() {
    json inbox = {{"uri", kInboxUri},
                  {"name", "inbox"},
                  {"description",
                   "The messages waiting for this session's perch (reading it marks nothing "
                   "read). Subscribe to be told when new mail arrives."},
                  {"mimeType", "application/json"}};
    return {{"resources", json::array({std::move(inbox)})}};
}

// Reads with peek and without a wait or a cancel event, so it marks nothing and does not hold out
// for new mail. The inbox record travels as JSON text inside the `text` member, not as nested
// JSON.
Result<OutJson, std::string> read_inbox_resource(const ToolSession& session) {
    InboxRequest request;
    request.id = session.self_id;
    request.peek = true;
    std::string text;
    try {
        // The callback just stores the text and returns true; the contents are put together after
        // inbox_result() has succeeded, so an error yields no partial resource.
        auto result = inbox_result(request, [&](const InboxOutcome& outcome) {
            text = to_json_text(outcome).value();
            return true;
        });
        if (result.is_err()) return result.error().message;
    } catch (const HomeError& e) {
        return std::string(e.what());
    }
    json content = {{"uri", kInboxUri}, {"mimeType", "application/json"}, {"text", text}};
    return OutJson{{"contents", json::array({std::move(content)})}};
}

}  // namespace zib::mcp
