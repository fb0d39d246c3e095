#pragma once
// The stop requests `zib mcp` ends on: SIGINT, SIGTERM and SIGHUP on POSIX
// systems, console control events on Windows. They are heard for the whole
// life of the server, whatever becomes of its perch (whose listener holds
// the same requests only while it serves). Platform code is in
// mcp_signals_posix.cpp and mcp_signals_win.cpp.

#include <functional>
#include <memory>

#include "base/result.h"
#include "commands/outcomes.h"

namespace zib {

class StopRequests {
  public:
    // Starts hearing them: `on_request` runs on a thread of its own, once,
    // at the first request. On POSIX systems the signals are blocked in the
    // calling thread from here on (threads it starts later inherit that),
    // so that none ends the process on its default action: open it before
    // starting other threads.
    static Result<StopRequests, Error> open(std::function<void()> on_request);

    StopRequests(StopRequests&&) noexcept;
    StopRequests& operator=(StopRequests&&) noexcept;
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    // Stops hearing them (its thread ends) and gives the calling thread the
    // signal mask it had before open().
    ~StopRequests();

    struct State;

  private:
    explicit StopRequests(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zib
