#pragma once
// What the MCP server's main loop waits for, from the reader, the perch,
// the calls, the output and the stop requests, in one queue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop_waiter.h"
#include "mcp/framing.h"

namespace zib::mcp {

using Clock = std::chrono::steady_clock;

// A call is parked once its first step is done and it waits; done once it
// is over, answered or not.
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
inline constexpr std::size_t kMaxQueuedLineBytes = 2 * kMcpMaxLineBytes;

class EventQueue {
  public:
    // Queues the event; a line waits while the lines queued hold too much.
    void push(Event event);
    // The next event; without `lines`, the next that is not a line (the
    // lines stay queued, in their order). Nothing when `until` came first.
    std::optional<Event> pop(bool lines, std::optional<Clock::time_point> until);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Event> events_;
    std::size_t line_bytes_ = 0;
};

}  // namespace zib::mcp
