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
#include "base/memory.h"
#include "base/process.h"
#include "base/stop_signals.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "commands/mcp_tools.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"
#include "home/spool.h"
#include "perch/perch.h"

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
// What a server that cannot tell its session's perch asks for.
constexpr const char* kPerchIdFix = ": pass --id ID or set ZIB to the session's perch id";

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
// Every revision the server speaks, newest first: what server/discover
// lists, and what a request in another is told.
json supported_versions() {
    json versions = json::array();
    for (const std::string_view known : mcp::kProtocolVersions) versions.push_back(known);
    return versions;
}

bool is_known_revision(std::string_view revision) {
    for (const std::string_view known : mcp::kProtocolVersions) {
        if (revision == known) return true;
    }
    return false;
}

// Quick calls, and the looks of the calls that wait, run on this many
// threads at most, one after the other in each. A call that waits holds
// none of them while it waits: it is parked (see Waits) until its mail
// changes, its time runs out or it is cancelled.
constexpr std::size_t kWorkers = 4;
// While this many quick calls, or this many bytes of their requests, are
// queued or running, the server reads no further requests: a client that
// sends more is slowed down (its output fills), none of its calls is
// refused. Parked calls do not count: however many wait, the quick calls
// and the cancellations after them are read and served.
constexpr std::size_t kMaxQuickCalls = 64;
constexpr std::size_t kMaxQuickBytes = 4 * kMcpMaxLineBytes;
// At most this many calls wait at once; one more is answered with a tool
// error that says so. A parked call holds no more than its own small
// record, so this bounds the memory of a client that never stops waiting.
constexpr std::size_t kMaxWaitingCalls = 4096;
// A parked call that a change of its perch's mail cannot wake (the marker
// cannot be watched, or something else stands in its place) looks again
// this often.
constexpr std::chrono::milliseconds kLookAgainEvery{500};
// Once the quick calls are done after this many bytes of requests, the
// memory they held is given back to the system; blocks from this size on
// go back as soon as they are freed.
constexpr std::size_t kGiveBackAfterBytes = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kLargeBlockBytes = std::size_t{128} * 1024;

using Clock = std::chrono::steady_clock;

// What the main loop waits for, from the reader, the perch, the calls, the
// output and the stop requests. A call is parked once its first step is
// done and it waits; done once it is over, answered or not.
struct Event {
    enum class Kind {
        Line,
        TooLong,
        End,
        PerchStopped,
        CallParked,
        CallDone,
        OutputFailed,
        StopRequested
    };
    Kind kind = Kind::End;
    std::string text;  // the line; the call's key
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
    // lines stay queued, in their order). Nothing when `until` came first.
    std::optional<Event> pop(bool lines, std::optional<Clock::time_point> until) {
        std::unique_lock lock(mutex_);
        auto next = events_.end();
        const auto found = [&] {
            next = std::find_if(events_.begin(), events_.end(), [&](const Event& e) {
                return lines || e.kind != Event::Kind::Line;
            });
            return next != events_.end();
        };
        if (!until) {
            ready_.wait(lock, found);
        } else if (!ready_.wait_until(lock, *until, found)) {
            return std::nullopt;
        }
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

// One tools/call or resources/read: queued or running on the workers,
// parked, or looking again.
struct CallState {
    CallState(std::string call_key, json call_id, bool may_wait, std::size_t request_bytes)
        : key(std::move(call_key)), id(std::move(call_id)), waits(may_wait), bytes(request_bytes) {}

    const std::string key;  // the server's own serial number for it
    const json id;
    const bool waits;  // it may wait: the end of input ends it unanswered
    // The main loop's own: the size of its request, counted while its first
    // step is on the workers.
    const std::size_t bytes;
    bool on_workers = true;
    // Set under the output's mutex, read anywhere. Once answered, the id is
    // free for the client to use again (answered is guarded by the mutex).
    std::atomic<bool> cancelled{false};
    bool answered = false;

    // Whether its answer may still go out; if so, it counts as given.
    bool take_answer() {
        if (cancelled) return false;
        answered = true;
        return true;
    }
};

// Runs `work`; what it throws is told, not raised.
void guarded(const Notice& notice, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        tell(notice, std::string("a request failed: ") + e.what());
    }
}

// The threads that run the quick calls and the looks, in the order they
// came.
class Workers {
  public:
    explicit Workers(Notice notice) : notice_(std::move(notice)) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { close(); }

    void add(std::function<void()> job) {
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (threads_.size() < kWorkers && idle_ == 0) {
                threads_.emplace_back([this] { work(); });
            }
        }
        ready_.notify_one();
    }
    // Lets the queued jobs run (each skips what was cancelled), then ends
    // the threads.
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
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // What the job holds (a request's text) goes with it.
            guarded(notice_, job);
        }
    }

    Notice notice_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

// The calls that wait for mail, parked: none holds a thread while it
// waits. A change of the watched perch's mail sends every one to the
// workers for another look, its deadline for a last one, and a cancel
// drops it at once. A call looks once at a time; a change that comes while
// it looks gives it one more look after.
class Waits {
  public:
    Waits(Workers& workers, std::shared_ptr<EventQueue> queue, Notice notice)
        : workers_(workers), queue_(std::move(queue)), notice_(std::move(notice)) {}
    Waits(const Waits&) = delete;
    Waits& operator=(const Waits&) = delete;

    // The perch directory whose mail a watch tells of (its marker); the
    // calls that wait for another one's are looked at again and again.
    void watching(std::filesystem::path dir) {
        const std::lock_guard lock(mutex_);
        watched_ = std::move(dir);
    }

    // Parks a call after its first step; it looks at once.
    void park(const std::shared_ptr<CallState>& call, mcp::ToolWait wait) {
        const std::lock_guard lock(mutex_);
        queue_->push({Event::Kind::CallParked, call->key, {}});
        if (closed_ || call->cancelled) {
            queue_->push({Event::Kind::CallDone, call->key, {}});
            return;
        }
        auto parked = std::make_shared<Parked>(Parked{call, std::move(wait)});
        parked_[call->key] = parked;
        look(parked);
    }

    // The watched perch's mail changed: every parked call looks again.
    void wake_all() {
        const std::lock_guard lock(mutex_);
        for (auto& [key, parked] : parked_) look(parked);
    }

    // The calls whose time ran out look for the last time, and those that
    // no watch wakes look again when their turn came.
    void expire(Clock::time_point now) {
        const std::lock_guard lock(mutex_);
        const bool poll = polling() && now >= next_poll_;
        if (poll) next_poll_ = now + kLookAgainEvery;
        for (auto& [key, parked] : parked_) {
            if (!parked->last && parked->wait.deadline <= now) {
                parked->last = true;
                look(parked);
            } else if (poll && !parked->last) {
                look(parked);
            }
        }
    }

    // When expire() has work next; nothing while no call is parked.
    std::optional<Clock::time_point> next_turn() {
        const std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> next;
        for (const auto& [key, parked] : parked_) {
            if (parked->last) continue;
            if (!next || parked->wait.deadline < *next) next = parked->wait.deadline;
        }
        if (next && polling()) next = std::min(*next, next_poll_);
        return next;
    }

    // A cancelled call looks no more; it is done now, or once the look
    // under way has ended.
    void drop(const std::string& key) {
        const std::lock_guard lock(mutex_);
        const auto found = parked_.find(key);
        if (found == parked_.end()) return;
        if (found->second->looking) {
            found->second->dropped = true;
            return;
        }
        parked_.erase(found);
        queue_->push({Event::Kind::CallDone, key, {}});
    }

    // Drops every call, and parks none from here on.
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, parked] : parked_) parked->dropped = true;
        parked_.clear();
    }

  private:
    struct Parked {
        std::shared_ptr<CallState> call;
        mcp::ToolWait wait;
        bool looking = false;  // a look is queued or running
        bool again = false;    // and another comes after it
        bool last = false;     // the deadline has passed
        bool dropped = false;
    };

    // Whether some parked call is not woken by the watch (the caller holds
    // the lock).
    bool polling() const {
        if (!watched_) return true;
        if (!is_regular_or_absent(*watched_ / names::has_messages)) return true;
        return std::any_of(parked_.begin(), parked_.end(),
                           [&](const auto& entry) { return entry.second->wait.dir != *watched_; });
    }

    // Sends the call to the workers for a look, or for one more after the
    // one under way (the caller holds the lock).
    void look(const std::shared_ptr<Parked>& parked) {
        if (parked->looking) {
            parked->again = true;
            return;
        }
        parked->looking = true;
        const bool last = parked->last;
        workers_.add([this, parked, last] {
            bool over = true;
            if (!parked->call->cancelled) {
                guarded(notice_, [&] { over = parked->wait.look(last) || last; });
            }
            looked(parked, over);
        });
    }

    void looked(const std::shared_ptr<Parked>& parked, bool over) {
        const std::lock_guard lock(mutex_);
        const std::string& key = parked->call->key;
        if (over || parked->dropped || parked->call->cancelled) {
            const auto found = parked_.find(key);
            if (found != parked_.end() && found->second == parked) parked_.erase(found);
            queue_->push({Event::Kind::CallDone, key, {}});
            return;
        }
        parked->looking = false;
        if (std::exchange(parked->again, false)) look(parked);
    }

    Workers& workers_;
    std::shared_ptr<EventQueue> queue_;
    Notice notice_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Parked>> parked_;
    std::optional<std::filesystem::path> watched_;
    Clock::time_point next_poll_{};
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
    // With a perch, its tools are served; without one, `unusable` says why
    // not, and every tool call is an error that says so.
    Session(Home home, std::optional<Perch> perch, std::string unusable, std::string version,
            Notice notice, std::shared_ptr<EventQueue> queue, Output& output)
        : home_(std::move(home)),
          perch_(std::move(perch)),
          unusable_(std::move(unusable)),
          version_(std::move(version)),
          notice_(std::move(notice)),
          queue_(std::move(queue)),
          output_(output),
          workers_(notice_),
          waits_(workers_, queue_, notice_) {
        start_mail_watch();
    }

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
    // A call's first step is done and it waits, parked; or it is over.
    void call_parked(const std::string& key);
    void call_done(const std::string& key);
    // When the parked calls want a turn (a deadline, a look again), and
    // their turn.
    std::optional<Clock::time_point> next_turn() { return waits_.next_turn(); }
    void take_turn() { waits_.expire(Clock::now()); }
    // The call of a request id that has not been answered yet.
    CallState* unanswered_call(const json& id);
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
    void handle_request(const json& id, const std::string& method, const JsonValue& params);
    void handle_notification(const std::string& method, const JsonValue& params);
    void serve(const json& id, const Revision& revision, const std::string& method,
               const JsonValue& params);
    void initialize(const json& id, const JsonValue& params);
    void discover(const json& id);
    void listen(const json& id, const JsonValue& params);
    void call_tool(const json& id, const Revision& revision, const JsonValue& params);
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
    mcp::ToolSession tool_session(const Revision& revision) const {
        return {home_, perch_ ? perch_->id : std::string(), revision.protocol, handing_out_};
    }

    Home home_;
    std::optional<Perch> perch_;  // this server's, whoever holds it up
    std::string unusable_;        // why there is none
    // The messages the calls are handing out right now (mcp::ToolSession).
    std::shared_ptr<std::atomic<std::int64_t>> handing_out_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::string version_;
    Notice notice_;
    std::shared_ptr<EventQueue> queue_;
    Output& output_;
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

void Session::handle_line(const std::string& line) {
    bytes_since_give_back_ += line.size();
    line_bytes_ = line.size();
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
    std::string key;
    {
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
        key = call->key;
    }
    waits_.drop(key);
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

std::string Session::unusable_text() const {
    return "zib cannot serve this session: " + unusable_;
}

std::string Session::instructions() const {
    if (!perch_) return unusable_text();
    return "This session's perch is " + perch_->id +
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
        if (!is_known_revision(revision)) {
            return fail(id, kUnsupportedProtocolVersion,
                        "unsupported protocol version: " + escape_for_terminal(revision),
                        {{"supported", supported_versions()}, {"requested", revision}});
        }
        if (is_stateless(revision)) {
            const JsonValue* capabilities = json_member(*meta, kClientCapabilitiesKey);
            if (capabilities == nullptr || !capabilities->is_object()) {
                return fail(id, kInvalidParams,
                            std::string("\"_meta\" must carry the client's capabilities in \"") +
                                kClientCapabilitiesKey + "\"");
            }
            return serve(id, Revision{revision, true}, method, params);
        }
        // A revision with a handshake: the request belongs to the session
        // that initialize begins, whatever its "_meta" names.
        if (!initialized_ && method != "initialize" && method != "ping") {
            return fail(id, kInvalidParams,
                        "protocol revision " + revision + " begins with initialize");
        }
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
        if (!perch_) return fail(id, kInternalError, unusable_text());
        const mcp::ToolSession session = tool_session(revision);
        return start_call(
            id, false, [session, revision, this](const std::shared_ptr<CallState>& call) {
                auto read = mcp::read_inbox_resource(session);
                const auto wanted = [&] { return call->take_answer(); };
                if (read.is_err()) {
                    output_.send(error_response(call->id, kInternalError, read.error()), wanted);
                } else {
                    // The inbox changes with every message: not to be kept.
                    output_.send(response(call->id, finished(std::move(read).value(), revision, 0)),
                                 wanted);
                }
                return false;
            });
    }
    not_found();
}

void Session::call_tool(const json& id, const Revision& revision, const JsonValue& params) {
    if (!perch_) {
        json result = {{"content", json::array({{{"type", "text"}, {"text", unusable_text()}}})},
                       {"isError", true}};
        return reply(id, revision, std::move(result));
    }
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
    if (waits && waiting_calls_ >= kMaxWaitingCalls) {
        const std::string why = std::to_string(kMaxWaitingCalls) +
                                " calls wait already: let one end, or cancel one, first";
        json result = {{"content", json::array({{{"type", "text"}, {"text", why}}})},
                       {"isError", true}};
        return reply(id, revision, std::move(result));
    }
    start_call(id, waits,
               [session, revision, args = std::move(args).value(),
                this](const std::shared_ptr<CallState>& call) {
                   // The answer may come from a look long after this step:
                   // it holds the call, not the request.
                   const mcp::ToolResponder respond = [this, call, revision](const json& result) {
                       return output_.send(response(call->id, finished(result, revision)),
                                           [&] { return call->take_answer(); });
                   };
                   auto wait = mcp::start_tool(session, args, respond);
                   if (wait) waits_.park(call, std::move(*wait));
                   return wait.has_value();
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
}

void Session::discover(const json& id) {
    const Revision revision{std::string(mcp::kProtocolVersions[0]), true};
    reply(id, revision,
          {{"supportedVersions", supported_versions()},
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
}

void Session::start_call(const json& id, bool waits, CallWork work) {
    bool in_use = false;
    {
        const std::lock_guard lock(output_.mutex());
        in_use = unanswered_call(id) != nullptr ||
                 std::find(listens_.begin(), listens_.end(), id) != listens_.end();
    }
    if (in_use) return fail(id, kInvalidRequest, "request id already in use");
    auto call = std::make_shared<CallState>(std::to_string(next_call_++), id, waits, line_bytes_);
    calls_[call->key] = call;
    ++quick_calls_;
    quick_bytes_ += call->bytes;
    if (waits) ++waiting_calls_;
    workers_.add([call, work = std::move(work), queue = queue_, notice = notice_] {
        bool parked = false;
        if (!call->cancelled) guarded(notice, [&] { parked = work(call); });
        if (!parked) queue->push({Event::Kind::CallDone, call->key, {}});
    });
}

void Session::call_parked(const std::string& key) {
    const auto call = calls_.find(key);
    if (call == calls_.end() || !call->second->on_workers) return;
    call->second->on_workers = false;
    --quick_calls_;
    quick_bytes_ -= call->second->bytes;
    give_back_memory();
}

void Session::call_done(const std::string& key) {
    call_parked(key);
    const auto call = calls_.find(key);
    if (call == calls_.end()) return;
    if (call->second->waits) --waiting_calls_;
    calls_.erase(call);
    give_back_memory();
}

void Session::give_back_memory() {
    if (quick_calls_ > 0 || bytes_since_give_back_ < kGiveBackAfterBytes) return;
    bytes_since_give_back_ = 0;
    release_free_memory();
}

// New mail makes the spool's marker appear or change after its commit: the
// parked calls look again, and a subscribed client is told that the inbox
// changed, once for each change of the spool's newest message (one append
// can touch the marker twice). The watch is open from the start, so that
// no change after a parked call's first look is missed.
void Session::start_mail_watch() {
    if (!perch_ || !stop_watch_) return;
    auto watch = DirWatch::open(perch_->dir, std::string(names::has_messages));
    if (!watch) {
        tell(notice_, "cannot watch " + path_display(perch_->dir) +
                          " for new mail; the inbox tool still finds it");
        return;
    }
    waits_.watching(perch_->dir);
    // What is there when the watch begins is not news.
    const auto there = spool_last_id(*perch_);
    const std::int64_t first = there.is_ok() ? there.value() : 0;
    mail_watch_ = std::thread([this, first, watch = std::move(*watch)]() mutable {
        const json uri = {{"uri", mcp::kInboxUri}};
        std::int64_t told = first;
        Result<std::int64_t, Error> newest = first;
        while (!stop_watch_->raised()) {
            if (!watch.wait(std::chrono::hours(24), &*stop_watch_)) continue;
            // Every change: a ring whose reply another reader took (the
            // marker removed after that take) ends on its look too.
            waits_.wake_all();
            // The newest id, not the marker: a reader may have taken the
            // message, and removed the marker, before this looks.
            newest = spool_last_id(*perch_);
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
    std::vector<std::string> ended;
    {
        const std::lock_guard lock(output_.mutex());
        for (auto& [key, call] : calls_) {
            if (!call->waits && !all) continue;
            if (call->answered) continue;
            call->cancelled = true;
            ended.push_back(key);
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
    for (const std::string& key : ended) waits_.drop(key);
}

void Session::finish(bool cut_waits) {
    if (cut_waits) end_waits(true);
    // The watch first: it wakes the parked calls, which go next; the
    // workers let what is queued end.
    if (stop_watch_) stop_watch_->raise();
    if (mail_watch_.joinable()) mail_watch_.join();
    waits_.close();
    workers_.close();
    calls_.clear();
    quick_calls_ = 0;
    quick_bytes_ = 0;
    waiting_calls_ = 0;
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
        return Error{"not a usable perch id: " + escape_for_terminal(options.id) + kPerchIdFix,
                     ErrorCode::Usage};
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto pid = running_perch_pid(perch_options)) {
            // One server per perch: a second one would read mail the first
            // is told of, and serve on after the first took the perch down.
            Perch up = resolve_perch(options.home, options.id);
            const auto record = read_info_json(up.dir);
            if (record && record->mode == perch_options.mode) {
                return Error{"perch " + options.id + " is served already by another zib mcp (pid " +
                                 *pid + "): end that one first, or serve another id",
                             ErrorCode::Refused};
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
    if (!held.stop) return Error{"cannot make an event to stop the perch with", ErrorCode::Io};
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

McpEnd serve_mcp(const McpOptions& options, const McpStreams& streams) {
    McpEnd end;
    // A server lives as long as its session: the texts of its calls (up to
    // a message's cap each, and a request line's) go back to the system
    // when the calls end, rather than staying with the allocator.
    return_large_blocks_when_freed(kLargeBlockBytes);
    auto queue = std::make_shared<EventQueue>();
    // Heard before anything else starts (every thread after it inherits
    // the blocked signals), and for as long as the server runs, whatever
    // becomes of its perch.
    auto stop_requests = StopRequests::open([queue] {
        queue->push({Event::Kind::StopRequested, {}, StopReason::Signal});
    });
    if (stop_requests.is_err()) {
        end.error = std::move(stop_requests).error();
        return end;
    }
    // Everything the perch's thread and the calls' threads refer to lives
    // below and is released in reverse order: the calls first, then the
    // perch. A server that cannot have its perch still serves: its client
    // (an assistant, which shows its user little of standard error) learns
    // why from each tool call.
    HeldPerch held;
    std::optional<Perch> perch;
    end.unserved = options.unusable;
    if (!end.unserved) {
        try {
            auto holding = hold_perch(options, held, queue);
            if (holding.is_ok()) {
                perch = std::move(holding).value();
            } else {
                end.unserved = std::move(holding).error();
            }
        } catch (const HomeError& e) {
            end.unserved = Error{e.what(), ErrorCode::Home};
        }
    }
    if (end.unserved) tell(options.notice, end.unserved->message);

    Output output(streams.write, queue);
    std::thread reader([read_some = streams.read_some, queue] { read_lines(read_some, queue); });
    bool input_ended = false;
    bool stopping = false;
    bool perch_stopped = false;
    {
        Session session(options.home, perch, end.unserved ? end.unserved->message : std::string(),
                        options.version, options.notice, queue, output);
        // At the end of input the calls that wait end unanswered and the
        // others are answered (a client may close its side and read on); a
        // stop request or an output that failed ends them all.
        while (!stopping && !(input_ended && session.idle())) {
            std::optional<Event> event = queue->pop(/*lines=*/!session.full(), session.next_turn());
            if (!event) {
                session.take_turn();
                continue;
            }
            switch (event->kind) {
                case Event::Kind::Line:
                    session.handle_line(event->text);
                    break;
                case Event::Kind::TooLong:
                    output.send(error_response(
                        nullptr, kInvalidRequest,
                        "message longer than " + std::to_string(kMcpMaxLineBytes) + " bytes"));
                    break;
                case Event::Kind::CallParked:
                    session.call_parked(event->text);
                    break;
                case Event::Kind::CallDone:
                    session.call_done(event->text);
                    break;
                case Event::Kind::End:
                    input_ended = true;
                    session.end_waits(/*all=*/false);
                    break;
                case Event::Kind::OutputFailed:
                    end.error = Error{"cannot write standard output", ErrorCode::Io};
                    stopping = true;
                    break;
                case Event::Kind::StopRequested:
                    stopping = true;
                    break;
                case Event::Kind::PerchStopped:
                    perch_stopped = true;
                    if (event->reason == StopReason::Signal) {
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
    return end;
}

Result<std::string, Error> find_session_perch(const std::filesystem::path& zibery,
                                              std::uint32_t parent_pid) {
    const std::string fix = kPerchIdFix;
    const auto parent_started = process_start_time(parent_pid);
    if (!parent_started) {
        return Error{"cannot tell when this server's parent process (pid " +
                         std::to_string(parent_pid) + ") started" + fix,
                     ErrorCode::Usage};
    }
    auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    if (!positions) {
        return Error{"cannot read the perches below " + path_display(zibery) + fix,
                     ErrorCode::Usage};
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
                         std::to_string(parent_pid) + ")" + fix,
                     ErrorCode::Usage};
    }
    std::string names;
    for (const std::string& id : found) {
        names += (names.empty() ? "" : ", ") + id;
    }
    return Error{"several perches watch this server's parent process (pid " +
                     std::to_string(parent_pid) + "): " + names + fix,
                 ErrorCode::Usage};
}

}  // namespace zib
