// The stop signals on POSIX systems: SIGINT, SIGTERM and SIGHUP blocked and
// read from a signalfd (non-blocking, close-on-exec).

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/stop_signals.h"
#include "base/unique_handle.h"

namespace zib {

struct StopSignals::State {
    UniqueFd signals;
    sigset_t old_mask;

    ~State() {
        if (signals.valid()) {
            signalfd_siginfo info;
            while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

StopSignals::StopSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;
StopSignals::~StopSignals() = default;

Result<StopSignals, Error> StopSignals::hold() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals.valid()) {
        return Error{std::string("cannot watch the stop signals: ") + std::strerror(errno),
                     ErrorCode::Io};
    }
    auto state = std::make_unique<State>();
    // Blocked last: from here on the state's destructor gives the mask back.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, &state->old_mask); error != 0) {
        // Nothing was blocked; the destructor sets the mask the thread has.
        ::pthread_sigmask(SIG_SETMASK, nullptr, &state->old_mask);
        return Error{std::string("cannot block the stop signals: ") + std::strerror(error),
                     ErrorCode::Io};
    }
    state->signals = std::move(signals);
    return StopSignals(std::move(state));
}

NativeWaitable StopSignals::native() const {
    return state_ ? state_->signals.get() : -1;
}

bool StopSignals::take() const {
    if (!state_ || !state_->signals.valid()) return false;
    signalfd_siginfo info;
    return ::read(state_->signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

}  // namespace zib
