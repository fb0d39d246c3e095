// Process probes on Windows: OpenProcess, TerminateProcess.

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

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace zib
