// Process probes on Windows: OpenProcess, GetProcessTimes, TerminateProcess.

#include <windows.h>

#include "base/process.h"
#include "base/unique_handle.h"

namespace zib {

bool is_pid_alive(std::uint32_t pid) {
    const UniqueHandle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    return h.valid();
}

void terminate_pid(std::uint32_t pid) {
    const UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (h.valid()) ::TerminateProcess(h.get(), 1);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    const UniqueHandle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h.valid()) return std::nullopt;
    // A process that has ended stays open while anyone holds a handle to it.
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(h.get(), &exit_code) || exit_code != STILL_ACTIVE)
        return std::nullopt;
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

void request_end_pid(std::uint32_t) {
    // No request reaches another process here; see process.h.
}

bool has_pid_ended(std::uint32_t pid) {
    // A process that has ended stays open while anyone holds a handle to it;
    // its handle is signalled then.
    const UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!h.valid()) return !is_pid_alive(pid);
    return ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

}  // namespace zib
