#include "mcp/session.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/memory.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/mailbox.h"

namespace zib::mcp {
namespace {

// Once the quick calls are done after this many bytes of requests, the
// memory they held is given back to the system.
constexpr std::size_t kGiveBackAfterBytes = std::size_t{8} * 1024 * 1024;

}  // namespace

Session::Session(Home home, std::optional<Perch> perch, std::string unusable, std::string version,
                 Notice notice, std::shared_ptr<EventQueue> queue, LineOutput& output)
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

Session::~Session() {
    try {
        finish(true);
    } catch (...) {
    }
}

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

void Session::handle_request(const json& id, const std::string& method, const JsonValue& params) {
    const JsonValue* meta = json_member(params, "_meta");
    if (meta != nullptr && !meta->is_object()) {
        return fail(id, kInvalidParams, "\"_meta\" must be an object");
    }
    const Method* row = find_method(method);
    // A method of every state and every revision (how a client finds out
    // what the server speaks, on standard input also before, or instead
    // of, initialize) is answered as the newest revision.
    if (row != nullptr && row->when == Method::When::Always) {
        return (this->*row->handler)(id, Revision{std::string(kProtocolVersions[0]), true}, params);
    }
    const bool before_initialize = row != nullptr && row->when == Method::When::BeforeInitialize;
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
            return serve(id, Revision{revision, true}, row, method, params);
        }
        // A revision with a handshake: the request belongs to the session
        // that initialize begins, whatever its "_meta" names.
        if (!initialized_ && !before_initialize) {
            return fail(id, kInvalidParams,
                        "protocol revision " + revision + " begins with initialize");
        }
    }
    if (!initialized_ && !before_initialize) {
        return fail(id, kInvalidParams,
                    std::string("no protocol revision: name it in \"_meta\" (\"") +
                        kProtocolVersionKey + "\", with \"" + kClientCapabilitiesKey +
                        "\") or begin with initialize");
    }
    serve(id, Revision{protocol_, false}, row, method, params);
}

void Session::serve(const json& id, const Revision& revision, const Method* method,
                    const std::string& name, const JsonValue& params) {
    if (method == nullptr || !method->belongs_to(revision.protocol)) {
        return fail(id, kMethodNotFound,
                    "method not found in protocol revision " + revision.protocol + ": " + name);
    }
    (this->*method->handler)(id, revision, params);
}

json Session::implementation(std::string_view protocol) const {
    json info = {{"name", "zib"}};
    if (revision_at_least(protocol, kTitleSince)) info["title"] = "zib";
    info["version"] = version_;
    if (revision_at_least(protocol, kDescriptionSince)) {
        info["description"] =
            "Messages between the agent sessions of this machine: send, ring, read the inbox";
    }
    return info;
}

std::string Session::unusable_text() const {
    return "zib cannot serve this session: " + unusable_;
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
        const json uri = {{"uri", kInboxUri}};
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
                             {kServerInfoKey, implementation(kProtocolVersions[0])}}}};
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

}  // namespace zib::mcp
