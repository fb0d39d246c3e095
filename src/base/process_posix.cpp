// Process probes on POSIX systems, through kill(2).
//
// Recorded pids are unsigned 32-bit numbers. kill() gives special meaning to
// 0 (the caller's process group) and to negative values (-1: every process
// the user may signal), so pid 0 and any pid above the largest positive
// pid_t never reach it.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/process.h"

namespace zib {
namespace {

bool is_signalable_pid(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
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

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace zib
