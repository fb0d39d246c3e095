#include "commands/mcp.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs_util.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "commands/mcp_tools.h"
#include "commands/perch.h"
#include "home/layout.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/perch_record.h"

namespace zib {
namespace {

using json = mcp::OutJson;

// A request's id as it is written back: a string or an integer, or null.
json out_id(const JsonValue& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return nullptr;
}

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Calls running at once; one more is refused until one ends.
constexpr std::size_t kMaxCalls = 16;

// What the main loop waits for, from the reader, the perch, the calls and
// the output.
struct Event {
    enum class Kind { Line, TooLong, End, PerchStopped, CallDone, OutputFailed };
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
    Event pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !events_.empty(); });
        Event event = std::move(events_.front());
        events_.pop_front();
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

json error_response(const json& id, int code, const std::string& message) {
    json error = {{"code", code}, {"message", message}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// One tools/call or resources/read running on a thread of its own.
struct CallState {
    json id;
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

struct Call {
    std::shared_ptr<CallState> state;
    std::thread thread;
};

class Session {
  public:
    Session(Perch perch, std::string version, std::shared_ptr<EventQueue> queue, Output& output)
        : perch_(std::move(perch)),
          version_(std::move(version)),
          queue_(std::move(queue)),
          output_(output) {}

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { finish(true); }

    void handle_line(const std::string& line);
    void call_done(const std::string& key);
    // The running call of a request id that has not been answered yet.
    CallState* unanswered_call(const json& id);
    bool idle() const { return calls_.empty(); }
    // Lets the running calls finish, first ending their waits when
    // `cut_waits`, and stops the mail watch.
    void finish(bool cut_waits);

  private:
    void handle_request(const json& id, const std::string& method, const JsonValue& params);
    void handle_notification(const std::string& method, const JsonValue& params);
    void initialize(const json& id, const JsonValue& params);
    void start_call(const json& id, std::function<void(CallState&)> work);
    void start_mail_watch();
    void reply(const json& id, json result) { output_.send(response(id, std::move(result))); }
    void fail(const json& id, int code, const std::string& message) {
        output_.send(error_response(id, code, message));
    }
    mcp::ToolSession tool_session() const { return {perch_.id, protocol_}; }

    Perch perch_;  // this server's, whoever holds it up
    std::string version_;
    std::shared_ptr<EventQueue> queue_;
    Output& output_;
    std::string protocol_;
    bool initialized_ = false;
    std::map<std::string, Call> calls_;  // by a serial number of their own
    std::uint64_t next_call_ = 0;
    std::atomic<bool> subscribed_{false};
    std::optional<Wakeup> stop_watch_ = Wakeup::create();
    std::thread mail_watch_;
};

void Session::handle_line(const std::string& line) {
    auto parsed = parse_json(line);
    if (parsed.is_err()) {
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
    // Under the output's lock: a result being written now is either out
    // already or never written.
    const std::lock_guard lock(output_.mutex());
    CallState* call = unanswered_call(out_id(*request));
    if (call == nullptr) return;
    call->cancelled = true;
    if (call->cancel) call->cancel->raise();
}

CallState* Session::unanswered_call(const json& id) {
    for (auto& [key, call] : calls_) {
        if (call.state->id == id && !call.state->answered && !call.state->cancelled) {
            return call.state.get();
        }
    }
    return nullptr;
}

void Session::handle_request(const json& id, const std::string& method, const JsonValue& params) {
    if (method == "ping") return reply(id, json::object());
    if (method == "initialize") return initialize(id, params);
    if (!initialized_) {
        return fail(id, kInvalidRequest,
                    "server not initialized: the first request must be initialize");
    }
    if (method == "tools/list") return reply(id, {{"tools", mcp::tool_definitions(protocol_)}});
    if (method == "tools/call") {
        auto args = mcp::read_tool_call(params);
        if (args.is_err()) return fail(id, kInvalidParams, args.error());
        const mcp::ToolSession session = tool_session();
        return start_call(id, [session, args = std::move(args).value(), this](CallState& state) {
            mcp::run_tool(session, args, state.cancel ? &*state.cancel : nullptr,
                          [&](const json& result) {
                              return output_.send(response(state.id, result),
                                                  [&] { return state.take_answer(); });
                          });
        });
    }
    if (method == "resources/list") return reply(id, mcp::resource_definitions());
    if (method == "resources/templates/list") {
        return reply(id, {{"resourceTemplates", json::array()}});
    }
    if (method == "resources/read" || method == "resources/subscribe" ||
        method == "resources/unsubscribe") {
        const JsonValue* uri = json_member(params, "uri");
        if (uri == nullptr || !uri->is_string()) {
            return fail(id, kInvalidParams, "\"uri\" must be a string");
        }
        if (*uri != mcp::kInboxUri) {
            return fail(id, kInvalidParams, "no such resource: " + uri->get<std::string>());
        }
        if (method == "resources/subscribe") {
            subscribed_ = true;
            return reply(id, json::object());
        }
        if (method == "resources/unsubscribe") {
            subscribed_ = false;
            return reply(id, json::object());
        }
        const mcp::ToolSession session = tool_session();
        return start_call(id, [session, this](CallState& state) {
            auto read = mcp::read_inbox_resource(session);
            const auto wanted = [&] { return state.take_answer(); };
            if (read.is_err()) {
                output_.send(error_response(state.id, kInternalError, read.error()), wanted);
            } else {
                output_.send(response(state.id, std::move(read).value()), wanted);
            }
        });
    }
    fail(id, kMethodNotFound, "method not found: " + method);
}

void Session::initialize(const json& id, const JsonValue& params) {
    if (initialized_) return fail(id, kInvalidRequest, "already initialized");
    const JsonValue* asked = json_member(params, "protocolVersion");
    if (asked == nullptr || !asked->is_string()) {
        return fail(id, kInvalidParams, "\"protocolVersion\" must be a string");
    }
    protocol_ = std::string(mcp::kProtocolVersions[0]);
    for (const std::string_view known : mcp::kProtocolVersions) {
        if (*asked == known) protocol_ = std::string(known);
    }
    initialized_ = true;
    json capabilities = {{"tools", {{"listChanged", false}}},
                         {"resources", {{"subscribe", true}, {"listChanged", false}}}};
    reply(id, {{"protocolVersion", protocol_},
               {"capabilities", std::move(capabilities)},
               {"serverInfo", {{"name", "zib"}, {"version", version_}}},
               {"instructions",
                "This session's perch is " + perch_.id +
                    ". Use send to message another perch, list to see who is there, inbox to "
                    "read your messages and ring to ask and wait for the answer. Subscribe to " +
                    std::string(mcp::kInboxUri) + " to be told of new mail."}});
    start_mail_watch();
}

void Session::start_call(const json& id, std::function<void(CallState&)> work) {
    bool in_use = false;
    {
        const std::lock_guard lock(output_.mutex());
        in_use = unanswered_call(id) != nullptr;
    }
    if (in_use) return fail(id, kInvalidRequest, "request id already in use");
    std::string key = std::to_string(next_call_++);
    if (calls_.size() >= kMaxCalls) {
        return fail(id, kInternalError,
                    "too many requests in progress (" + std::to_string(kMaxCalls) + ")");
    }
    auto state = std::make_shared<CallState>();
    state->id = id;
    Call& call = calls_[key];
    call.state = state;
    call.thread = std::thread([state, key, work = std::move(work), queue = queue_]() mutable {
        try {
            work(*state);
        } catch (const std::exception& e) {
            std::cerr << "zib mcp: a request failed: " << escape_for_terminal(e.what()) << "\n";
        }
        queue->push({Event::Kind::CallDone, std::move(key), {}});
    });
}

void Session::call_done(const std::string& key) {
    const auto call = calls_.find(key);
    if (call == calls_.end()) return;
    if (call->second.thread.joinable()) call->second.thread.join();
    calls_.erase(call);
}

// New mail makes the spool's marker appear or change after its commit; a
// subscribed client is told that the inbox changed, once for each change of
// the spool's newest message (one append can touch the marker twice).
void Session::start_mail_watch() {
    if (!stop_watch_) return;
    auto watch = DirWatch::open(perch_.dir, std::string(names::has_messages));
    if (!watch) {
        std::cerr << "zib mcp: cannot watch " << path_display(perch_.dir)
                  << " for new mail; the inbox tool still finds it\n";
        return;
    }
    // What is there when the watch begins is not news.
    const auto there = spool_last_id(perch_);
    const std::int64_t first = there.is_ok() ? there.value() : 0;
    mail_watch_ = std::thread([this, first, watch = std::move(*watch)]() mutable {
        const json updated = {{"jsonrpc", "2.0"},
                              {"method", "notifications/resources/updated"},
                              {"params", {{"uri", mcp::kInboxUri}}}};
        std::int64_t told = first;
        Result<std::int64_t, StoreError> newest = first;
        while (!stop_watch_->raised()) {
            if (!watch.wait(std::chrono::hours(24), &*stop_watch_)) continue;
            // The newest id, not the marker: a reader may have taken the
            // message, and removed the marker, before this looks.
            if (!subscribed_) continue;
            newest = spool_last_id(perch_);
            if (newest.is_ok() && newest.value() <= told) continue;
            if (newest.is_ok()) told = newest.value();
            output_.send(updated);
        }
    });
}

void Session::finish(bool cut_waits) {
    for (auto& [key, call] : calls_) {
        if (cut_waits && call.state->cancel) call.state->cancel->raise();
    }
    for (auto& [key, call] : calls_) {
        if (call.thread.joinable()) call.thread.join();
    }
    calls_.clear();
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

Result<Perch, CommandError> hold_perch(const McpOptions& options, HeldPerch& held,
                                       const std::shared_ptr<EventQueue>& queue) {
    PerchOptions perch_options;
    perch_options.id = options.id;
    perch_options.state = options.state;
    perch_options.mode = "mcp";
    if (!is_usable_perch_id(options.id)) {
        return CommandError{"not a usable perch id: " + escape_for_terminal(options.id)};
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto pid = running_perch_pid(perch_options)) {
            std::cerr << "zib mcp: using perch " << escape_for_terminal(options.id)
                      << ", which is up already (pid " << escape_for_terminal(*pid) << ")\n";
            return resolve_perch(options.id);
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
    if (!held.stop) return CommandError{"cannot make an event to stop the perch with"};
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
void end_live_state(const HeldPerch& held) {
    if (!held.running) return;
    const Perch& perch = held.running->perch;
    auto record = read_info_json(perch.dir);
    if (!record || record->state != PerchState::Live) return;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    if (pid == nullptr || *pid != held.running->started.pid) return;
    if (!path_exists(perch.dir / names::ready)) return;
    record->state = PerchState::Listener;
    if (!replace_file_below(perch.zibery, info_json_path(perch.dir), info_json_text(*record))) {
        std::cerr << "zib mcp: cannot record that perch " << escape_for_terminal(perch.id)
                  << " is no longer live\n";
    }
}

void release_perch(HeldPerch& held) {
    if (held.stop) held.stop->raise();
    if (held.thread.joinable()) held.thread.join();
    // The listener is closed on this thread, the one that opened it.
    held.running.reset();
}

}  // namespace

std::optional<CommandError> serve_mcp(const McpOptions& options, const McpStreams& streams) {
    auto queue = std::make_shared<EventQueue>();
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
    std::optional<CommandError> error;
    {
        Session session(perch.value(), options.version, queue, output);
        // At the end of input the calls still running are answered (a
        // client may close its side and read on); a signal or an output
        // that failed ends their waits.
        while (!stopping && !(input_ended && session.idle())) {
            Event event = queue->pop();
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
                    break;
                case Event::Kind::OutputFailed:
                    error = CommandError{"cannot write standard output"};
                    stopping = true;
                    break;
                case Event::Kind::PerchStopped:
                    perch_stopped = true;
                    if (event.reason == StopReason::Signal) {
                        stopping = true;
                    } else {
                        std::cerr << "zib mcp: perch " << escape_for_terminal(options.id)
                                  << " stopped; serving on without it (its mail is still read)\n";
                    }
                    break;
            }
        }
        session.finish(/*cut_waits=*/stopping);
    }
    if (!perch_stopped) end_live_state(held);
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

}  // namespace zib
