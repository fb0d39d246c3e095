#pragma once
// The outcome records of the commands and their compact JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "base/result.h"

namespace zib {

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

// The compact JSON text of a record: fields in declared order, no blanks,
// absent optionals as null, only '"', '\\' and control characters escaped.
Result<std::string, JsonError> to_json_text(const SendOutcome& outcome);
Result<std::string, JsonError> to_json_text(const RingOutcome& outcome);
Result<std::string, JsonError> to_json_text(const WhoamiOutcome& outcome);
Result<std::string, JsonError> to_json_text(const ListOutcome& outcome);
Result<std::string, JsonError> to_json_text(const PerchInfo& info);
Result<std::string, JsonError> to_json_text(const StopOutcome& outcome);
Result<std::string, JsonError> to_json_text(const DoctorOutcome& outcome);
Result<std::string, JsonError> to_json_text(const DoctorCheck& check);
Result<std::string, JsonError> to_json_text(const PerchStarted& started);
Result<std::string, JsonError> to_json_text(const InboxOutcome& outcome);

}  // namespace zib
