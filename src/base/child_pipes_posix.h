#pragma once
// What the POSIX child starters share (subprocess_posix.cpp runs a child
// to its end, detach_posix.cpp leaves one running, the tests' pipe child
// talks to one): close-on-exec pipes, the descriptors handed to a child as
// its standard streams, writes to a child that may be gone, reaping. POSIX
// only.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <optional>
#include <string>
#include <system_error>

#include "base/unique_handle.h"

namespace zib::detail {

inline std::string errno_message(int err) {
    return std::system_category().message(err);
}

// Blocks SIGPIPE in the calling thread while it writes to the child's input,
// so that a child that exits before reading everything turns our write into
// EPIPE instead of ending the whole process. The SIGPIPE such a write raises
// is directed at this thread and stays pending while blocked; it is taken
// off with a zero-time sigtimedwait before the old mask comes back, unless
// a SIGPIPE was pending already before (that one is not ours to take).
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
    }
    ~SigpipeBlock() {
        if (!blocked_) return;
        if (raised_ && !was_pending_) {
            const timespec zero{0, 0};
            while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_broken_pipe() { raised_ = true; }

  private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
    bool blocked_ = false;
    bool raised_ = false;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

inline std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A descriptor handed to the child as one of its standard streams must not
// itself be 0, 1 or 2 (possible when this process runs with a standard
// stream closed): an earlier dup2 onto that number would replace it before
// it is copied, and a dup2 onto its own number would leave it
// close-on-exec. Such a descriptor is moved above 2, keeping close-on-exec.
inline bool lift_above_standard_streams(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd = UniqueFd(moved);
    return true;
}

// Reaps the ended child: its exit code, 128 + the signal's number when a
// signal ended it, -1 when its status cannot be had.
inline int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace zib::detail
