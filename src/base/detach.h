#pragma once
// Starting this same program again in the background, detached from the
// caller's terminal or console, and reading the first line it prints on its
// standard output: the way a command hands its work to a long-running copy
// of itself and reports that copy's "up" line before it returns. What the
// copy says on standard error is kept apart, so that a message of a copy
// that failed is never taken for its "up" line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

struct DetachedStart {
    // False when the child could not be started; `error` says why and
    // nothing else is set.
    bool started = false;
    // The system's message when the child was not started.
    std::string error;
    std::uint32_t pid = 0;
    // The first complete line the child wrote to its standard output,
    // without its line break (a "\r" before the "\n" is dropped too). The
    // child keeps running; it is not waited for.
    std::optional<std::string> first_line;
    // When no line came: what the child wrote to standard output before it
    // ended or the time ran out.
    std::string output;
    // What the child wrote to standard error until the call returned (with
    // a first line or without).
    std::string errors;
    // The child ended before it wrote a line; exit_code is set and the child
    // has been waited for.
    bool ended = false;
    // The exit code of an ended child; on POSIX systems 128 + the signal's
    // number when a signal ended it.
    int exit_code = -1;
    // No line came within the timeout, so the child was ended (and waited
    // for). A child that closed its output without a line and still runs at
    // the deadline counts as timed out too.
    bool timed_out = false;
};

// Starts the running executable again with `args` (after the program name),
// detached: in a session and process group of its own, so that no terminal
// signal reaches it (on Windows a detached process in a new process group,
// without a console), standard input the null device, standard output into
// one pipe and standard error into another. Reads both until the first
// complete line of standard output, the child's end, or the timeout,
// whichever comes first. No handle of the pipes reaches any other child: the
// pipes' handles are close-on-exec / non-inheritable, and the child gets
// only its standard handles. A child that ended is never left unreaped; a
// child that runs on is not waited for (what it writes once the call has
// returned goes to pipes that nobody reads any more). The child inherits
// the environment and the current directory.
DetachedStart start_self_detached(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

namespace detail {

// start_self_detached with an explicit program (a path, not searched for):
// the running executable there, any program in tests.
DetachedStart start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout);

// The first complete line of `bytes` without its "\n" (and a "\r" before
// it), or nothing when no line is complete yet.
std::optional<std::string> complete_first_line(std::string_view bytes);

}  // namespace detail
}  // namespace zib
