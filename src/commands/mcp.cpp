#include "commands/mcp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs_util.h"
#include "base/json_strict.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "commands/mcp_signals.h"
#include "commands/mcp_tools.h"
#include "commands/perch.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"
#include "home/spool.h"

namespace zib {
namespace {

using json = mcp::OutJson;

// A line for the person who started the server, when anyone listens.
using Notice = std::function<void(std::string_view)>;
void tell(const Notice& notice, const std::string& line) {
    if (notice) notice(line);
}

// A request's id as it is written back: a string or an integer, or null.
json out_id(const JsonValue& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return nullptr;
}

// JSON-RPC error codes, and those of the protocol.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Before the stateless revision; from it on, an unknown resource is
// invalid params like any other.
constexpr int kResourceNotFound = -32002;
// A request's revision is not one the server speaks (stateless revisions).
constexpr int kUnsupportedProtocolVersion = -32022;

// The members of a request's "_meta" that make it stateless, and the one a
// result names the server with.
constexpr const char* kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr const char* kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";

// How long a client may keep what a list or read result says: the tools and
// the resources never change while the server runs; the inbox may at any
// moment.
constexpr std::int64_t kStableTtlMs = std::int64_t{3600} * 1000;

bool is_stateless(std::string_view revision) {
    return revision.compare(mcp::kStatelessSince) >= 0;
}
bool revision_at_least(std::string_view revision, std::string_view since) {
    return revision.compare(since) >= 0;
}
bool is_known_revision(std::string_view revision) {
    for (const std::string_view known : mcp::kProtocolVersions) {
        if (revision == known) return true;
    }
    return false;
}

// Quick calls run on this many threads at most, one after the other in
// each; calls that may wait each have a thread of their own, so that no
// wait holds up a quick call.
constexpr std::size_t kWorkers = 4;
// While this many quick calls are queued or running, or this many calls
// wait, the server reads no further requests: a client that sends more is
// slowed down (its output fills), none of its calls is refused.
constexpr std::size_t kMaxQuickCalls = 64;
constexpr std::size_t kMaxWaitingCalls = 256;

// What the main loop waits for, from the reader, the perch, the calls, the
// output and the stop requests.
struct Event {
    enum class Kind { Line, TooLong, End, PerchStopped, CallDone, OutputFailed, StopRequested };
    Kind kind = Kind::End;
    std::string text;  // the line; the finished call's key
    StopReason reason = StopReason::Error;
};

// Lines read but not handled yet hold at most this much: a client that
// writes faster than the server handles waits, memory does not grow.
constexpr std::size_t kMaxQueuedLineBytes = 2 * kMcpMaxLineBytes;

class EventQueue {
  public:
    void push(Event event) {
        {
            std::unique_lock lock(mutex_);
            if (event.kind == Event::Kind::Line) {
                room_.wait(lock, [&] { return line_bytes_ < kMaxQueuedLineBytes; });
                line_bytes_ += event.text.size();
            }
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
    }
    // The next event; without `lines`, the next that is not a line (the
    // lines stay queued, in their order).
    Event pop(bool lines) {
        std::unique_lock lock(mutex_);
        auto next = events_.end();
        ready_.wait(lock, [&] {
            next = std::find_if(events_.begin(), events_.end(), [&](const Event& e) {
                return lines || e.kind != Event::Kind::Line;
            });
            return next != events_.end();
        });
        Event event = std::move(*next);
        events_.erase(next);
        if (event.kind == Event::Kind::Line) {
            line_bytes_ -= event.text.size();
            room_.notify_one();
        }
        return event;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Event> events_;
    std::size_t line_bytes_ = 0;
};

// Splits standard input into lines, refusing those over the cap without
// keeping them. A last line without its line end is not a whole message
// and is dropped.
void read_lines(const std::function<long long(char*, std::size_t)>& read_some,
                const std::shared_ptr<EventQueue>& queue) {
    std::vector<char> buffer(std::size_t{64} * 1024);
    std::string line;
    bool skipping = false;
    for (;;) {
        const long long n = read_some(buffer.data(), buffer.size());
        if (n <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!skipping) {
                if (line.size() + piece.size() > kMcpMaxLineBytes + 1) {
                    // (one more byte for a "\r" before the line end)
                    skipping = true;
                    line.clear();
                    line.shrink_to_fit();
                    queue->push({Event::Kind::TooLong, {}, {}});
                } else {
                    line.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (!skipping) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() > kMcpMaxLineBytes) {
                    queue->push({Event::Kind::TooLong, {}, {}});
                } else if (!line.empty()) {
                    queue->push({Event::Kind::Line, std::move(line), {}});
                }
                line = std::string();
            }
            skipping = false;
        }
    }
    queue->push({Event::Kind::End, {}, {}});
}

// Standard output, shared by the main loop and the calls: one whole message
// per line, never two interleaved.
class Output {
  public:
    Output(std::function<bool(std::string_view)> write, std::shared_ptr<EventQueue> queue)
        : write_(std::move(write)), queue_(std::move(queue)) {}

    // With `still_wanted`, checked under the lock: false skips the write.
    bool send(const json& message, const std::function<bool()>& still_wanted = {}) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        const std::lock_guard lock(mutex_);
        if (still_wanted && !still_wanted()) return false;
        if (failed_) return false;
        if (!write_(line)) {
            failed_ = true;
            queue_->push({Event::Kind::OutputFailed, {}, {}});
            return false;
        }
        return true;
    }
    // The same, the caller holding mutex().
    bool send_locked(const json& message) {
        if (failed_) return false;
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        if (!write_(line)) {
            failed_ = true;
            queue_->push({Event::Kind::OutputFailed, {}, {}});
            return false;
        }
        return true;
    }
    std::mutex& mutex() { return mutex_; }

  private:
    std::function<bool(std::string_view)> write_;
    std::shared_ptr<EventQueue> queue_;
    std::mutex mutex_;
    bool failed_ = false;
};

json response(const json& id, json result) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}};
    message["result"] = std::move(result);
    return message;
}

json error_response(const json& id, int code, const std::string& message, json data = nullptr) {
    json error = {{"code", code}, {"message", message}};
    if (!data.is_null()) error["data"] = std::move(data);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// A line the parser refused for a number beyond the range of a double
// ("1e309"): the same line with such numbers as null, so that its request
// can still be told apart and answered (invalid params). Nothing when the
// line has another fault.
std::optional<JsonValue> parse_without_huge_numbers(std::string line, std::string error) {
    static constexpr std::string_view kOverflow = "number overflow parsing '";
    for (int round = 0; round < 64; ++round) {
        const std::size_t at = error.find(kOverflow);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t from = at + kOverflow.size();
        const std::size_t to = error.find('\'', from);
        if (to == std::string::npos) return std::nullopt;
        const std::string token = error.substr(from, to - from);
        // The token where a value stands: after ":", "," or "[", before
        // ",", "]" or "}" (blanks aside).
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        std::size_t found = std::string::npos;
        for (std::size_t pos = line.find(token); pos != std::string::npos;
             pos = line.find(token, pos + 1)) {
            std::size_t before = pos;
            while (before > 0 && blank(line[before - 1])) --before;
            std::size_t after = pos + token.size();
            while (after < line.size() && blank(line[after])) ++after;
            if (before > 0 && std::string_view(":,[").find(line[before - 1]) != std::string::npos &&
                after < line.size() &&
                std::string_view(",]}").find(line[after]) != std::string::npos) {
                found = pos;
                break;
            }
        }
        if (found == std::string::npos) return std::nullopt;
        line.replace(found, token.size(), "null");
        auto parsed = parse_json(line);
        if (parsed.is_ok()) return std::move(parsed).value();
        error = parsed.error().message;
    }
    return std::nullopt;
}

// One tools/call or resources/read, queued or running.
struct CallState {
    json id;
    bool waits = false;  // a call that may wait: it has a thread of its own
    std::optional<Wakeup> cancel = Wakeup::create();
    // Both guarded by the output's mutex. Once answered, the id is free for
    // the client to use again.
    bool cancelled = false;
    bool answered = false;

    // Whether its answer may still go out; if so, it counts as given.
    bool take_answer() {
        if (cancelled) return false;
        answered = true;
        return true;
    }
};

using CallWork = std::function<void(CallState&)>;

struct QuickCall {
    std::string key;
    std::shared_ptr<CallState> state;
    CallWork work;
};

// Runs one call, unless it was cancelled before it began, and tells the
// main loop that it is done.
void run_call(QuickCall& call, EventQueue& queue, const Notice& notice) {
    try {
        if (!(call.state->cancel && call.state->cancel->raised())) call.work(*call.state);
    } catch (const std::exception& e) {
        tell(notice, std::string("a request failed: ") + e.what());
    }
    queue.push({Event::Kind::CallDone, std::move(call.key), {}});
}

// The threads that run the quick calls, in the order they came.
class Workers {
  public:
    Workers(std::shared_ptr<EventQueue> queue, Notice notice)
        : queue_(std::move(queue)), notice_(std::move(notice)) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { close(); }

    void add(QuickCall call) {
        {
            const std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
            if (threads_.size() < kWorkers && idle_ == 0) {
                threads_.emplace_back([this] { work(); });
            }
        }
        ready_.notify_one();
    }
    // Lets the queued calls run (a cancelled one is skipped), then ends the
    // threads.
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

  private:
    void work() {
        for (;;) {
            QuickCall call;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [&] { return closed_ || !calls_.empty(); });
                --idle_;
                if (calls_.empty()) return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            run_call(call, *queue_, notice_);
        }
    }

    std::shared_ptr<EventQueue> queue_;
    Notice notice_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QuickCall> calls_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

// What one request is served under: its revision, and whether it came
// stateless (its revision in its "_meta") or in a session begun by
// initialize.
struct Revision {
    std::string protocol;
    bool stateless = false;
};

class Session {
  public:
    Session(Home home, Perch perch, std::string version, Notice notice,
            std::shared_ptr<EventQueue> queue, Output& output)
        : home_(std::move(home)),
          perch_(std::move(perch)),
          version_(std::move(version)),
          notice_(std::move(notice)),
          queue_(std::move(queue)),
          output_(output),
          workers_(queue_, notice_) {}

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // A session that ends with an exception in flight still ends its calls;
    // what fails while it does (a thread that cannot be joined) cannot be
    // reported from here, and must not end the process.
    ~Session() {
        try {
            finish(true);
        } catch (...) {
        }
    }

    void handle_line(const std::string& line);
    void call_done(const std::string& key);
    // The call of a request id that has not been answered yet.
    CallState* unanswered_call(const json& id);
    bool idle() const { return calls_.empty(); }
    // Whether as many calls are at work as the server takes: no further
    // request is read until one ends.
    bool full() const {
        return quick_calls_ >= kMaxQuickCalls || waiting_.size() >= kMaxWaitingCalls;
    }
    // The end of input or a stop: the calls that wait end unanswered (none
    // takes anything), the listening streams are closed with their result;
    // with `all`, the quick calls not yet begun are dropped as well.
    void end_waits(bool all);
    // Lets the running calls finish, first ending their waits when
    // `cut_waits`, and stops the mail watch.
    void finish(bool cut_waits);

  private:
    void handle_request(const json& id, const std::string& method, const JsonValue& params);
    void handle_notification(const std::string& method, const JsonValue& params);
    void serve(const json& id, const Revision& revision, const std::string& method,
               const JsonValue& params);
    void initialize(const json& id, const JsonValue& params);
    void discover(const json& id);
    void listen(const json& id, const JsonValue& params);
    void call_tool(const json& id, const Revision& revision, const JsonValue& params);
    void start_call(const json& id, bool waits, CallWork work);
    void start_mail_watch();
    json implementation(std::string_view protocol) const;
    std::string instructions() const;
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
    mcp::ToolSession tool_session(const Revision& revision) const {
        return {home_, perch_.id, revision.protocol, handing_out_};
    }

    Home home_;
    Perch perch_;  // this server's, whoever holds it up
    // The messages the calls are handing out right now (mcp::ToolSession).
    std::shared_ptr<std::atomic<std::int64_t>> handing_out_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::string version_;
    Notice notice_;
    std::shared_ptr<EventQueue> queue_;
    Output& output_;
    std::string protocol_;  // negotiated by initialize
    bool initialized_ = false;
    // Every call not done yet, by a serial number of their own; the threads
    // of those that may wait.
    std::map<std::string, std::shared_ptr<CallState>> calls_;
    std::map<std::string, std::thread> waiting_;
    std::size_t quick_calls_ = 0;
    std::uint64_t next_call_ = 0;
    Workers workers_;
    // The mail watch reads these under the output's mutex: the legacy
    // subscription, and the ids of the open subscriptions/listen requests
    // that asked for the inbox.
    bool subscribed_ = false;
    std::vector<json> listens_;
    std::optional<Wakeup> stop_watch_ = Wakeup::create();
    std::thread mail_watch_;
};

void Session::handle_line(const std::string& line) {
    auto parsed = parse_json(line);
    if (parsed.is_err()) {
        // A well-formed request with a number no double holds is a request
        // with invalid params, not unreadable text.
        const auto readable = parse_without_huge_numbers(line, parsed.error().message);
        const JsonValue* id = readable ? json_member(*readable, "id") : nullptr;
        if (readable && json_member(*readable, "method") != nullptr &&
            (id == nullptr || id->is_string() || id->is_number_integer())) {
            if (id == nullptr) return;  // a notification: nothing answers it
            return fail(out_id(*id), kInvalidParams, "a number is out of range");
        }
        return fail(nullptr, kParseError, "parse error: " + parsed.error().message);
    }
    const JsonValue& message = parsed.value();
    if (message.is_array()) return fail(nullptr, kInvalidRequest, "batches are not supported");
    if (!message.is_object()) {
        return fail(nullptr, kInvalidRequest, "a message must be a JSON object");
    }
    const JsonValue* id = json_member(message, "id");
    if (id != nullptr && !id->is_string() && !id->is_number_integer()) {
        return fail(nullptr, kInvalidRequest, "\"id\" must be a string or an integer");
    }
    const json reply_id = id != nullptr ? out_id(*id) : json(nullptr);
    const JsonValue* version = json_member(message, "jsonrpc");
    if (version == nullptr || *version != "2.0") {
        return fail(reply_id, kInvalidRequest, "\"jsonrpc\" must be \"2.0\"");
    }
    const JsonValue* method = json_member(message, "method");
    if (method == nullptr) {
        // A response to a request of ours: the server sends none.
        if (id != nullptr && (message.contains("result") || message.contains("error"))) return;
        return fail(reply_id, kInvalidRequest, "\"method\" is missing");
    }
    if (!method->is_string()) return fail(reply_id, kInvalidRequest, "\"method\" must be a string");
    const JsonValue empty = JsonValue::object();
    const JsonValue* params = json_member(message, "params");
    if (params == nullptr) params = &empty;
    if (id == nullptr) return handle_notification(method->get<std::string>(), *params);
    if (!params->is_object()) return fail(reply_id, kInvalidParams, "\"params\" must be an object");
    handle_request(reply_id, method->get<std::string>(), *params);
}

void Session::handle_notification(const std::string& method, const JsonValue& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    const JsonValue* request = json_member(params, "requestId");
    if (request == nullptr) return;
    const json id = out_id(*request);
    // Under the output's lock: a result being written now is either out
    // already or never written.
    const std::lock_guard lock(output_.mutex());
    // A listening stream the client closes ends without a result.
    const auto listen = std::find(listens_.begin(), listens_.end(), id);
    if (listen != listens_.end()) {
        listens_.erase(listen);
        return;
    }
    CallState* call = unanswered_call(id);
    if (call == nullptr) return;
    call->cancelled = true;
    if (call->cancel) call->cancel->raise();
}

CallState* Session::unanswered_call(const json& id) {
    for (auto& [key, call] : calls_) {
        if (call->id == id && !call->answered && !call->cancelled) return call.get();
    }
    return nullptr;
}

json Session::implementation(std::string_view protocol) const {
    json info = {{"name", "zib"}};
    if (revision_at_least(protocol, mcp::kTitleSince)) info["title"] = "zib";
    info["version"] = version_;
    if (revision_at_least(protocol, mcp::kDescriptionSince)) {
        info["description"] =
            "Messages between the agent sessions of this machine: send, ring, read the inbox";
    }
    return info;
}

std::string Session::instructions() const {
    return "This session's perch is " + perch_.id +
           ". Use send to message another perch, list to see who is there, inbox to read your "
           "messages and ring to ask and wait for the answer. When a tool result says that "
           "messages are waiting, read them with the inbox tool before you go on. Subscribe to " +
           std::string(mcp::kInboxUri) + " to be told of new mail.";
}

json Session::finished(json result, const Revision& revision,
                       std::optional<std::int64_t> ttl_ms) const {
    if (!revision.stateless) return result;
    result["resultType"] = "complete";
    if (ttl_ms) {
        result["ttlMs"] = *ttl_ms;
        // Everything here is this session's own.
        result["cacheScope"] = "private";
    }
    if (!result.contains("_meta")) result["_meta"] = json::object();
    result["_meta"][kServerInfoKey] = implementation(revision.protocol);
    return result;
}

void Session::handle_request(const json& id, const std::string& method, const JsonValue& params) {
    const JsonValue* meta = json_member(params, "_meta");
    if (meta != nullptr && !meta->is_object()) {
        return fail(id, kInvalidParams, "\"_meta\" must be an object");
    }
    // Answered in every state and under every revision: how a client finds
    // out what the server speaks (on standard input also before, or
    // instead of, initialize).
    if (method == "server/discover") return discover(id);
    const JsonValue* asked = meta != nullptr ? json_member(*meta, kProtocolVersionKey) : nullptr;
    if (asked != nullptr) {
        if (!asked->is_string()) {
            return fail(id, kInvalidParams,
                        std::string("\"") + kProtocolVersionKey + "\" must be a string");
        }
        const std::string revision = asked->get<std::string>();
        if (!is_known_revision(revision) || !is_stateless(revision)) {
            json supported = json::array();
            for (const std::string_view known : mcp::kProtocolVersions) {
                if (is_stateless(known)) supported.push_back(known);
            }
            return fail(id, kUnsupportedProtocolVersion,
                        "unsupported protocol version: " + escape_for_terminal(revision),
                        {{"supported", std::move(supported)}, {"requested", revision}});
        }
        const JsonValue* capabilities = json_member(*meta, kClientCapabilitiesKey);
        if (capabilities == nullptr || !capabilities->is_object()) {
            return fail(id, kInvalidParams,
                        std::string("\"_meta\" must carry the client's capabilities in \"") +
                            kClientCapabilitiesKey + "\"");
        }
        return serve(id, Revision{revision, true}, method, params);
    }
    if (method == "initialize") return initialize(id, params);
    if (method == "ping") return reply(id, Revision{protocol_, false}, json::object());
    if (!initialized_) {
        return fail(id, kInvalidParams,
                    std::string("no protocol revision: name it in \"_meta\" (\"") +
                        kProtocolVersionKey + "\", with \"" + kClientCapabilitiesKey +
                        "\") or begin with initialize");
    }
    serve(id, Revision{protocol_, false}, method, params);
}

void Session::serve(const json& id, const Revision& revision, const std::string& method,
                    const JsonValue& params) {
    const auto not_found = [&] {
        fail(id, kMethodNotFound,
             "method not found in protocol revision " + revision.protocol + ": " + method);
    };
    if (method == "ping") return reply(id, revision, json::object());
    if (method == "initialize") {
        if (revision.stateless) return not_found();
        return fail(id, kInvalidRequest, "already initialized");
    }
    if (method == "tools/list") {
        return reply(id, revision, {{"tools", mcp::tool_definitions(revision.protocol)}},
                     kStableTtlMs);
    }
    if (method == "tools/call") return call_tool(id, revision, params);
    if (method == "resources/list") {
        return reply(id, revision, mcp::resource_definitions(), kStableTtlMs);
    }
    if (method == "resources/templates/list") {
        return reply(id, revision, {{"resourceTemplates", json::array()}}, kStableTtlMs);
    }
    if (method == "subscriptions/listen") {
        if (!revision.stateless) return not_found();
        return listen(id, params);
    }
    if (method == "resources/read" || method == "resources/subscribe" ||
        method == "resources/unsubscribe") {
        if (revision.stateless && method != "resources/read") return not_found();
        const JsonValue* uri = json_member(params, "uri");
        if (uri == nullptr || !uri->is_string()) {
            return fail(id, kInvalidParams, "\"uri\" must be a string");
        }
        if (*uri != mcp::kInboxUri) {
            return fail(id, revision.stateless ? kInvalidParams : kResourceNotFound,
                        "no such resource: " + escape_for_terminal(uri->get<std::string>()),
                        {{"uri", uri->get<std::string>()}});
        }
        if (method != "resources/read") {
            {
                const std::lock_guard lock(output_.mutex());
                subscribed_ = method == "resources/subscribe";
            }
            return reply(id, revision, json::object());
        }
        const mcp::ToolSession session = tool_session(revision);
        return start_call(id, false, [session, revision, this](CallState& state) {
            auto read = mcp::read_inbox_resource(session);
            const auto wanted = [&] { return state.take_answer(); };
            if (read.is_err()) {
                output_.send(error_response(state.id, kInternalError, read.error()), wanted);
            } else {
                // The inbox changes with every message: not to be kept.
                output_.send(response(state.id, finished(std::move(read).value(), revision, 0)),
                             wanted);
            }
        });
    }
    not_found();
}

void Session::call_tool(const json& id, const Revision& revision, const JsonValue& params) {
    auto args = mcp::read_tool_call(params);
    if (args.is_err()) {
        // From 2025-11-25 on, arguments a known tool refuses are the tool's
        // error, for the model to see and mend; an unknown tool stays a
        // protocol error.
        const JsonValue* name = json_member(params, "name");
        bool known = false;
        if (name != nullptr && name->is_string()) {
            for (const auto& tool : mcp::tool_definitions(revision.protocol)) {
                if (tool.value("name", "") == name->get<std::string>()) known = true;
            }
        }
        if (!known || !revision_at_least(revision.protocol, mcp::kDescriptionSince)) {
            return fail(id, kInvalidParams, args.error());
        }
        json result = {{"content", json::array({{{"type", "text"}, {"text", args.error()}}})},
                       {"isError", true}};
        return reply(id, revision, std::move(result));
    }
    const mcp::ToolSession session = tool_session(revision);
    const bool waits = mcp::tool_may_wait(args.value());
    start_call(id, waits,
               [session, revision, args = std::move(args).value(), this](CallState& state) {
                   const Wakeup* cancel = state.cancel ? &*state.cancel : nullptr;
                   mcp::run_tool(session, args, cancel, [&](const json& result) {
                       return output_.send(response(state.id, finished(result, revision)),
                                           [&] { return state.take_answer(); });
                   });
               });
}

void Session::initialize(const json& id, const JsonValue& params) {
    if (initialized_) return fail(id, kInvalidRequest, "already initialized");
    const JsonValue* asked = json_member(params, "protocolVersion");
    if (asked == nullptr || !asked->is_string()) {
        return fail(id, kInvalidParams, "\"protocolVersion\" must be a string");
    }
    // The revision asked for when the server speaks it with a handshake,
    // else the newest that has one.
    protocol_.clear();
    for (const std::string_view known : mcp::kProtocolVersions) {
        if (is_stateless(known)) continue;
        if (protocol_.empty() || *asked == known) protocol_ = std::string(known);
    }
    initialized_ = true;
    reply(id, Revision{protocol_, false},
          {{"protocolVersion", protocol_},
           {"capabilities", capabilities()},
           {"serverInfo", implementation(protocol_)},
           {"instructions", instructions()}});
    start_mail_watch();
}

void Session::discover(const json& id) {
    json versions = json::array();
    for (const std::string_view known : mcp::kProtocolVersions) versions.push_back(known);
    const Revision revision{std::string(mcp::kProtocolVersions[0]), true};
    reply(id, revision,
          {{"supportedVersions", std::move(versions)},
           {"capabilities", capabilities()},
           {"instructions", instructions()}},
          0);
}

void Session::listen(const json& id, const JsonValue& params) {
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
        for (const JsonValue& uri : *uris) inbox = inbox || uri == mcp::kInboxUri;
    }
    json agreed = json::object();
    if (inbox) agreed["resourceSubscriptions"] = json::array({mcp::kInboxUri});
    {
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
    start_mail_watch();
}

void Session::start_call(const json& id, bool waits, CallWork work) {
    bool in_use = false;
    {
        const std::lock_guard lock(output_.mutex());
        in_use = unanswered_call(id) != nullptr ||
                 std::find(listens_.begin(), listens_.end(), id) != listens_.end();
    }
    if (in_use) return fail(id, kInvalidRequest, "request id already in use");
    std::string key = std::to_string(next_call_++);
    auto state = std::make_shared<CallState>();
    state->id = id;
    state->waits = waits;
    calls_[key] = state;
    QuickCall call{key, state, std::move(work)};
    if (!waits) {
        ++quick_calls_;
        return workers_.add(std::move(call));
    }
    waiting_[key] = std::thread([call = std::move(call), queue = queue_,
                                 notice = notice_]() mutable { run_call(call, *queue, notice); });
}

void Session::call_done(const std::string& key) {
    const auto call = calls_.find(key);
    if (call == calls_.end()) return;
    if (const auto thread = waiting_.find(key); thread != waiting_.end()) {
        if (thread->second.joinable()) thread->second.join();
        waiting_.erase(thread);
    } else {
        --quick_calls_;
    }
    calls_.erase(call);
}

// New mail makes the spool's marker appear or change after its commit; a
// subscribed client is told that the inbox changed, once for each change of
// the spool's newest message (one append can touch the marker twice).
void Session::start_mail_watch() {
    if (!stop_watch_ || mail_watch_.joinable()) return;
    auto watch = DirWatch::open(perch_.dir, std::string(names::has_messages));
    if (!watch) {
        tell(notice_, "cannot watch " + path_display(perch_.dir) +
                          " for new mail; the inbox tool still finds it");
        return;
    }
    // What is there when the watch begins is not news.
    const auto there = spool_last_id(perch_);
    const std::int64_t first = there.is_ok() ? there.value() : 0;
    mail_watch_ = std::thread([this, first, watch = std::move(*watch)]() mutable {
        const json uri = {{"uri", mcp::kInboxUri}};
        std::int64_t told = first;
        Result<std::int64_t, Error> newest = first;
        while (!stop_watch_->raised()) {
            if (!watch.wait(std::chrono::hours(24), &*stop_watch_)) continue;
            // The newest id, not the marker: a reader may have taken the
            // message, and removed the marker, before this looks.
            newest = spool_last_id(perch_);
            if (newest.is_ok() && newest.value() <= told) continue;
            if (newest.is_ok()) told = newest.value();
            const std::lock_guard lock(output_.mutex());
            if (subscribed_) {
                output_.send_locked({{"jsonrpc", "2.0"},
                                     {"method", "notifications/resources/updated"},
                                     {"params", uri}});
            }
            for (const json& listen : listens_) {
                json params = uri;
                params["_meta"] = {{kSubscriptionIdKey, listen}};
                output_.send_locked({{"jsonrpc", "2.0"},
                                     {"method", "notifications/resources/updated"},
                                     {"params", std::move(params)}});
            }
        }
    });
}

void Session::end_waits(bool all) {
    const std::lock_guard lock(output_.mutex());
    for (auto& [key, call] : calls_) {
        if (!call->waits && !all) continue;
        if (call->answered) continue;
        call->cancelled = true;
        if (call->cancel) call->cancel->raise();
    }
    // A listening stream ends with its result: the server closes it.
    for (const json& listen : listens_) {
        json result = {{"resultType", "complete"},
                       {"_meta",
                        {{kSubscriptionIdKey, listen},
                         {kServerInfoKey, implementation(mcp::kProtocolVersions[0])}}}};
        output_.send_locked(response(listen, std::move(result)));
    }
    listens_.clear();
}

void Session::finish(bool cut_waits) {
    if (cut_waits) end_waits(true);
    workers_.close();
    for (auto& [key, thread] : waiting_) {
        if (thread.joinable()) thread.join();
    }
    waiting_.clear();
    calls_.clear();
    quick_calls_ = 0;
    if (stop_watch_) stop_watch_->raise();
    if (mail_watch_.joinable()) mail_watch_.join();
}

// The perch of this server: brought up here and served on a thread, or
// the one already up under this id.
struct HeldPerch {
    std::optional<RunningPerch> running;
    std::optional<Wakeup> stop;
    std::thread thread;
};

Result<Perch, Error> hold_perch(const McpOptions& options, HeldPerch& held,
                                const std::shared_ptr<EventQueue>& queue) {
    PerchOptions perch_options;
    perch_options.home = options.home;
    perch_options.id = options.id;
    perch_options.state = options.state;
    perch_options.mode = "mcp";
    perch_options.notice = options.notice;
    if (!is_usable_perch_id(options.id)) {
        return Error{"not a usable perch id: " + options.id};
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto pid = running_perch_pid(perch_options)) {
            // One server per perch: a second one would read mail the first
            // is told of, and serve on after the first took the perch down.
            Perch up = resolve_perch(options.home, options.id);
            const auto record = read_info_json(up.dir);
            if (record && record->mode == perch_options.mode) {
                return Error{"perch " + options.id + " is served already by another zib mcp (pid " +
                             *pid + "): end that one first, or serve another id"};
            }
            tell(options.notice,
                 "using perch " + options.id + ", which is up already (pid " + *pid + ")");
            return up;
        }
        auto started = start_perch(perch_options);
        if (started.is_ok()) {
            held.running.emplace(std::move(started).value());
            break;
        }
        // Another server may have brought it up meanwhile: look once more.
        if (attempt == 1 || !running_perch_pid(perch_options)) return std::move(started).error();
    }
    held.stop = Wakeup::create();
    if (!held.stop) return Error{"cannot make an event to stop the perch with"};
    held.thread = std::thread([&held, queue] {
        const StopReason reason = serve_perch(*held.running, &*held.stop);
        queue->push({Event::Kind::PerchStopped, {}, reason});
    });
    return held.running->perch;
}

// A session's perch is live while its session runs. Before this server
// takes down the perch it brought up, the record is given back the
// ordinary state, so that what is left (an offline perch that keeps its
// mail) is not shown live. Done while the perch is still up, its record
// naming this process and its ready marker there: until it is down, no
// other perch can come up under this id and write a record of its own.
// A perch a signal ended is down before this server hears of it; its
// record is left as it is.
void end_live_state(const HeldPerch& held, const Notice& notice) {
    if (!held.running) return;
    const Perch& perch = held.running->perch;
    auto record = read_info_json(perch.dir);
    if (!record || record->state != PerchState::Live) return;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    if (pid == nullptr || *pid != held.running->started.pid) return;
    if (!path_exists(perch.dir / names::ready)) return;
    record->state = PerchState::Listener;
    if (auto written =
            replace_file_below(perch.zibery, info_json_path(perch.dir), info_json_text(*record));
        !written) {
        tell(notice, "cannot record that perch " + perch.id +
                         " is no longer live: " + written.error().message);
    }
}

void release_perch(HeldPerch& held) {
    if (held.stop) held.stop->raise();
    if (held.thread.joinable()) held.thread.join();
    // The listener is closed on this thread, the one that opened it.
    held.running.reset();
}

}  // namespace

std::optional<Error> serve_mcp(const McpOptions& options, const McpStreams& streams) {
    auto queue = std::make_shared<EventQueue>();
    // Heard before anything else starts (every thread after it inherits
    // the blocked signals), and for as long as the server runs, whatever
    // becomes of its perch.
    auto stop_requests = StopRequests::open([queue] {
        queue->push({Event::Kind::StopRequested, {}, StopReason::Signal});
    });
    if (stop_requests.is_err()) return std::move(stop_requests).error();
    // Everything the perch's thread and the calls' threads refer to lives
    // below and is released in reverse order: the calls first, then the
    // perch.
    HeldPerch held;
    auto perch = hold_perch(options, held, queue);
    if (perch.is_err()) return std::move(perch).error();

    Output output(streams.write, queue);
    std::thread reader([read_some = streams.read_some, queue] { read_lines(read_some, queue); });
    bool input_ended = false;
    bool stopping = false;
    bool perch_stopped = false;
    std::optional<Error> error;
    {
        Session session(options.home, perch.value(), options.version, options.notice, queue,
                        output);
        // At the end of input the calls that wait end unanswered and the
        // others are answered (a client may close its side and read on); a
        // stop request or an output that failed ends them all.
        while (!stopping && !(input_ended && session.idle())) {
            Event event = queue->pop(/*lines=*/!session.full());
            switch (event.kind) {
                case Event::Kind::Line:
                    session.handle_line(event.text);
                    break;
                case Event::Kind::TooLong:
                    output.send(error_response(
                        nullptr, kInvalidRequest,
                        "message longer than " + std::to_string(kMcpMaxLineBytes) + " bytes"));
                    break;
                case Event::Kind::CallDone:
                    session.call_done(event.text);
                    break;
                case Event::Kind::End:
                    input_ended = true;
                    session.end_waits(/*all=*/false);
                    break;
                case Event::Kind::OutputFailed:
                    error = Error{"cannot write standard output"};
                    stopping = true;
                    break;
                case Event::Kind::StopRequested:
                    stopping = true;
                    break;
                case Event::Kind::PerchStopped:
                    perch_stopped = true;
                    if (event.reason == StopReason::Signal) {
                        stopping = true;
                    } else {
                        tell(options.notice, "perch " + options.id +
                                                 " stopped; serving on without it (its mail is "
                                                 "still read)");
                    }
                    break;
            }
        }
        session.finish(/*cut_waits=*/stopping);
    }
    if (!perch_stopped) end_live_state(held, options.notice);
    release_perch(held);
    // The reader is blocked on input that may never end when the server
    // ends for another reason; it holds only what it owns.
    if (input_ended) {
        reader.join();
    } else {
        reader.detach();
    }
    return error;
}

Result<std::string, Error> find_session_perch(const std::filesystem::path& zibery,
                                              std::uint32_t parent_pid) {
    const std::string fix = ": pass --id ID or set ZIB to the session's perch id";
    const auto parent_started = process_start_time(parent_pid);
    if (!parent_started) {
        return Error{"cannot tell when this server's parent process (pid " +
                     std::to_string(parent_pid) + ") started" + fix};
    }
    auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    if (!positions) {
        return Error{"cannot read the perches below " + path_display(zibery) + fix};
    }
    std::set<std::string> found;
    for (const PerchPosition& position : *positions) {
        if (!position.name) continue;
        const auto record = read_info_json(position.dir);
        if (!record || record->parent_pid != parent_pid) continue;
        // The identity rule: the watched process is this server's parent
        // only when it started when the record says (or the record names
        // it by its pid alone).
        if (record->parent_pid_started && *record->parent_pid_started != *parent_started) continue;
        if (!is_recorded_process_alive(parent_pid, record->parent_pid_started)) continue;
        found.insert(*position.name);
    }
    if (found.size() == 1) return *found.begin();
    if (found.empty()) {
        return Error{"no perch watches this server's parent process (pid " +
                     std::to_string(parent_pid) + ")" + fix};
    }
    std::string names;
    for (const std::string& id : found) {
        names += (names.empty() ? "" : ", ") + id;
    }
    return Error{"several perches watch this server's parent process (pid " +
                 std::to_string(parent_pid) + "): " + names + fix};
}

}  // namespace zib
