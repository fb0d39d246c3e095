#pragma once
// Process probes by process id: is a process still there, when did it start,
// end it. Each probe looks once and keeps no handle.

#include <cstdint>
#include <optional>

namespace zib {

// True when a process with that id exists and can be opened for query.
// Pid 0, and on POSIX any pid above the largest positive pid_t, is never alive.
bool is_pid_alive(std::uint32_t pid);

// Ends the process with that id (exit code 1 where the platform has exit
// codes for this); quietly does nothing when it cannot be opened.
void terminate_pid(std::uint32_t pid);

// When the process with that id started, as a count in the system's own
// unit (clock ticks since boot on Linux, 100 ns intervals since 1601 on
// Windows): only good for telling two processes that had the same id apart.
// The same process gives the same value on every call. Nothing when no such
// process is running (one that has ended but was not reaped yet counts as
// ended) or when it cannot be queried.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_pid();

// The id of the process that started the calling one; nothing when the
// system cannot say. Like any pid it proves nothing alone: pair it with its
// start time.
std::optional<std::uint32_t> parent_pid();

// Asks the process with that id to end on its own, so that it can finish
// what it is doing (SIGTERM on POSIX systems). Windows has no such request
// for another process: there it does nothing, and a perch is asked through
// its poison marker instead. Quietly does nothing when the pid cannot be
// signalled.
void request_end_pid(std::uint32_t pid);

// True when no process with that id is running any more: none is there, or
// the one there has ended and only waits to be reaped (it is not reaped
// here; that stays its parent's business).
bool has_pid_ended(std::uint32_t pid);

// The same requests for one process that a record identifies by its id and
// its start time (process_start_time): nothing reaches the process unless
// the one with that id started then, and the look and the signal concern one
// and the same process, never one that took the id in between (Linux: a
// pidfd opened before the look; Windows: one process handle for both;
// elsewhere the look is made right before the signal). True when the
// request went out: request_end_pid_if_started sends none on Windows (see
// request_end_pid) and gives false there.
bool request_end_pid_if_started(std::uint32_t pid, std::uint64_t started);
bool terminate_pid_if_started(std::uint32_t pid, std::uint64_t started);

}  // namespace zib
