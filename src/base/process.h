#pragma once
// Process probes by process id: is a process still there, end it. Each probe
// looks once and keeps no handle.

#include <cstdint>

namespace zib {

// True when a process with that id exists and can be opened for query.
// Pid 0, and on POSIX any pid above the largest positive pid_t, is never alive.
bool is_pid_alive(std::uint32_t pid);

// Ends the process with that id (exit code 1 where the platform has exit
// codes for this); quietly does nothing when it cannot be opened.
void terminate_pid(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_pid();

}  // namespace zib
