// Starting a detached child on Windows.
//
// The child is a detached process (no console of its own or ours) in a new
// process group, so neither Ctrl+C nor the closing of our console reaches
// it. The pipes (one for standard output, one for standard error) and the
// null device are opened non-inheritable; only the child's ends are made
// inheritable, and they are handed over through the explicit handle list of
// STARTUPINFOEX, so no other handle of ours reaches the child (in particular
// not our own standard handles, which a caller may be reading to their
// end). The pipes are read without blocking (PeekNamedPipe) between short
// waits on the process, which also tell when the child has ended. We hold the process handle until
// we return, so its id cannot pass to another process while we may end it.

// The explicit handle list needs Windows 7 headers.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/detach.h"
#include "base/unique_handle.h"
#include "base/win_spawn.h"
#include "base/win_text.h"

namespace zib {
namespace detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long one wait on the process lasts before the pipe is looked at again.
constexpr milliseconds poll_slice{20};

// The longest path GetModuleFileNameW can return, in UTF-16 units.
constexpr std::size_t longest_path = 32768;

DetachedStart not_started(DWORD code) {
    DetachedStart result;
    result.error = system_error_text(code);
    return result;
}

bool make_inheritable(const UniqueHandle& h) {
    return ::SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

// Reads what the pipe holds now. True at its end: every write end closed,
// or a failed read (nothing more will come).
bool drain(HANDLE pipe, std::string& into) {
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
        if (available == 0) return false;
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr))
            return true;
        into.append(buffer, n);
    }
}

int exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

}  // namespace

DetachedStart start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args, milliseconds timeout) {
    const steady_clock::time_point deadline = steady_clock::now() + timeout;

    UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device.valid()) return not_started(::GetLastError());
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return not_started(::GetLastError());
    UniqueHandle output_read(read_end);
    UniqueHandle output_write(write_end);
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return not_started(::GetLastError());
    UniqueHandle errors_read(read_end);
    UniqueHandle errors_write(write_end);
    if (!make_inheritable(null_device) || !make_inheritable(output_write) ||
        !make_inheritable(errors_write))
        return not_started(::GetLastError());
    HandleListAttribute attribute({null_device.get(), output_write.get(), errors_write.get()});
    if (!attribute.ok()) return not_started(::GetLastError());

    STARTUPINFOEXW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = output_write.get();
    startup.StartupInfo.hStdError = errors_write.get();
    startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute.get());

    std::wstring command_line;
    append_argument(command_line, program.native());
    for (const std::string& arg : args) append_argument(command_line, utf8_to_wide(arg));

    PROCESS_INFORMATION info;
    ::ZeroMemory(&info, sizeof info);
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          nullptr, nullptr, &startup.StartupInfo, &info)) {
        return not_started(::GetLastError());
    }
    const UniqueHandle process(info.hProcess);
    UniqueHandle(info.hThread).reset();
    // Only the child holds its ends now, so each pipe ends when it (and what
    // it passed them to) has closed them.
    output_write.reset();
    errors_write.reset();
    null_device.reset();

    DetachedStart result;
    result.started = true;
    result.pid = info.dwProcessId;

    const HANDLE pipes[2] = {output_read.get(), errors_read.get()};
    std::string bytes[2];
    bool at_end[2] = {false, false};
    const auto drain_both = [&] {
        for (int i = 0; i < 2; ++i) {
            if (!at_end[i]) at_end[i] = drain(pipes[i], bytes[i]);
        }
    };
    for (;;) {
        drain_both();
        bool ended = false;
        if (!complete_first_line(bytes[0])) {
            ended = ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
            // What it wrote before it ended is in the pipes by now.
            if (ended) drain_both();
        }
        if (std::optional<std::string> line = complete_first_line(bytes[0])) {
            result.first_line = std::move(line);
            result.errors = std::move(bytes[1]);
            return result;
        }
        if (ended) {
            result.ended = true;
            result.exit_code = exit_code_of(process.get());
            result.output = std::move(bytes[0]);
            result.errors = std::move(bytes[1]);
            return result;
        }
        const steady_clock::time_point now = steady_clock::now();
        if (now >= deadline) break;
        const milliseconds wait =
            std::min(poll_slice, std::chrono::ceil<milliseconds>(deadline - now));
        ::WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count()));
    }

    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    result.timed_out = true;
    result.output = std::move(bytes[0]);
    result.errors = std::move(bytes[1]);
    return result;
}

}  // namespace detail

DetachedStart start_self_detached(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return detail::not_started(::GetLastError());
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        // Cut short: the buffer was too small.
        if (path.size() >= detail::longest_path)
            return detail::not_started(ERROR_INSUFFICIENT_BUFFER);
        path.resize(std::min(path.size() * 2, detail::longest_path));
    }
    return detail::start_detached(std::filesystem::path(path), args, timeout);
}

}  // namespace zib
