// Process probes on POSIX systems, through kill(2) and, for the start time,
// Linux's /proc/<pid>/stat; a held process is a pidfd where there are any.
//
// Recorded pids are unsigned 32-bit numbers. kill() gives special meaning to
// 0 (the caller's process group) and to negative values (-1: every process
// the user may signal), so pid 0 and any pid above the largest positive
// pid_t never reach it.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>  // IWYU pragma: keep
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/unique_handle.h"

namespace zib {
namespace {

bool is_signalable_pid(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// A stat line is one line of a few hundred bytes; its command name alone is
// at most 64.
constexpr std::size_t kMaxStatBytes = 4096;

// The fields of /proc/<pid>/stat after the command name, which is the
// second field, in parentheses, and may itself hold blanks and parentheses:
// whatever follows the last ')' is the third field onwards.
constexpr std::size_t kStateField = 0;       // field 3
constexpr std::size_t kStartTimeField = 19;  // field 22, in clock ticks since boot

std::optional<std::string_view> stat_field(std::string_view rest, std::size_t index) {
    std::size_t field = 0;
    std::size_t pos = 0;
    for (;;) {
        pos = rest.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        const std::size_t end = std::min(rest.find(' ', pos), rest.size());
        if (field == index) return rest.substr(pos, end - pos);
        ++field;
        pos = end;
    }
}

}  // namespace

bool is_pid_alive(std::uint32_t pid) {
    if (!is_signalable_pid(pid)) return false;
    // EPERM (the process exists but cannot be opened) counts as not alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void terminate_pid(std::uint32_t pid) {
    if (!is_signalable_pid(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (!is_signalable_pid(pid)) return std::nullopt;
    const auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
    if (!stat) return std::nullopt;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    // A zombie (ended, not reaped yet) or a process being torn down is gone.
    const auto state = stat_field(rest, kStateField);
    if (!state || state->empty() || *state == "Z" || *state == "X" || *state == "x")
        return std::nullopt;
    const auto field = stat_field(rest, kStartTimeField);
    if (!field || field->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
    if (ec != std::errc{} || end != field->data() + field->size()) return std::nullopt;
    return value;
}

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint32_t> parent_pid() {
    const pid_t parent = ::getppid();
    // 1 is whoever adopted an orphan, never the process that started us.
    if (parent <= 1) return std::nullopt;
    return static_cast<std::uint32_t>(parent);
}

void request_end_pid(std::uint32_t pid) {
    if (!is_signalable_pid(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}

bool has_pid_ended(std::uint32_t pid) {
    if (!is_pid_alive(pid)) return true;
    // A child of this process that has exited: looked at, not reaped.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == static_cast<pid_t>(pid)) {
        return true;
    }
    // Anyone else's: on Linux the state letter follows the command name,
    // which ends at the last ')' of the stat line. Elsewhere kill(2) is all
    // there is, and a process that was not reaped yet counts as running.
    const auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return false;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    const std::size_t state = stat->find_first_not_of(' ', close + 1);
    if (state == std::string::npos) return false;
    const char letter = (*stat)[state];
    return letter == 'Z' || letter == 'X' || letter == 'x';
}

namespace {

// Waits for nothing: true when the pidfd says its process has exited.
bool pidfd_exited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace

// A pidfd opened first holds on to the process that had the id then;
// should that one end and the id go to another process before the look at
// the start time, the look sees the newcomer's time (or the held one has
// exited) and nothing is held. Without pidfds the look is all there is.
std::optional<HeldProcess> HeldProcess::open(std::uint32_t pid,
                                             std::optional<std::uint64_t> started) {
    if (!is_signalable_pid(pid)) return std::nullopt;
    UniqueFd pidfd;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    // No such process: nothing to hold. Any other failure (ENOSYS on an
    // older kernel, a refusal) leaves the pid alone to go by.
    if (fd < 0 && (errno == ESRCH || errno == EINVAL)) return std::nullopt;
    if (fd >= 0) pidfd = UniqueFd(static_cast<int>(fd));
#endif
    if (started && process_start_time(pid) != *started) return std::nullopt;
    HeldProcess held(pid, std::move(pidfd));
    if (held.ended()) return std::nullopt;
    return held;
}

bool HeldProcess::ended() const {
    if (!handle_.valid()) return has_pid_ended(pid_);
    return pidfd_exited(handle_.get());
}

namespace {

bool send_signal(const UniqueFd& pidfd, std::uint32_t pid, int sig) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    if (pidfd.valid()) return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
#endif
    if (!is_signalable_pid(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace

bool HeldProcess::request_end() const {
    return send_signal(handle_, pid_, SIGTERM);
}

bool HeldProcess::terminate() const {
    return send_signal(handle_, pid_, SIGKILL);
}

}  // namespace zib
