#pragma once
// The outcome records of the commands and their compact JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zib {

// A JSON value as the toolkit writes it: members stay in the order they are
// given, so a record's JSON keeps its fields' order.
using OutJson = nlohmann::ordered_json;

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };

struct SendOutcome {
    std::string target;
    SendStatus status = SendStatus::NoPerch;
    bool queued = false;
    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };

struct RingOutcome {
    std::string target;
    RingStatus status = RingStatus::NoPerch;
    std::optional<std::string> reply;
    friend bool operator==(const RingOutcome&, const RingOutcome&) = default;
};

struct WhoamiOutcome {
    std::string zib_id;
    bool is_live = false;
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
    // Neither is part of the JSON text; the command line prints the notices
    // on standard error. The ids whose process was still there when the
    // stop gave up waiting: they are not in `stopped`, and nothing of theirs
    // was cleaned.
    std::vector<std::string> still_running = {};
    // What a person should know about the stop: what was kept and why,
    // what did not end.
    std::vector<std::string> notices = {};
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
    friend bool operator==(const InboxMessage&, const InboxMessage&) = default;
};

struct InboxOutcome {
    std::string zib_id;
    std::vector<InboxMessage> messages;  // in arrival order
    friend bool operator==(const InboxOutcome&, const InboxOutcome&) = default;
};

// Wire names of the enumerations ("no_perch", "sent_and_replied", "single").
const char* wire_name(SendStatus status);
const char* wire_name(RingStatus status);
const char* wire_name(StopMode mode);

inline constexpr const char* kSendStatusNames[] = {"sent", "queued", "no_perch", "empty_message"};
inline constexpr const char* kRingStatusNames[] = {"sent_and_replied", "queued", "no_perch",
                                                   "empty_message"};
inline constexpr const char* kStopModeNames[] = {"single", "all"};
inline constexpr const char* kDoctorStatusNames[] = {"pass", "warn", "fail"};

// The members of each record, in the order its JSON text writes them. One
// description serves the JSON text, the JSON value of a tool result and a
// tool's output schema: a visitor gets
//   text(name, string)                 a string
//   choice(name, value, names)         one of a fixed set of strings
//   flag(name, bool)                   true or false
//   count(name, unsigned)              a whole number from 0
//   integer(name, signed)              a whole number
//   maybe_text(name, optional string)  a string or null
//   texts(name, vector of strings)     an array of strings
//   records(name, vector of records)   an array of described records
// Members a record has only for the command line (a stop's notices) are
// left out.
template <class V>
void describe(V& v, const SendOutcome& o) {
    v.text("target", o.target);
    v.choice("status", wire_name(o.status), kSendStatusNames);
    v.flag("queued", o.queued);
}

template <class V>
void describe(V& v, const RingOutcome& o) {
    v.text("target", o.target);
    v.choice("status", wire_name(o.status), kRingStatusNames);
    v.maybe_text("reply", o.reply);
}

template <class V>
void describe(V& v, const WhoamiOutcome& o) {
    v.text("zib_id", o.zib_id);
    v.flag("is_live", o.is_live);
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

template <class V>
void describe(V& v, const InboxMessage& m) {
    v.integer("id", m.id);
    v.text("from", m.from);
    v.text("text", m.text);
    v.integer("created_at", m.created_at);
}

template <class V>
void describe(V& v, const InboxOutcome& o) {
    v.text("zib_id", o.zib_id);
    v.records("messages", o.messages);
}

// The compact JSON text of a record: fields in declared order, no blanks,
// absent optionals as null, only '"', '\\' and control characters escaped.
Result<std::string, Error> to_json_text(const SendOutcome& outcome);
Result<std::string, Error> to_json_text(const RingOutcome& outcome);
Result<std::string, Error> to_json_text(const WhoamiOutcome& outcome);
Result<std::string, Error> to_json_text(const ListOutcome& outcome);
Result<std::string, Error> to_json_text(const PerchInfo& info);
Result<std::string, Error> to_json_text(const StopOutcome& outcome);
Result<std::string, Error> to_json_text(const DoctorOutcome& outcome);
Result<std::string, Error> to_json_text(const DoctorCheck& check);
Result<std::string, Error> to_json_text(const PerchStarted& started);
Result<std::string, Error> to_json_text(const InboxOutcome& outcome);

// The same record as a JSON value (for a tool's structured result), and the
// JSON Schema of its kind of record (a tool's output schema). A nullable
// member is described with anyOf, which every client reads.
template <class Record>
nlohmann::ordered_json to_json_value(const Record& record);
template <class Record>
nlohmann::ordered_json json_schema_of();

}  // namespace zib

#include "commands/outcome_json.h"
