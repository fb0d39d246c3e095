#pragma once
// The platform layer under the git runner: start one program as a child
// without a shell, wire its standard streams, collect its output and exit
// status, and (when a timeout is given) guard it with a watchdog thread.
// The classification into GitError values lives in git.cpp.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zib::detail {

struct ChildRequest {
    // Found through the executable search path ("git", "hostname").
    std::string program;
    // Passed unchanged, one argument each, after the program name. UTF-8
    // text; on POSIX any bytes pass through as they are.
    std::vector<std::string> args;
    // Standard input is a pipe fed with these bytes when set, else the null
    // device. Fed completely, then closed, before the watchdog starts; what
    // the child has not taken within the timeout is dropped.
    std::optional<std::string> input;
    // Standard error is a pipe when true, else the null device.
    bool capture_stderr = false;
    // A watchdog ends the child (and what it started) once this much time has
    // passed; no watchdog when absent.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ChildResult {
    // False when the child could not be started at all; nothing else is set.
    bool started = false;
    // The system's message for a failed wait or read, when one failed.
    std::optional<std::string> io_error;
    // The watchdog's deadline passed and it ended the child. The reading may
    // have been stopped then, so the output may be partial.
    bool timed_out = false;
    // The exit code; any non-zero value when the child was ended by a signal
    // or its status could not be obtained.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the child to its end (or the watchdog's). Never leaves a zombie or a
// running child of its own behind. Throws only when the watchdog thread
// cannot be started, after ending and reaping the child.
ChildResult run_child(const ChildRequest& request);

}  // namespace zib::detail
