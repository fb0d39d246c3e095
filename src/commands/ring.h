#pragma once
// `zib ring`: a send that waits for the target's answer.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/watch.h"
#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

inline constexpr std::chrono::seconds DEFAULT_RING_TIMEOUT{60};

// Receives the outcome with the reply before the reply is marked delivered;
// false (output failed) leaves the reply pending.
using RingPrinter = std::function<bool(const RingOutcome&)>;

// A time in seconds as a person wrote it: "6", "1.5", "0.25".
std::string seconds_text(std::chrono::milliseconds time);

// Sends `body` from `sender_id` to `target_id` exactly as send does. When
// the message went to a live target, waits up to `timeout` for the first
// message from the target that reaches the sender's spool after the ring
// began, hands it to `print` inside the transaction that takes it (as the
// inbox does) and returns sent_and_replied. A target that is not live gives
// queued with no reply; no_perch and empty_message as for send. `print` is
// called only for a reply the ring takes; the caller prints the other
// outcomes, and the reply another reader of the sender's perch took first
// (read back from the spool, which keeps it). No reply in
// time is an error that says the message was delivered; so is a wait that
// `cancel` ended. Refused before anything is sent: a ring to the sender
// itself, and a sender without a perch directory to take the reply.
Result<RingOutcome, Error> ring_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body,
                                       std::chrono::milliseconds timeout, const RingPrinter& print,
                                       const Wakeup* cancel = nullptr);

}  // namespace zib
