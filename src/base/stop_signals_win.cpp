// The stop signals on Windows: console control events (Ctrl+C, Ctrl+Break,
// the console closing, log-off, shut-down), each setting the event of every
// holder.

#include <windows.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/stop_signals.h"
#include "base/unique_handle.h"

namespace zib {
namespace {

// The events of the open holders. A console control handler is a plain
// function called on a thread the system makes, so the events it sets have
// to be found here; each holder adds its own and takes it out again before
// it goes, and the handler is installed while there is one.
struct Holders {
    SRWLOCK lock = SRWLOCK_INIT;
    std::array<HANDLE, 16> events{};
    std::size_t count = 0;
};
Holders holders;

BOOL WINAPI on_console_control(DWORD /*kind*/) {
    ::AcquireSRWLockShared(&holders.lock);
    const std::size_t count = holders.count;
    for (std::size_t i = 0; i < count; ++i) ::SetEvent(holders.events[i]);
    ::ReleaseSRWLockShared(&holders.lock);
    // Handled. For a closing console, log-off or shut-down the system ends
    // the process once the handler returns all the same. Without a holder,
    // the next handler (by default: end the process).
    return count > 0 ? TRUE : FALSE;
}

bool add_holder(HANDLE event) {
    ::AcquireSRWLockExclusive(&holders.lock);
    bool added = holders.count < holders.events.size() &&
                 (holders.count > 0 || ::SetConsoleCtrlHandler(on_console_control, TRUE));
    if (added) holders.events[holders.count++] = event;
    ::ReleaseSRWLockExclusive(&holders.lock);
    return added;
}

void remove_holder(HANDLE event) {
    ::AcquireSRWLockExclusive(&holders.lock);
    const auto end = holders.events.begin() + static_cast<std::ptrdiff_t>(holders.count);
    const auto found = std::find(holders.events.begin(), end, event);
    if (found != end) {
        std::copy(found + 1, end, found);
        --holders.count;
        if (holders.count == 0) ::SetConsoleCtrlHandler(on_console_control, FALSE);
    }
    ::ReleaseSRWLockExclusive(&holders.lock);
}

}  // namespace

struct StopSignals::State {
    UniqueHandle requested;  // manual reset: set by the handler
    bool held = false;

    ~State() {
        if (held) remove_holder(requested.get());
    }
};

StopSignals::StopSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;
StopSignals::~StopSignals() = default;

Result<StopSignals, Error> StopSignals::hold() {
    auto state = std::make_unique<State>();
    state->requested = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->requested.valid()) return Error{"cannot make an event to stop on", ErrorCode::Io};
    if (!add_holder(state->requested.get())) {
        return Error{"cannot watch the console's stop events", ErrorCode::Io};
    }
    state->held = true;
    return StopSignals(std::move(state));
}

NativeWaitable StopSignals::native() const {
    return state_ ? state_->requested.get() : nullptr;
}

bool StopSignals::take() const {
    if (!state_ || !state_->requested.valid()) return false;
    if (::WaitForSingleObject(state_->requested.get(), 0) != WAIT_OBJECT_0) return false;
    ::ResetEvent(state_->requested.get());
    return true;
}

}  // namespace zib
