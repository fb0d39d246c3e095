// Starting and guarding a child program on Windows.
//
// The child is started with CreateProcessW through the executable search
// path, without a shell and without a console window. Our pipes are created
// non-inheritable; only the child's own ends are made inheritable, and they
// are handed over through the explicit handle list of STARTUPINFOEX, so no
// other handle of ours reaches the child. The child starts suspended and is
// put into a Job Object before it runs, so that the watchdog can end it
// together with everything it started (ssh, credential helpers) that might
// keep our pipes open. We hold the process handle until the end, so the
// process id can never be handed to another process while we may act on it.

// The explicit handle list and CancelSynchronousIo need Windows 7 headers.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "base/unique_handle.h"
#include "base/watchdog.h"
#include "base/win_spawn.h"
#include "base/win_text.h"

namespace zib::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// Both ends non-inheritable.
std::optional<Pipe> make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return std::nullopt;
    return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

bool make_inheritable(const UniqueHandle& h) {
    return ::SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

struct Spawned {
    UniqueHandle process;
    UniqueHandle job;     // none when the child could not be put into one
    UniqueHandle input;   // our end of the child's standard input, when piped
    UniqueHandle output;  // our end of the child's standard output
    UniqueHandle error;   // our end of the child's standard error, when piped
};

// Ends the child and everything it started.
void end_child_tree(HANDLE job, HANDLE process) {
    if (job != nullptr) ::TerminateJobObject(job, 1);
    ::TerminateProcess(process, 1);
}

std::optional<Spawned> spawn_child(const ChildRequest& request) {
    UniqueHandle null_device;
    if (!request.input || !request.capture_stderr) {
        null_device = UniqueHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!null_device.valid()) return std::nullopt;
    }
    std::optional<Pipe> in_pipe;
    if (request.input) {
        in_pipe = make_pipe();
        if (!in_pipe) return std::nullopt;
    }
    std::optional<Pipe> out_pipe = make_pipe();
    if (!out_pipe) return std::nullopt;
    std::optional<Pipe> err_pipe;
    if (request.capture_stderr) {
        err_pipe = make_pipe();
        if (!err_pipe) return std::nullopt;
    }

    const UniqueHandle& child_in = in_pipe ? in_pipe->read : null_device;
    const UniqueHandle& child_out = out_pipe->write;
    const UniqueHandle& child_err = err_pipe ? err_pipe->write : null_device;

    // Each handle once in the list (the null device may serve two streams).
    std::vector<HANDLE> inherited;
    for (const UniqueHandle* h : {&child_in, &child_out, &child_err}) {
        bool seen = false;
        for (HANDLE other : inherited) seen = seen || other == h->get();
        if (seen) continue;
        if (!make_inheritable(*h)) return std::nullopt;
        inherited.push_back(h->get());
    }
    HandleListAttribute attribute(inherited);
    if (!attribute.ok()) return std::nullopt;

    STARTUPINFOEXW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.get();
    startup.StartupInfo.hStdOutput = child_out.get();
    startup.StartupInfo.hStdError = child_err.get();
    startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute.get());

    std::wstring command_line;
    append_argument(command_line, utf8_to_wide(request.program));
    for (const std::string& arg : request.args) append_argument(command_line, utf8_to_wide(arg));

    PROCESS_INFORMATION info;
    ::ZeroMemory(&info, sizeof info);
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &startup.StartupInfo, &info)) {
        return std::nullopt;
    }
    Spawned spawned;
    spawned.process = UniqueHandle(info.hProcess);
    UniqueHandle thread(info.hThread);

    spawned.job = UniqueHandle(::CreateJobObjectW(nullptr, nullptr));
    if (spawned.job.valid() &&
        !::AssignProcessToJobObject(spawned.job.get(), spawned.process.get()))
        spawned.job.reset();
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        end_child_tree(spawned.job.get(), spawned.process.get());
        ::WaitForSingleObject(spawned.process.get(), INFINITE);
        return std::nullopt;
    }

    // The child's ends (and the null device) close as this scope ends; we
    // keep only our own ends.
    if (in_pipe) spawned.input = std::move(in_pipe->write);
    spawned.output = std::move(out_pipe->read);
    if (err_pipe) spawned.error = std::move(err_pipe->read);
    return spawned;
}

// Reads one pipe to its end on a thread of its own, so that both output
// pipes drain together and neither can fill up and stall the child.
struct Drain {
    std::string bytes;
    DWORD error = 0;  // a failed read; 0 when the pipe simply ended
};

void drain_pipe(HANDLE pipe, Drain& drain) {
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_BROKEN_PIPE) drain.error = err;
            return;
        }
        // A zero-byte read is a zero-byte write by the child, not the end.
        drain.bytes.append(buffer, n);
    }
}

// Joins the reader threads on every way out.
struct Readers {
    std::thread output;
    std::thread error;
    ~Readers() { join(); }
    void join() {
        if (output.joinable()) output.join();
        if (error.joinable()) error.join();
    }
};

// Writes the whole input on a thread of its own, retrying partial writes;
// any failure ends the writing. The calling thread waits for it at most
// the timeout, then cancels the write: a child that never reads its input
// cannot hold the caller.
struct InputFeed {
    HANDLE pipe;
    std::string_view bytes;
};

DWORD WINAPI feed_input(LPVOID parameter) {
    auto* feed = static_cast<InputFeed*>(parameter);
    std::string_view rest = feed->bytes;
    while (!rest.empty()) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(rest.size(), std::numeric_limits<DWORD>::max() / 2));
        DWORD written = 0;
        if (!::WriteFile(feed->pipe, rest.data(), chunk, &written, nullptr)) break;
        rest.remove_prefix(written);
    }
    return 0;
}

void write_input(UniqueHandle& input, const std::string& bytes,
                 std::optional<milliseconds> timeout) {
    InputFeed feed{input.get(), bytes};
    UniqueHandle writer(::CreateThread(nullptr, 0, feed_input, &feed, 0, nullptr));
    if (!writer.valid())
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    DWORD wait_ms = INFINITE;
    if (timeout) {
        wait_ms = static_cast<DWORD>(std::min<milliseconds::rep>(
            timeout->count(), static_cast<milliseconds::rep>(INFINITE - 1)));
    }
    if (::WaitForSingleObject(writer.get(), wait_ms) == WAIT_TIMEOUT) {
        // A cancel that comes just before the write starts is missed, so it
        // is repeated until the thread has ended.
        do {
            ::CancelSynchronousIo(writer.get());
        } while (::WaitForSingleObject(writer.get(), 20) == WAIT_TIMEOUT);
    }
    input.reset();
}

}  // namespace

ChildResult run_child(const ChildRequest& request) {
    ChildResult result;
    std::optional<Spawned> child = spawn_child(request);
    if (!child) return result;
    result.started = true;

    Drain out;
    Drain err;
    std::optional<Watchdog> watchdog;
    {
        Readers readers;
        try {
            readers.output = std::thread(drain_pipe, child->output.get(), std::ref(out));
            if (child->error.valid())
                readers.error = std::thread(drain_pipe, child->error.get(), std::ref(err));
            // The input goes in before the watchdog starts, while the
            // readers already drain the output.
            if (child->input.valid()) write_input(child->input, *request.input, request.timeout);
            // When its deadline passes first the watchdog ends the child's
            // job (and the child itself, should it be in none).
            if (request.timeout) {
                const HANDLE job = child->job.get();
                const HANDLE process = child->process.get();
                watchdog.emplace(*request.timeout,
                                 [job, process] { end_child_tree(job, process); });
            }
        } catch (...) {
            end_child_tree(child->job.get(), child->process.get());
            readers.join();
            ::WaitForSingleObject(child->process.get(), INFINITE);
            throw;
        }
        readers.join();
    }
    child->output.reset();
    child->error.reset();

    if (::WaitForSingleObject(child->process.get(), INFINITE) == WAIT_FAILED) {
        result.io_error = system_error_text(::GetLastError());
    } else {
        DWORD code = 1;
        if (::GetExitCodeProcess(child->process.get(), &code))
            result.exit_code = static_cast<int>(code);
        else
            result.io_error = system_error_text(::GetLastError());
    }
    if (watchdog) {
        watchdog->finish();
        result.timed_out = watchdog->expired();
    }
    if (!result.io_error && out.error != 0) result.io_error = system_error_text(out.error);
    if (!result.io_error && err.error != 0) result.io_error = system_error_text(err.error);

    result.out = std::move(out.bytes);
    result.err = std::move(err.bytes);
    return result;
}

}  // namespace zib::detail
