// What the stop signals do the same on every platform: a thread that waits
// for the first request and runs its function.

#include "base/stop_signals.h"

#include <optional>
#include <thread>
#include <utility>

namespace zib {

struct StopRequests::State {
    StopSignals signals;
    Wakeup done;  // raised to end the thread
    std::thread thread;

    ~State() {
        done.raise();
        if (thread.joinable()) thread.join();
    }
};

StopRequests::StopRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopRequests::StopRequests(StopRequests&&) noexcept = default;
StopRequests& StopRequests::operator=(StopRequests&&) noexcept = default;
StopRequests::~StopRequests() = default;

Result<StopRequests, Error> StopRequests::open(std::function<void()> on_request) {
    std::optional<Wakeup> done = Wakeup::create();
    if (!done) return Error{"cannot make an event to stop on", ErrorCode::Io};
    auto signals = StopSignals::hold();
    if (signals.is_err()) return std::move(signals).error();
    std::unique_ptr<State> state(new State{std::move(signals).value(), std::move(*done), {}});
    // The thread starts with the signals blocked (it inherits this thread's
    // mask), as waiting on them needs.
    State& s = *state;
    s.thread = std::thread([&s, on_request = std::move(on_request)] {
        const std::vector<NativeWaitable> handles = {s.signals.native(), s.done.native()};
        for (;;) {
            if (!wait_any(handles, std::nullopt) || s.done.raised()) return;
            if (s.signals.take()) {
                on_request();
                return;
            }
        }
    });
    return StopRequests(std::move(state));
}

}  // namespace zib
