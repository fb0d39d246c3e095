/*
 * Answers the methods an MCP client may call, by looking a name up in one table and running the
 * handler its row points to. Short answers go out at once through reply or fail; a tool call or an
 * inbox read is packed into a closure for start_call, whose workers run it and send the answer
 * later. Those closures carry copies of the revision and the tool session, because the handler's
 * arguments are gone by then. The subscription state is changed under the output's mutex, the one
 * the mail watch holds when it reads it.
 */
#include "mcp/session.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/utf8.h"

namespace zib::mcp {
namespace {

// How long a client may keep what a list or read result says: the tools and
// the resources never change while the server runs; the inbox may at any
// moment.
constexpr std::int64_t kStableTtlMs = std::int64_t{3600} * 1000;

// A failure told inside a successful response: the request itself is answered with a result, and
// "isError" marks the tool as having failed. Errors of the protocol go through fail instead.
json tool_error(std::string text) {
    return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
            {"isError", true}};
}

}  // namespace

json supported_versions() {
    json versions = json::array();
    for (const std::string_view known : kProtocolVersions) versions.push_back(known);
    return versions;
}

// The pointer returned leads into a static table, so it stays valid for the life of the process. A
// name that is found may still be outside the request's revision: that is for the caller to ask
// with belongs_to. For example, "resources/subscribe" is found under every revision, but its row
// stops belonging at kStatelessSince.
const Session::Method* Session::find_method(std::string_view name) {
    using When = Method::When;
    // Every request a session answers. A method that is not here, or not
    // in the request's revision, is not found.
    static constexpr Method kMethods[] = {
        {.name = "server/discover", .when = When::Always, .handler = &Session::discover},
        {.name = "initialize",
         .before = kStatelessSince,
         .when = When::BeforeInitialize,
         .handler = &Session::initialize},
        {.name = "ping", .when = When::BeforeInitialize, .handler = &Session::ping},
        {.name = "tools/list", .handler = &Session::list_tools},
        {.name = "tools/call", .handler = &Session::call_tool},
        {.name = "resources/list", .handler = &Session::list_resources},
        {.name = "resources/templates/list", .handler = &Session::list_resource_templates},
        {.name = "resources/read", .handler = &Session::read_resource},
        {.name = "resources/subscribe", .before = kStatelessSince, .handler = &Session::subscribe},
        {.name = "resources/unsubscribe",
         .before = kStatelessSince,
         .handler = &Session::unsubscribe},
        {.name = "subscriptions/listen", .since = kStatelessSince, .handler = &Session::listen},
    };
    const auto found = std::find_if(std::begin(kMethods), std::end(kMethods),
                                    [&](const Method& method) { return method.name == name; });
    // The end of the array is no row, so it is turned into null, which callers can test.
    return found != std::end(kMethods) ? found : nullptr;
}

void Session::discover(const json& id, const Revision& revision, const JsonValue& /*params*/) {
    // The last argument is the time to live: 0 milliseconds, where the lists below give
    // kStableTtlMs.
    reply(id, revision,
          {{"supportedVersions", supported_versions()},
           {"capabilities", capabilities()},
           {"instructions", instructions()}},
          0);
}

void Session::initialize(const json& id, const Revision& /*revision*/, const JsonValue& params) {
    // A second handshake is refused before anything is touched, so the revision agreed on stays as
    // it is.
    if (initialized_) return fail(id, kInvalidRequest, "already initialized");
    const JsonValue* asked = json_member(params, "protocolVersion");
    if (asked == nullptr || !asked->is_string()) {
        return fail(id, kInvalidParams, "\"protocolVersion\" must be a string");
    }
    // The revision asked for when the server speaks it with a handshake,
    // else the newest that has one.
    protocol_.clear();
    // Relies on the table being sorted newest first: the first revision with a handshake fills the
    // empty protocol_, and a later one replaces it only on an exact match. With S (stateless), C,
    // B, A in the table, asking for B sets C and then B, while asking for S or for an unknown
    // revision leaves C.
    for (const std::string_view known : kProtocolVersions) {
        if (is_stateless(known)) continue;
        if (protocol_.empty() || *asked == known) protocol_ = std::string(known);
    }
    // Set only after the params were accepted, so a client whose initialize was refused can send
    // another.
    initialized_ = true;
    // Answered under the revision just agreed on; the one passed in dates from before the
    // agreement and is ignored.
    reply(id, Revision{protocol_, false},
          {{"protocolVersion", protocol_},
           {"capabilities", capabilities()},
           {"serverInfo", implementation(protocol_)},
           {"instructions", instructions()}});
}

void Session::ping(const json& id, const Revision& revision, const JsonValue& /*params*/) {
    reply(id, revision, json::object());
}

void Session::list_tools(const json& id, const Revision& revision, const JsonValue& /*params*/) {
    reply(id, revision, {{"tools", tool_definitions(revision.protocol)}}, kStableTtlMs);
}

void Session::call_tool(const json& id, const Revision& revision, const JsonValue& params) {
    // Looked at before the params, so without a perch even a malformed call gets this text, as a
    // tool result.
    if (!perch_) return reply(id, revision, tool_error(unusable_text()));
    auto read = read_tool_call(params);
    if (read.is_err()) {
        // From 2025-11-25 on, arguments a known tool refuses are the tool's
        // error, for the model to see and mend; an unknown tool stays a
        // protocol error.
        if (!read.error().known_tool || !revision_at_least(revision.protocol, kDescriptionSince)) {
            return fail(id, kInvalidParams, read.error().message);
        }
        return reply(id, revision, tool_error(std::move(read).error().message));
    }
    const ToolSession session = tool_session(revision);
    const bool waits = tool_may_wait(read.value());
    // Only calls that may wait meet this limit: with 4095 waiting one more is taken, with 4096 it
    // is refused, while quick calls still start.
    if (waits && waiting_calls_ >= kMaxWaitingCalls) {
        return reply(id, revision,
                     tool_error(std::to_string(kMaxWaitingCalls) +
                                " calls wait already: let one end, or cancel one, first"));
    }
    start_call(id, waits,
               [session, revision, tool_call = std::move(read).value(),
                this](const std::shared_ptr<CallState>& call) {
                   // The answer may come from a look long after this step:
                   // it holds the call, not the request.
                   const ToolResponder respond = [this, call, revision](const json& result) {
                       // The output is given take_answer along with the line, and what send
                       // reports goes back through respond to the tool, which learns that way how
                       // its outcome fared.
                       return output_.send(response(call->id, finished(result, revision)),
                                           [&] { return call->take_answer(); });
                   };
                   auto wait = start_tool(session, tool_call, respond);
                   // The wait keeps a copy of respond, and with it the call, so both live on after
                   // this closure has returned.
                   if (wait) waits_.park(call, std::move(*wait));
                   // Moving out of *wait empties the ToolWait but not the optional, so has_value
                   // still tells that the call was parked.
                   return wait.has_value();
               });
}

void Session::list_resources(const json& id, const Revision& revision,
                             const JsonValue& /*params*/) {
    // resource_definitions gives the whole result object, "resources" member included, whereas
    // tool_definitions gives a bare array that list_tools wraps.
    reply(id, revision, resource_definitions(), kStableTtlMs);
}

void Session::list_resource_templates(const json& id, const Revision& revision,
                                      const JsonValue& /*params*/) {
    reply(id, revision, {{"resourceTemplates", json::array()}}, kStableTtlMs);
}

// On false the error has already been sent, so a caller must return without answering again.
bool Session::names_inbox(const json& id, const Revision& revision, const JsonValue& params) {
    const JsonValue* uri = json_member(params, "uri");
    if (uri == nullptr || !uri->is_string()) {
        fail(id, kInvalidParams, "\"uri\" must be a string");
        return false;
    }
    if (*uri != kInboxUri) {
        // The error code depends on how the request came. The uri is the client's own text, so it
        // is escaped in the message meant for people and given unchanged in the data.
        fail(id, revision.stateless ? kInvalidParams : kResourceNotFound,
             "no such resource: " + escape_for_terminal(uri->get<std::string>()),
             {{"uri", uri->get<std::string>()}});
        return false;
    }
    return true;
}

void Session::read_resource(const json& id, const Revision& revision, const JsonValue& params) {
    if (!names_inbox(id, revision, params)) return;
    // A protocol error here, unlike in call_tool, which puts the same text in a tool result.
    if (!perch_) return fail(id, kInternalError, unusable_text());
    const ToolSession session = tool_session(revision);
    // Reading the spool goes to the workers, so the thread that handles requests does not wait for
    // the disk.
    start_call(id, false, [session, revision, this](const std::shared_ptr<CallState>& call) {
        auto read = read_inbox_resource(session);
        const auto wanted = [&] { return call->take_answer(); };
        if (read.is_err()) {
            output_.send(error_response(call->id, kInternalError, read.error()), wanted);
        } else {
            // The inbox changes with every message: not to be kept.
            output_.send(response(call->id, finished(std::move(read).value(), revision, 0)),
                         wanted);
        }
        // Reading the inbox parks nothing: the call is over with this step, whether it read or
        // failed.
        return false;
    });
}

void Session::subscribe(const json& id, const Revision& revision, const JsonValue& params) {
    subscribe_inbox(id, revision, params, true);
}

void Session::unsubscribe(const json& id, const Revision& revision, const JsonValue& params) {
    subscribe_inbox(id, revision, params, false);
}

// The subscription is a flag, not a count: after two subscribes a single unsubscribe ends it, and
// an unsubscribe without a subscription still succeeds. The inner block frees the mutex before
// reply sends.
void Session::subscribe_inbox(const json& id, const Revision& revision, const JsonValue& params,
                              bool subscribed) {
    if (!names_inbox(id, revision, params)) return;
    {
        const std::lock_guard lock(output_.mutex());
        subscribed_ = subscribed;
    }
    reply(id, revision, json::object());
}

// On success no result is sent here, only the acknowledgement; the id stays in listens_ and marks
// the request as open.
void Session::listen(const json& id, const Revision& /*revision*/, const JsonValue& params) {
    const JsonValue* filter = json_member(params, "notifications");
    if (filter == nullptr || !filter->is_object()) {
        return fail(id, kInvalidParams, "\"notifications\" must be an object");
    }
    const JsonValue* uris = json_member(*filter, "resourceSubscriptions");
    if (uris != nullptr && !uris->is_array()) {
        return fail(id, kInvalidParams, "\"resourceSubscriptions\" must be an array");
    }
    // Of what a client may ask for, only the inbox ever changes.
    bool inbox = false;
    if (uris != nullptr) {
        // Entries that are not the inbox, strings or not, are passed over without an error. The
        // client sees what was agreed from the acknowledgement: an array naming another uri and
        // the inbox comes back with the inbox alone, and one without the inbox as an empty object.
        for (const JsonValue& uri : *uris) inbox = inbox || uri == kInboxUri;
    }
    json agreed = json::object();
    if (inbox) agreed["resourceSubscriptions"] = json::array({kInboxUri});
    {
        // One lock covers the check for a used id, the new entry and the acknowledgement, so the
        // mail watch cannot see the id before the client was told. With the mutex held, lines must
        // go out through send_locked.
        const std::lock_guard lock(output_.mutex());
        if (unanswered_call(id) != nullptr ||
            std::find(listens_.begin(), listens_.end(), id) != listens_.end()) {
            output_.send_locked(error_response(id, kInvalidRequest, "request id already in use"));
            return;
        }
        listens_.push_back(id);
        // The acknowledgement goes out before any change it announces.
        output_.send_locked(
            {{"jsonrpc", "2.0"},
             {"method", "notifications/subscriptions/acknowledged"},
             {"params",
              {{"notifications", std::move(agreed)}, {"_meta", {{kSubscriptionIdKey, id}}}}}});
    }
}

std::string Session::instructions() const {
    // The same words a tool call would get, so the client learns at the start why the tools will
    // not work.
    if (!perch_) return unusable_text();
    return "This session's perch is " + perch_->id +
           ". Use send to message another perch, list to see who is there, inbox to read your "
           "messages and ring to ask and wait for the answer. When a tool result says that "
           "messages are waiting, read them with the inbox tool before you go on. Subscribe to " +
           std::string(kInboxUri) + " to be told of new mail.";
}

}  // namespace zib::mcp
