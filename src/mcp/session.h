#pragma once
// One MCP session: the requests and notifications of a client, read a line
// at a time, answered through the output; the calls it starts (on the
// workers, parked while they wait); the watch on its perch's mail that
// tells subscribed clients of new mail. The requests it answers are a
// table of methods (session_methods.cpp), each row naming the protocol
// revisions it belongs to. It knows nothing of where its lines come from:
// the server (server.h) feeds it from the main loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_strict.h"
#include "base/watch.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "mcp/calls.h"
#include "mcp/events.h"
#include "mcp/framing.h"
#include "mcp/jsonrpc.h"
#include "mcp/notice.h"
#include "mcp/revisions.h"
#include "mcp/tools.h"

namespace zib::mcp {

// While this many quick calls, or this many bytes of their requests, are
// queued or running, the server reads no further requests: a client that
// sends more is slowed down (its output fills), none of its calls is
// refused. Parked calls do not count: however many wait, the quick calls
// and the cancellations after them are read and served.
inline constexpr std::size_t kMaxQuickCalls = 64;
inline constexpr std::size_t kMaxQuickBytes = 4 * kMcpMaxLineBytes;
// At most this many calls wait at once; one more is answered with a tool
// error that says so. A parked call holds no more than its own small
// record, so this bounds the memory of a client that never stops waiting.
inline constexpr std::size_t kMaxWaitingCalls = 4096;

// The members of a request's "_meta" that make it stateless, and the one a
// result names the server with.
inline constexpr const char* kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr const char* kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";

// What one request is served under: its revision, and whether it came
// stateless (its revision in its "_meta") or in a session begun by
// initialize.
struct Revision {
    std::string protocol;
    bool stateless = false;
};

// Every revision the server speaks, newest first: what server/discover
// lists, and what a request in another is told.
json supported_versions();

class Session {
  public:
    // With a perch, its tools are served; without one, `unusable` says why
    // not, and every tool call is an error that says so.
    Session(Home home, std::optional<Perch> perch, std::string unusable, std::string version,
            Notice notice, std::shared_ptr<EventQueue> queue, LineOutput& output);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // A session that ends with an exception in flight still ends its calls;
    // what fails while it does (a thread that cannot be joined) cannot be
    // reported from here, and must not end the process.
    ~Session();

    void handle_line(const std::string& line);
    // A call's first step is done and it waits, parked; or it is over.
    void call_parked(const std::string& key);
    void call_done(const std::string& key);
    // When the parked calls want a turn (a deadline, a look again), and
    // their turn.
    std::optional<Clock::time_point> next_turn() { return waits_.next_turn(); }
    void take_turn() { waits_.expire(Clock::now()); }
    bool idle() const { return calls_.empty(); }
    // Whether as many quick calls are at work as the server takes: no
    // further request is read until one ends.
    bool full() const { return quick_calls_ >= kMaxQuickCalls || quick_bytes_ >= kMaxQuickBytes; }
    // The end of input or a stop: the calls that wait end unanswered (none
    // takes anything), the listening streams are closed with their result;
    // with `all`, the quick calls not yet begun are dropped as well.
    void end_waits(bool all);
    // Lets the running calls finish, first ending their waits when
    // `cut_waits`, and stops the mail watch.
    void finish(bool cut_waits);

  private:
    using Handler = void (Session::*)(const json& id, const Revision& revision,
                                      const JsonValue& params);
    // A request method the session answers: a row of the table in
    // session_methods.cpp.
    struct Method {
        std::string_view name;
        // The revisions it belongs to: from `since` (from the oldest when
        // empty) up to, not with, `before` (to the newest when empty).
        std::string_view since = {};
        std::string_view before = {};
        // When it may come. Always: in every state and under every revision,
        // before anything else is looked at, answered as the newest
        // revision. BeforeInitialize: also before a revision is agreed on
        // (then as none). InSession: once initialize agreed on a revision,
        // or in a request that names its own.
        enum class When { Always, BeforeInitialize, InSession } when = When::InSession;
        Handler handler = nullptr;

        bool belongs_to(std::string_view revision) const {
            return revision_at_least(revision, since) &&
                   (before.empty() || !revision_at_least(revision, before));
        }
    };
    // The row of the method named, or none.
    static const Method* find_method(std::string_view name);

    void handle_request(const json& id, const std::string& method, const JsonValue& params);
    void handle_notification(const std::string& method, const JsonValue& params);
    // Answers a request of a revision agreed on: through its method's
    // handler when the method belongs to the revision, else "not found".
    void serve(const json& id, const Revision& revision, const Method* method,
               const std::string& name, const JsonValue& params);

    // The handlers of the methods.
    void discover(const json& id, const Revision& revision, const JsonValue& params);
    void initialize(const json& id, const Revision& revision, const JsonValue& params);
    void ping(const json& id, const Revision& revision, const JsonValue& params);
    void list_tools(const json& id, const Revision& revision, const JsonValue& params);
    void call_tool(const json& id, const Revision& revision, const JsonValue& params);
    void list_resources(const json& id, const Revision& revision, const JsonValue& params);
    void list_resource_templates(const json& id, const Revision& revision, const JsonValue& params);
    void read_resource(const json& id, const Revision& revision, const JsonValue& params);
    void subscribe(const json& id, const Revision& revision, const JsonValue& params);
    void unsubscribe(const json& id, const Revision& revision, const JsonValue& params);
    void listen(const json& id, const Revision& revision, const JsonValue& params);
    // Whether the params name the inbox, the one resource; else answers
    // with the error.
    bool names_inbox(const json& id, const Revision& revision, const JsonValue& params);
    void subscribe_inbox(const json& id, const Revision& revision, const JsonValue& params,
                         bool subscribed);

    // The call of a request id that has not been answered yet.
    CallState* unanswered_call(const json& id);
    // Queues a call's first step on the workers: true when it parked the
    // call, which then ends through the waits.
    using CallWork = std::function<bool(const std::shared_ptr<CallState>&)>;
    void start_call(const json& id, bool waits, CallWork work);
    void start_mail_watch();
    // Gives the memory of the calls that ended back to the system, once
    // enough came and went.
    void give_back_memory();
    json implementation(std::string_view protocol) const;
    std::string instructions() const;
    // What every tool call of a server without a perch answers.
    std::string unusable_text() const;
    json capabilities() const {
        return {{"tools", {{"listChanged", false}}},
                {"resources", {{"subscribe", true}, {"listChanged", false}}}};
    }
    // The result as the revision writes it: from the stateless one on with
    // its kind, the server named in its "_meta", and with `ttl_ms` how long
    // it may be kept.
    json finished(json result, const Revision& revision,
                  std::optional<std::int64_t> ttl_ms = std::nullopt) const;
    void reply(const json& id, const Revision& revision, json result,
               std::optional<std::int64_t> ttl_ms = std::nullopt) {
        output_.send(response(id, finished(std::move(result), revision, ttl_ms)));
    }
    void fail(const json& id, int code, const std::string& message, json data = nullptr) {
        output_.send(error_response(id, code, message, std::move(data)));
    }
    ToolSession tool_session(const Revision& revision) const {
        return {home_, perch_ ? perch_->id : std::string(), revision.protocol, handing_out_};
    }

    Home home_;
    std::optional<Perch> perch_;  // this server's, whoever holds it up
    std::string unusable_;        // why there is none
    // The messages the calls are handing out right now (ToolSession).
    std::shared_ptr<std::atomic<std::int64_t>> handing_out_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::string version_;
    Notice notice_;
    std::shared_ptr<EventQueue> queue_;
    LineOutput& output_;
    std::string protocol_;  // negotiated by initialize
    bool initialized_ = false;
    // Every call not done yet, by a serial number of their own.
    std::map<std::string, std::shared_ptr<CallState>> calls_;
    std::size_t quick_calls_ = 0;  // on the workers for their first step
    std::size_t quick_bytes_ = 0;  // and the size of their requests
    std::size_t waiting_calls_ = 0;
    std::size_t bytes_since_give_back_ = 0;
    std::size_t line_bytes_ = 0;  // of the request being handled
    std::uint64_t next_call_ = 0;
    Workers workers_;
    Waits waits_;
    // The mail watch reads these under the output's mutex: the legacy
    // subscription, and the ids of the open subscriptions/listen requests
    // that asked for the inbox.
    bool subscribed_ = false;
    std::vector<json> listens_;
    std::optional<Wakeup> stop_watch_ = Wakeup::create();
    std::thread mail_watch_;
};

}  // namespace zib::mcp
