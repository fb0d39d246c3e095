// Process probes on Windows: OpenProcess, TerminateProcess, CloseHandle.

#include <windows.h>

#include "base/process.h"

namespace zib {

bool is_pid_alive(std::uint32_t pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    ::CloseHandle(h);
    return true;
}

void terminate_pid(std::uint32_t pid) {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return;
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
}

}  // namespace zib
