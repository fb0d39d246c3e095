// Directory and process watches on Linux: an inotify descriptor watching
// one directory, and a pidfd for a process. On a kernel without pidfds the
// process watch probes the pid with kill(2) instead.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>  // IWYU pragma: keep
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/watch.h"

namespace zib {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kNone = -1;

// What the directory watch reports: every way an entry appears, changes or
// goes, and the directory itself going (after which nothing more comes).
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                     IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVE_SELF;

// A time-out as poll() takes it: negative counts as none, and the longest
// is about 24 days (a caller wanting longer waits again).
milliseconds clamp_timeout(milliseconds timeout) {
    return std::clamp(timeout, milliseconds(0), milliseconds(INT_MAX));
}

void close_fd(int fd) {
    // Not retried on EINTR: the descriptor is released either way.
    if (fd >= 0) ::close(fd);
}

// Waits until the descriptor is readable, up to the time-out; interrupted
// waits are resumed with the time that is left. False on time-out and when
// the descriptor reports an error instead.
// With an `interrupt` descriptor that becomes readable first, false too.
bool poll_readable(int fd, milliseconds timeout, int interrupt = kNone) {
    const milliseconds limit = clamp_timeout(timeout);
    const Clock::time_point deadline = Clock::now() + limit;
    milliseconds left = limit;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(left.count()));
        if (n > 0) return p[1].revents == 0 && (p[0].revents & POLLIN) != 0;
        if (n == 0) return false;
        if (errno != EINTR) return false;
        left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left < milliseconds(0)) left = milliseconds(0);
    }
}

bool is_valid_pid(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

}  // namespace

std::optional<DirWatch> DirWatch::open(const std::filesystem::path& dir,
                                       std::filesystem::path only_name) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (::inotify_add_watch(fd, dir.c_str(), kDirEvents | IN_ONLYDIR) < 0) {
        close_fd(fd);
        return std::nullopt;
    }
    return DirWatch(fd, std::move(only_name));
}

DirWatch::DirWatch(DirWatch&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), only_name_(std::move(other.only_name_)) {}

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept {
    if (this != &other) {
        close_fd(handle_);
        handle_ = std::exchange(other.handle_, kNone);
        only_name_ = std::move(other.only_name_);
    }
    return *this;
}

DirWatch::~DirWatch() {
    close_fd(handle_);
}

std::optional<Wakeup> Wakeup::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::nullopt;
    return Wakeup(fd);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

Wakeup& Wakeup::operator=(Wakeup&& other) noexcept {
    if (this != &other) {
        close_fd(handle_);
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

Wakeup::~Wakeup() {
    close_fd(handle_);
}

void Wakeup::raise() const {
    // The counter is never read back, so it stays readable from here on.
    const std::uint64_t one = 1;
    if (handle_ >= 0) (void)!::write(handle_, &one, sizeof one);
}

bool Wakeup::raised() const {
    if (handle_ < 0) return false;
    pollfd p{handle_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool DirWatch::wait(std::chrono::milliseconds timeout, const Wakeup* interrupt) {
    if (handle_ < 0) return false;
    const int stop = interrupt != nullptr ? interrupt->native() : kNone;
    const Clock::time_point deadline = Clock::now() + clamp_timeout(timeout);
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (!poll_readable(handle_, std::max(left, milliseconds(0)), stop)) return false;
        // Changes of other entries than the one asked for wait on.
        if (drain()) return true;
    }
}

bool DirWatch::drain() {
    if (handle_ < 0) return false;
    // Read until the queue is empty; report when any event concerns the
    // entry asked for (any entry when none was named), or the directory
    // itself, or events were lost.
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    for (;;) {
        const ssize_t n = ::read(handle_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return relevant;  // EAGAIN: nothing more pending
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (only_name_.empty() ||
                (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                relevant = true;
                continue;
            }
            if (event->len > 0 && std::string_view(event->name) == only_name_.native())
                relevant = true;
        }
    }
}

std::optional<std::size_t> wait_any(const std::vector<NativeWaitable>& handles,
                                    std::optional<milliseconds> timeout) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (handles[i] < 0) continue;
        fds.push_back({handles[i], POLLIN, 0});
        index.push_back(i);
    }
    const Clock::time_point deadline =
        Clock::now() + clamp_timeout(timeout.value_or(milliseconds(0)));
    for (;;) {
        int wait = -1;
        if (timeout) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            wait = static_cast<int>(std::max(left, milliseconds(0)).count());
        }
        const int n = ::poll(fds.data(), fds.size(), wait);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) return index[i];
        }
    }
}

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t pid) {
    if (!is_valid_pid(pid)) return std::nullopt;
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) {
        ProcessWatch watch(pid, static_cast<int>(fd));
        // A process that has already exited (a zombie not yet reaped) does
        // not run any more.
        if (watch.ended()) return std::nullopt;
        return watch;
    }
    if (errno == ESRCH || errno == EINVAL) return std::nullopt;
        // ENOSYS (an older kernel), or the system refuses: probe instead.
#endif
    if (!is_pid_alive(pid)) return std::nullopt;
    return ProcessWatch(pid, kNone);
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, kNone)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
    if (this != &other) {
        close_fd(handle_);
        pid_ = std::exchange(other.pid_, 0);
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

ProcessWatch::~ProcessWatch() {
    close_fd(handle_);
}

bool ProcessWatch::ended() const {
    if (handle_ < 0) return !is_pid_alive(pid_);
    return poll_readable(handle_, milliseconds(0));
}

bool ProcessWatch::wait(std::chrono::milliseconds timeout) const {
    if (handle_ >= 0) return poll_readable(handle_, timeout);
    const milliseconds limit = clamp_timeout(timeout);
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        if (!is_pid_alive(pid_)) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::seconds(1), deadline - now));
    }
}

bool ProcessWatch::has_notification() const {
    return handle_ >= 0;
}

}  // namespace zib
