#pragma once
// What the two POSIX child starters share (subprocess_posix.cpp runs a
// child to its end, detach_posix.cpp leaves one running): close-on-exec
// pipes, the descriptors handed to a child as its standard streams, reaping.
// POSIX only.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>
#include <system_error>

#include "base/unique_handle.h"

namespace zib::detail {

inline std::string errno_message(int err) {
    return std::system_category().message(err);
}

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
