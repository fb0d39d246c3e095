#pragma once
// What a holder of the stop signals does before it gives them back their
// former handling: a stop signal that came while the first was being
// handled (a stop sends SIGTERM beside its poison marker; a terminal's or a
// timeout's SIGINT reaches the whole process group as well as the child) is
// the same request, already heard. Left pending, it would end the process
// the moment the mask is restored, before it has finished going down (its
// registry row, its ready marker, its exit status 0).

#include <sys/signalfd.h>
#include <unistd.h>

namespace zib {

// Reads and drops every signal pending on a non-blocking signalfd.
inline void discard_pending_signals(int signalfd) {
    signalfd_siginfo info;
    while (::read(signalfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
}

}  // namespace zib
