/*
 * Turns the first SIGINT, SIGTERM or SIGHUP into one call of a callback on a separate thread.
 * open() blocks the signals, takes them through a signalfd and starts the thread, which polls that
 * descriptor together with a wakeup. Destroying the State raises the wakeup, joins the thread and
 * puts the old signal mask back.
 */
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/signal_drain_posix.h"
#include "base/unique_handle.h"
#include "base/watch.h"
#include "commands/mcp_signals.h"

namespace zib {

struct StopRequests::State {
    UniqueFd signals;  // a signalfd for the three signals
    std::optional<Wakeup> done = Wakeup::create();
    sigset_t old_mask;
    std::thread thread;

    // The thread uses these members, so it is joined first. Pending signals are dealt with before
    // the mask goes back, as unblocking would deliver them.
    ~State() {
        if (done) done->raise();
        if (thread.joinable()) thread.join();
        if (signals.valid()) discard_pending_signals(signals.get());
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

StopRequests::StopRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopRequests::StopRequests(StopRequests&&) noexcept = default;
StopRequests& StopRequests::operator=(StopRequests&&) noexcept = default;
StopRequests::~StopRequests() = default;

Result<StopRequests, Error> StopRequests::open(std::function<void()> on_request) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    auto state = std::make_unique<State>();
    if (!state->done) return Error{"cannot make an event to stop on", ErrorCode::Io};
    // If blocking fails, the current mask is read into old_mask, because the destructor restores
    // from it.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, &state->old_mask); error != 0) {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &state->old_mask);
        return Error{std::string("cannot block the stop signals: ") + std::strerror(error),
                     ErrorCode::Io};
    }
    state->signals = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!state->signals.valid()) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &state->old_mask, nullptr);
        return Error{std::string("cannot watch the stop signals: ") + std::strerror(error),
                     ErrorCode::Io};
    }
    // The thread starts with the signals blocked (it inherits this
    // thread's mask), as a signalfd needs to see them.
    State& s = *state;
    // The State lives on the heap, so the captured reference stays good when the StopRequests
    // owning it is moved.
    s.thread = std::thread([&s, on_request = std::move(on_request)] {
        for (;;) {
            pollfd fds[2] = {{s.signals.get(), POLLIN, 0}, {s.done->native(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked first, so a shutdown that coincides with a signal ends the thread without
            // calling on_request.
            if (fds[1].revents != 0) return;
            signalfd_siginfo info;
            if (fds[0].revents != 0 && ::read(s.signals.get(), &info, sizeof info) == sizeof info) {
                on_request();
                return;
            }
        }
    });
    return StopRequests(std::move(state));
}

}  // namespace zib
