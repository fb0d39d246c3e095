#pragma once
// The stop requests a serving process ends on: SIGINT, SIGTERM and SIGHUP on
// POSIX systems, console control events on Windows. While they are held they
// no longer end the process: they wait, each on a handle its holder waits on
// beside its other work (StopSignals), or they run a function on a thread of
// their own (StopRequests). Platform code is in stop_signals_posix.cpp and
// stop_signals_win.cpp.
//
// Several holders may be open at once (a server and the perch it serves):
// on POSIX systems a signal is taken by one of them, on Windows every holder
// hears a console event.

#include <functional>
#include <memory>

#include "base/result.h"
#include "base/watch.h"

namespace zib {

class StopSignals {
  public:
    // Holds them from here on. On POSIX systems the signals are blocked in
    // the calling thread (threads it starts later inherit that), so that none
    // ends the process on its default action: hold them before starting
    // other threads, and wait on native() on this thread or on one started
    // after it.
    static Result<StopSignals, Error> hold();

    StopSignals(StopSignals&&) noexcept;
    StopSignals& operator=(StopSignals&&) noexcept;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Gives them their former handling back: on POSIX systems the
    // destroying thread gets the mask the holding thread had. A stop signal
    // still pending then is dropped: it came while the first was being
    // handled (a stop sends SIGTERM beside its poison marker; a terminal's
    // or a timeout's SIGINT reaches the whole process group as well as the
    // child), the same request, already heard. Left pending it would end the
    // process the moment the mask is restored, before it has finished going
    // down.
    ~StopSignals();

    // Ready (readable, or signalled) while a stop request is pending.
    NativeWaitable native() const;
    // Takes a pending stop request, without waiting: true when there was
    // one.
    bool take() const;

    struct State;

  private:
    explicit StopSignals(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class StopRequests {
  public:
    // Holds the stop signals (as StopSignals::hold) and runs `on_request` on
    // a thread of its own, once, at the first request.
    static Result<StopRequests, Error> open(std::function<void()> on_request);

    StopRequests(StopRequests&&) noexcept;
    StopRequests& operator=(StopRequests&&) noexcept;
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    // Its thread ends, then the signals are given back.
    ~StopRequests();

    struct State;

  private:
    explicit StopRequests(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zib
