#pragma once
// A way messages reach a perch. The perch's loop takes batches from its
// receivers, stores each batch in the spool in one commit, and then tells
// the receiver the batch came from which of its messages are stored: only
// then may the receiver tell their senders. The loopback listener
// (loopback_receiver.h) is one.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/watch.h"

namespace zib {

// One message as its sender wrote it.
struct ReceivedPayload {
    // The message in its wire form (home/frame.h): a first line
    // "__REPLY_TO__:<id>" may give the sender.
    std::string payload;
    // The key its sender gave it, as hex; empty for none.
    std::string key;
    // Stored only up to this moment: later its sender has queued it itself
    // (or will), and the perch leaves it to that copy.
    std::optional<std::chrono::steady_clock::time_point> store_by;
};

class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    virtual ~Receiver() = default;

    // Waits for the next batch and hands it over, in the order its messages
    // came; or, with none, returns an empty batch once one of `wake_on` is
    // ready (invalid handles are left out; none is consumed) or `at_most`
    // has passed. An error when the receiver cannot go on. A batch not
    // acknowledged before the next call is taken as not stored.
    virtual Result<std::vector<ReceivedPayload>, Error> next_batch(
        const std::vector<NativeWaitable>& wake_on,
        std::optional<std::chrono::milliseconds> at_most) = 0;

    // Which messages of the last batch are stored, one flag per message:
    // the receiver tells their senders, and may give the others to nobody.
    virtual void acknowledge(const std::vector<bool>& stored) = 0;

    // Takes nothing more: senders that are still on their way learn at once
    // that nothing took their messages.
    virtual void close() = 0;
};

}  // namespace zib
