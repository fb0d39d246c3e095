#pragma once
// The outcome records of the commands and their compact JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time_text.h"

namespace zib {

// A JSON value as the toolkit writes it: members stay in the order they are
// given, so a record's JSON keeps its fields' order.
using OutJson = nlohmann::ordered_json;

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };

struct SendOutcome {
    std::string target;
    SendStatus status = SendStatus::NoPerch;
    bool queued = false;
    // The id of the message, only when one was sent or queued; a record
    // without it is written as before, without the member.
    std::optional<std::string> message = std::nullopt;
    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };

struct RingOutcome {
    std::string target;
    RingStatus status = RingStatus::NoPerch;
    std::optional<std::string> reply;
    // As SendOutcome::message.
    std::optional<std::string> message = std::nullopt;
    friend bool operator==(const RingOutcome&, const RingOutcome&) = default;
};

struct WhoamiOutcome {
    std::string zib_id;
    bool is_live = false;
    // Whether the perch is up, and the state its record holds ("unknown"
    // without a valid record); whoami always gives both, a record without
    // them is written as before.
    std::optional<bool> online = std::nullopt;
    std::optional<std::string> state = std::nullopt;
    friend bool operator==(const WhoamiOutcome&, const WhoamiOutcome&) = default;
};

struct PerchInfo {
    std::string id;
    std::uint64_t pending = 0;
    std::string state;
    bool online = false;
    bool is_live = false;
    friend bool operator==(const PerchInfo&, const PerchInfo&) = default;
};

struct ListOutcome {
    std::vector<PerchInfo> online;
    std::vector<PerchInfo> offline;
    friend bool operator==(const ListOutcome&, const ListOutcome&) = default;
};

enum class StopMode { Single, All };

struct StopOutcome {
    std::vector<std::string> stopped;
    StopMode mode = StopMode::Single;
    // None of these is part of the JSON text; the command line prints the
    // notices on standard error. The ids whose process was still there when the
    // stop gave up waiting: they are not in `stopped`, and nothing of theirs
    // was cleaned.
    std::vector<std::string> still_running = {};
    // What a person should know about the stop: what was kept and why,
    // what did not end.
    std::vector<std::string> notices = {};
    // The perch asked for was down already, with nothing to clean: nothing
    // was stopped (not in `stopped`).
    std::vector<std::string> already_down = {};
    friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

struct DoctorCheck {
    std::string name;
    std::string status;
    std::string detail;
    friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorOutcome {
    std::vector<DoctorCheck> checks;
    std::uint32_t pass_count = 0;
    std::uint32_t warn_count = 0;
    std::uint32_t fail_count = 0;
    friend bool operator==(const DoctorOutcome&, const DoctorOutcome&) = default;
};

// What `zib perch` reports once its perch is up.
struct PerchStarted {
    std::string zib_id;
    std::uint32_t pid = 0;
    std::string address;  // "127.0.0.1:<port>"
    std::string dir;
    friend bool operator==(const PerchStarted&, const PerchStarted&) = default;
};

// One message as `zib inbox` hands it out.
struct InboxMessage {
    std::int64_t id = 0;
    std::string from;  // the sender's perch id; empty when the message named none
    std::string text;
    std::int64_t created_at = 0;  // whole seconds since 1970-01-01 UTC
    // The message's id (null for a message stored without one), and the id
    // of the message it answers (null when it answers none).
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> reply_to = std::nullopt;
    friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};

struct InboxOutcome {
    std::string zib_id;
    std::vector<InboxMessage> messages;  // in arrival order
    friend bool operator==(const InboxOutcome&, const InboxOutcome&) = default;
};

// The same messages as a session's tools show them: each by its message id
// alone. The spool's row number (InboxMessage::id) is the command line's,
// kept there for scripts; a model would take it for an id.
struct SessionInboxMessage {
    InboxMessage message;
    friend bool operator==(const SessionInboxMessage&, const SessionInboxMessage&) = default;
};

struct SessionInboxOutcome {
    std::string zib_id;
    std::vector<SessionInboxMessage> messages;
    friend bool operator==(const SessionInboxOutcome&, const SessionInboxOutcome&) = default;
};

SessionInboxOutcome session_view(const InboxOutcome& outcome);

// One target of a send to several perches: its outcome, or, when nothing
// could be sent to it (its spool could not be written), why.
struct SendAttempt {
    std::string target;
    std::optional<SendOutcome> outcome = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    friend bool operator==(const SendAttempt&, const SendAttempt&) = default;
};

// Several targets of one send, each with its own outcome, in the order
// they were named.
struct SendManyOutcome {
    std::vector<SendAttempt> outcomes;
    friend bool operator==(const SendManyOutcome&, const SendManyOutcome&) = default;
};

// Where one message is, as `zib receipt` finds it in the stores.
enum class ReceiptState { Waiting, HandedOut, Answered, Unknown };

struct Receipt {
    std::string message;  // the id asked about, as given
    ReceiptState state = ReceiptState::Unknown;
    std::optional<std::string> target = std::nullopt;          // whose spool holds it
    std::optional<std::string> from = std::nullopt;            // its sender
    std::optional<std::int64_t> handed_out_at = std::nullopt;  // seconds, when known
    std::optional<std::string> answered_by = std::nullopt;     // the reply's id
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct ReceiptOutcome {
    std::vector<Receipt> receipts;
    friend bool operator==(const ReceiptOutcome&, const ReceiptOutcome&) = default;
};

// What `zib doing` set: the perch and its status line (null once cleared).
struct DoingOutcome {
    std::string zib_id;
    std::optional<std::string> status;
    friend bool operator==(const DoingOutcome&, const DoingOutcome&) = default;
};

// One perch as `zib who` shows it.
struct WhoPerch {
    std::string id;
    std::string state;
    bool is_live = false;
    bool online = false;
    std::uint64_t pending = 0;
    std::optional<std::string> cwd = std::nullopt;
    std::optional<std::string> branch = std::nullopt;          // the git branch of cwd
    std::optional<std::string> session = std::nullopt;         // the session it serves
    std::optional<std::string> started = std::nullopt;         // as its record says
    std::optional<std::int64_t> last_activity = std::nullopt;  // seconds since 1970
    std::optional<std::string> status = std::nullopt;          // its `zib doing` line
    friend bool operator==(const WhoPerch&, const WhoPerch&) = default;
};

struct WhoOutcome {
    std::vector<WhoPerch> perches;
    friend bool operator==(const WhoOutcome&, const WhoOutcome&) = default;
};

// One message as `zib log` shows it: pending, handed out, or (on a line
// of its own that a follower shows when a reply to it comes) answered.
enum class LogState { Pending, HandedOut, Answered };

struct LogEntry {
    std::int64_t at = 0;  // when it was stored, milliseconds since 1970
    std::string from;
    std::string to;
    std::optional<std::string> message = std::nullopt;
    std::optional<std::string> reply_to = std::nullopt;
    LogState state = LogState::Pending;
    std::string text;
    // On a line that tells of a change (the message was handed out, or
    // answered): when that happened, milliseconds since 1970.
    std::optional<std::int64_t> changed_at = std::nullopt;
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct LogOutcome {
    std::vector<LogEntry> messages;  // oldest first
    friend bool operator==(const LogOutcome&, const LogOutcome&) = default;
};

// A nullable member from a text that is empty when there is none.
inline std::optional<std::string> unless_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A time in seconds, when there is one, as an RFC 3339 text.
inline std::optional<std::string> maybe_time_text_of_seconds(
    const std::optional<std::int64_t>& seconds) {
    if (!seconds) return std::nullopt;
    return utc_time_text_of_seconds(*seconds);
}

// Wire names of the enumerations ("no_perch", "sent_and_replied", "single").
const char* wire_name(SendStatus status);
const char* wire_name(RingStatus status);
const char* wire_name(StopMode mode);
const char* wire_name(ReceiptState state);
const char* wire_name(LogState state);

inline constexpr const char* kSendStatusNames[] = {"sent", "queued", "no_perch", "empty_message"};
inline constexpr const char* kRingStatusNames[] = {"sent_and_replied", "queued", "no_perch",
                                                   "empty_message"};
inline constexpr const char* kStopModeNames[] = {"single", "all"};
inline constexpr const char* kDoctorStatusNames[] = {"pass", "warn", "fail"};
inline constexpr const char* kReceiptStateNames[] = {"waiting", "handed_out", "answered",
                                                     "unknown"};
inline constexpr const char* kLogStateNames[] = {"pending", "handed_out", "answered"};

// The members of each record, in the order its JSON text writes them. One
// description serves the JSON text, the JSON value of a tool result and a
// tool's output schema: a visitor gets
//   text(name, string)                 a string
//   choice(name, value, names)         one of a fixed set of strings
//   flag(name, bool)                   true or false
//   count(name, unsigned)              a whole number from 0
//   integer(name, signed)              a whole number
//   maybe_text(name, optional string)  a string or null
//   maybe_integer(name, optional)      a whole number or null
//   optional_text(name, optional)      a string, or no member at all
//   optional_flag(name, optional)      true or false, or no member at all
//   optional_choice(name, value, names) one of a fixed set, or no member
//                                      (value nullptr)
//   texts(name, vector of strings)     an array of strings
//   records(name, vector of records)   an array of described records
// Members a record has only for the command line (a stop's notices) are
// left out. A time is a number (seconds or milliseconds since 1970, as the
// member has always been) and, in a member after the others, the same time
// as an RFC 3339 text in UTC.
template <class V>
void describe(V& v, const SendOutcome& o) {
    v.text("target", o.target);
    v.choice("status", wire_name(o.status), kSendStatusNames);
    v.flag("queued", o.queued);
    v.optional_text("message", o.message);
}

template <class V>
void describe(V& v, const RingOutcome& o) {
    v.text("target", o.target);
    v.choice("status", wire_name(o.status), kRingStatusNames);
    v.maybe_text("reply", o.reply);
    v.optional_text("message", o.message);
}

template <class V>
void describe(V& v, const WhoamiOutcome& o) {
    v.text("zib_id", o.zib_id);
    v.flag("is_live", o.is_live);
    v.optional_flag("online", o.online);
    v.optional_text("state", o.state);
}

template <class V>
void describe(V& v, const PerchInfo& p) {
    v.text("id", p.id);
    v.count("pending", p.pending);
    v.text("state", p.state);
    v.flag("online", p.online);
    v.flag("is_live", p.is_live);
}

template <class V>
void describe(V& v, const ListOutcome& o) {
    v.records("online", o.online);
    v.records("offline", o.offline);
}

template <class V>
void describe(V& v, const StopOutcome& o) {
    v.texts("stopped", o.stopped);
    v.choice("mode", wire_name(o.mode), kStopModeNames);
}

template <class V>
void describe(V& v, const DoctorCheck& c) {
    v.text("name", c.name);
    v.choice("status", c.status, kDoctorStatusNames);
    v.text("detail", c.detail);
}

template <class V>
void describe(V& v, const DoctorOutcome& o) {
    v.records("checks", o.checks);
    v.count("pass_count", o.pass_count);
    v.count("warn_count", o.warn_count);
    v.count("fail_count", o.fail_count);
}

template <class V>
void describe(V& v, const PerchStarted& o) {
    v.text("zib_id", o.zib_id);
    v.count("pid", o.pid);
    v.text("address", o.address);
    v.text("dir", o.dir);
}

// An inbox message but for its row number, which only the command line's
// record has (first, as "id").
template <class V>
void describe_message_of(V& v, const InboxMessage& m) {
    v.text("from", m.from);
    v.text("text", m.text);
    v.integer("created_at", m.created_at);
    v.maybe_text("message", m.message);
    v.maybe_text("reply_to", m.reply_to);
    v.text("created", utc_time_text_of_seconds(m.created_at));
}

template <class V>
void describe(V& v, const InboxMessage& m) {
    v.integer("id", m.id);
    describe_message_of(v, m);
}

template <class V>
void describe(V& v, const InboxOutcome& o) {
    v.text("zib_id", o.zib_id);
    v.records("messages", o.messages);
}

template <class V>
void describe(V& v, const SessionInboxMessage& m) {
    describe_message_of(v, m.message);
}

template <class V>
void describe(V& v, const SessionInboxOutcome& o) {
    v.text("zib_id", o.zib_id);
    v.records("messages", o.messages);
}

// A target that got its message is written as its send outcome alone;
// one that got nothing as its target and the error.
template <class V>
void describe(V& v, const SendAttempt& a) {
    v.text("target", a.target);
    v.optional_choice("status", a.outcome ? wire_name(a.outcome->status) : nullptr,
                      kSendStatusNames);
    v.optional_flag("queued", a.outcome ? std::optional<bool>(a.outcome->queued) : std::nullopt);
    v.optional_text("message", a.outcome ? a.outcome->message : std::nullopt);
    v.optional_text("error", a.error);
}

template <class V>
void describe(V& v, const SendManyOutcome& o) {
    v.records("outcomes", o.outcomes);
}

template <class V>
void describe(V& v, const Receipt& r) {
    v.text("message", r.message);
    v.choice("state", wire_name(r.state), kReceiptStateNames);
    v.maybe_text("target", r.target);
    v.maybe_text("from", r.from);
    v.maybe_integer("handed_out_at", r.handed_out_at);
    v.maybe_text("answered_by", r.answered_by);
    v.maybe_text("handed_out", maybe_time_text_of_seconds(r.handed_out_at));
}

template <class V>
void describe(V& v, const ReceiptOutcome& o) {
    v.records("receipts", o.receipts);
}

template <class V>
void describe(V& v, const DoingOutcome& o) {
    v.text("zib_id", o.zib_id);
    v.maybe_text("status", o.status);
}

template <class V>
void describe(V& v, const WhoPerch& p) {
    v.text("id", p.id);
    v.text("state", p.state);
    v.flag("is_live", p.is_live);
    v.flag("online", p.online);
    v.count("pending", p.pending);
    v.maybe_text("cwd", p.cwd);
    v.maybe_text("branch", p.branch);
    v.maybe_text("session", p.session);
    v.maybe_text("started", p.started);
    v.maybe_integer("last_activity", p.last_activity);
    v.maybe_text("status", p.status);
    v.maybe_text("last_active", maybe_time_text_of_seconds(p.last_activity));
}

template <class V>
void describe(V& v, const WhoOutcome& o) {
    v.records("perches", o.perches);
}

template <class V>
void describe(V& v, const LogEntry& e) {
    v.integer("at", e.at);
    v.text("from", e.from);
    v.text("to", e.to);
    v.maybe_text("message", e.message);
    v.maybe_text("reply_to", e.reply_to);
    v.choice("state", wire_name(e.state), kLogStateNames);
    v.text("text", e.text);
    v.text("created", utc_time_text_of_ms(e.at));
    v.maybe_text("changed",
                 e.changed_at ? std::optional(utc_time_text_of_ms(*e.changed_at)) : std::nullopt);
}

template <class V>
void describe(V& v, const LogOutcome& o) {
    v.records("messages", o.messages);
}

// The compact JSON text of a described record: fields in declared order,
// no blanks, absent optionals as null, only '"', '\\' and control characters
// escaped; an error when a text in it is not valid UTF-8.
template <class Record>
Result<std::string, Error> to_json_text(const Record& record);

// A record whose JSON text is its one list alone, a JSON array, instead of
// an object holding it; its JSON value and schema keep the member. Several
// sends are written as the array of their records, in order.
template <class Record>
inline constexpr bool kTextIsItsList = false;
template <>
inline constexpr bool kTextIsItsList<SendManyOutcome> = true;

// The same record as a JSON value (for a tool's structured result), and the
// JSON Schema of its kind of record (a tool's output schema). A nullable
// member is described with anyOf, which every client reads.
template <class Record>
nlohmann::ordered_json to_json_value(const Record& record);
template <class Record>
nlohmann::ordered_json json_schema_of();

}  // namespace zib

#include "commands/outcome_json.h"  // IWYU pragma: keep
