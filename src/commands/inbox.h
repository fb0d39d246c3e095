#pragma once
// Reading a perch's mail: `zib inbox` and `zib whoami`.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/watch.h"
#include "commands/outcomes.h"
#include "home/mailbox.h"
#include "home/perch_path.h"

namespace zib {

struct InboxRequest {
    std::string id;
    bool peek = false;  // show without marking delivered
    // When nothing is pending, wait this long for the next message.
    std::optional<std::chrono::milliseconds> wait;
    // Raised by another thread: the wait ends with an error, taking nothing.
    const Wakeup* cancel = nullptr;
    // Told what keeps the messages handed out from being marked (they are
    // marked once that passes).
    TakeNotice notice = {};
};

// Receives what is handed out; returns false when it could not take it
// (standard output failed), which leaves the messages pending.
using InboxPrinter = std::function<bool(const InboxOutcome&)>;

// Hands the perch's pending messages, in arrival order, to `print`, called
// exactly once (with an empty list when nothing came), and marks them
// delivered unless peeking or `print` failed. The marking commits only after
// `print` returned: a reader that dies in between leaves the messages for
// the next one (at least once), and two readers never get the same message.
// Errors: an unusable id, no such perch, a spool that cannot be read,
// output that could not be written.
Result<InboxOutcome, Error> inbox_result(const Home& home, const InboxRequest& request,
                                         const InboxPrinter& print);

// Takes the first pending message that `request` selects, waiting until
// `deadline` for one to arrive (woken by the perch directory's changes, not
// by polling). `hand_over` runs before the message is marked delivered.
// Nothing when none came in time; an error when `cancel` was raised.
Result<std::optional<SpoolMessage>, Error> wait_and_take_one(
    const Perch& perch, const TakeRequest& request, std::chrono::steady_clock::time_point deadline,
    const HandOver& hand_over, const Wakeup* cancel = nullptr);

InboxMessage inbox_message(const SpoolMessage& message);

// A perch and whether it is live (its record states "live" and it is
// online); an unusable id is an error.
Result<WhoamiOutcome, Error> whoami_of(const Home& home, std::string_view id);

}  // namespace zib
