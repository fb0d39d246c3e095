// Process probes on Windows: OpenProcess, GetProcessTimes, TerminateProcess.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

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

namespace {

// The creation time of the process the handle holds, while it still runs.
std::optional<std::uint64_t> running_since(void* process) {
    // A process that has ended stays open while anyone holds a handle to it.
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process, &exit_code) || exit_code != STILL_ACTIVE)
        return std::nullopt;
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    const UniqueHandle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h.valid()) return std::nullopt;
    return running_since(h.get());
}

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::optional<std::uint32_t> parent_pid() {
    const DWORD self = ::GetCurrentProcessId();
    const HANDLE raw = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
    const UniqueHandle snapshot(raw);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(raw, &entry); more; more = ::Process32NextW(raw, &entry)) {
        if (entry.th32ProcessID == self) {
            return static_cast<std::uint32_t>(entry.th32ParentProcessID);
        }
    }
    return std::nullopt;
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

// The handle keeps the process object, and with it its id, from going to
// another process: the time looked at is that of the process held.
std::optional<HeldProcess> HeldProcess::open(std::uint32_t pid,
                                             std::optional<std::uint64_t> started) {
    UniqueHandle h(
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                      static_cast<DWORD>(pid)));
    if (!h.valid()) return std::nullopt;
    const auto since = running_since(h.get());
    if (!since || (started && *since != *started)) return std::nullopt;
    return HeldProcess(pid, std::move(h));
}

bool HeldProcess::ended() const {
    return !handle_.valid() || ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0;
}

bool HeldProcess::request_end() const {
    // No request reaches another process here; see process.h.
    return false;
}

bool HeldProcess::terminate() const {
    return handle_.valid() && ::TerminateProcess(handle_.get(), 1) != 0;
}

}  // namespace zib
