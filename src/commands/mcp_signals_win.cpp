#include <windows.h>

#include <atomic>
#include <thread>
#include <utility>

#include "base/unique_handle.h"
#include "commands/mcp_signals.h"

namespace zib {
namespace {

// The event of the one open StopRequests. A console control handler is a
// plain function called on a thread the system makes, so the event it sets
// has to be found here; the StopRequests that installed the handler sets it
// and clears it again before it goes.
std::atomic<HANDLE> stop_event_for_handler{nullptr};

BOOL WINAPI on_console_control(DWORD /*kind*/) {
    const HANDLE event = stop_event_for_handler.load();
    if (event == nullptr) return FALSE;  // the next handler
    ::SetEvent(event);
    // Handled. For a closing console, log-off or shut-down the system ends
    // the process once the handler returns all the same.
    return TRUE;
}

}  // namespace

struct StopRequests::State {
    UniqueHandle requested;  // set by the handler
    UniqueHandle done;       // set to end the thread
    bool handler_installed = false;
    std::thread thread;

    ~State() {
        if (done.valid()) ::SetEvent(done.get());
        if (thread.joinable()) thread.join();
        if (handler_installed) ::SetConsoleCtrlHandler(on_console_control, FALSE);
        HANDLE own = requested.get();
        stop_event_for_handler.compare_exchange_strong(own, nullptr);
    }
};

StopRequests::StopRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopRequests::StopRequests(StopRequests&&) noexcept = default;
StopRequests& StopRequests::operator=(StopRequests&&) noexcept = default;
StopRequests::~StopRequests() = default;

Result<StopRequests, Error> StopRequests::open(std::function<void()> on_request) {
    auto state = std::make_unique<State>();
    state->requested = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    state->done = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->requested.valid() || !state->done.valid()) {
        return Error{"cannot make an event to stop on", ErrorCode::Io};
    }
    stop_event_for_handler.store(state->requested.get());
    // Installed last, it is asked first: the console event is this
    // server's, whether its perch's listener still runs or not.
    if (!::SetConsoleCtrlHandler(on_console_control, TRUE)) {
        return Error{"cannot watch the console's stop events", ErrorCode::Io};
    }
    state->handler_installed = true;
    State& s = *state;
    s.thread = std::thread([&s, on_request = std::move(on_request)] {
        const HANDLE handles[2] = {s.requested.get(), s.done.get()};
        if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) on_request();
    });
    return StopRequests(std::move(state));
}

}  // namespace zib
