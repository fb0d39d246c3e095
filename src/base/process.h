#pragma once
// Process probes by process id: is a process still there, when did it start,
// end it. Each probe looks once and keeps no handle; a HeldProcess keeps one.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/unique_handle.h"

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

// One process, held from the moment it is opened until the object goes, so
// that every request made through it reaches that process alone, never one
// that got its id after it ended: a pidfd on Linux, a process handle on
// Windows. Elsewhere there is nothing to hold it by (pinned() is false): the
// requests go by the pid, and a caller that can should look again right
// before each one.
class HeldProcess {
  public:
    // The process with that id while it runs (one that has ended but was not
    // reaped yet does not); with `started`, only when it started then
    // (process_start_time), as looked at once it is held.
    static std::optional<HeldProcess> open(std::uint32_t pid,
                                           std::optional<std::uint64_t> started = std::nullopt);

    HeldProcess(HeldProcess&&) noexcept = default;
    HeldProcess& operator=(HeldProcess&&) noexcept = default;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess() = default;

    std::uint32_t pid() const { return pid_; }
    // True when the handle holds the process itself (see above).
    bool pinned() const { return handle_.valid(); }
    // True once the process has ended (also when it waits to be reaped).
    bool ended() const;
    // As request_end_pid and terminate_pid, to this process: true when the
    // request went out (request_end gives false on Windows).
    bool request_end() const;
    bool terminate() const;

  private:
#ifdef _WIN32
    using Handle = UniqueHandle;
#else
    using Handle = UniqueFd;
#endif
    HeldProcess(std::uint32_t pid, Handle handle) : pid_(pid), handle_(std::move(handle)) {}
    std::uint32_t pid_ = 0;
    Handle handle_;
};

}  // namespace zib
