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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/subprocess.h"

namespace zib::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// One owned handle; INVALID_HANDLE_VALUE is stored as "none".
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    void reset() {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// The system's message for an error code, without its trailing line break.
std::string error_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

// Appends one argument quoted so that the C runtime's command-line parser
// (and git's) gives it back unchanged: backslashes are literal except
// before a double quote, where each is doubled and the quote escaped.
void append_argument(std::wstring& command_line, const std::wstring& arg) {
    if (!command_line.empty()) command_line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += arg;
        return;
    }
    command_line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // Doubled so that the closing quote stays a quote.
            command_line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            command_line.append(backslashes * 2 + 1, L'\\');
            command_line += L'"';
        } else {
            command_line.append(backslashes, L'\\');
            command_line += *it;
        }
    }
    command_line += L'"';
}

struct Pipe {
    Handle read;
    Handle write;
};

// Both ends non-inheritable.
std::optional<Pipe> make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return std::nullopt;
    return Pipe{Handle(read), Handle(write)};
}

bool make_inheritable(const Handle& h) {
    return ::SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

// The attribute list that restricts inheritance to exactly these handles.
class HandleListAttribute {
  public:
    explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return;
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) return;
        initialized_ = true;
        ok_ = ::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          handles_.data(), handles_.size() * sizeof(HANDLE),
                                          nullptr, nullptr) != 0;
    }
    ~HandleListAttribute() {
        if (initialized_) ::DeleteProcThreadAttributeList(get());
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<HANDLE> handles_;  // must outlive CreateProcessW
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    bool ok_ = false;
};

struct Spawned {
    Handle process;
    Handle job;     // none when the child could not be put into one
    Handle input;   // our end of the child's standard input, when piped
    Handle output;  // our end of the child's standard output
    Handle error;   // our end of the child's standard error, when piped
};

// Ends the child and everything it started.
void end_child_tree(HANDLE job, HANDLE process) {
    if (job != nullptr) ::TerminateJobObject(job, 1);
    ::TerminateProcess(process, 1);
}

std::optional<Spawned> spawn_child(const ChildRequest& request) {
    Handle null_device;
    if (!request.input || !request.capture_stderr) {
        null_device = Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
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

    const Handle& child_in = in_pipe ? in_pipe->read : null_device;
    const Handle& child_out = out_pipe->write;
    const Handle& child_err = err_pipe ? err_pipe->write : null_device;

    // Each handle once in the list (the null device may serve two streams).
    std::vector<HANDLE> inherited;
    for (const Handle* h : {&child_in, &child_out, &child_err}) {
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
    startup.lpAttributeList = attribute.get();

    std::wstring command_line;
    append_argument(command_line, widen(request.program));
    for (const std::string& arg : request.args) append_argument(command_line, widen(arg));

    PROCESS_INFORMATION info;
    ::ZeroMemory(&info, sizeof info);
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &startup.StartupInfo, &info)) {
        return std::nullopt;
    }
    Spawned spawned;
    spawned.process = Handle(info.hProcess);
    Handle thread(info.hThread);

    spawned.job = Handle(::CreateJobObjectW(nullptr, nullptr));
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

void write_input(Handle& input, const std::string& bytes, std::optional<milliseconds> timeout) {
    InputFeed feed{input.get(), bytes};
    Handle writer(::CreateThread(nullptr, 0, feed_input, &feed, 0, nullptr));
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

// The watchdog: one thread waiting for the completion signal until the
// deadline. When the deadline passes first it sets the timed-out flag and
// ends the child's job (and the child itself, should it be in none).
class Watchdog {
  public:
    Watchdog(HANDLE job, HANDLE process, milliseconds timeout)
        : job_(job), process_(process), timeout_(timeout) {
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    bool timed_out() const { return timed_out_.load(std::memory_order_relaxed); }

  private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = steady_clock::now() + timeout_;
        if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
        lock.unlock();
        timed_out_.store(true, std::memory_order_relaxed);
        end_child_tree(job_, process_);
    }

    HANDLE job_;      // borrowed: outlives the watchdog
    HANDLE process_;  // borrowed: outlives the watchdog
    milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> timed_out_{false};
    std::thread thread_;  // last: started once everything above exists
};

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
            if (request.timeout)
                watchdog.emplace(child->job.get(), child->process.get(), *request.timeout);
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
        result.io_error = error_message(::GetLastError());
    } else {
        DWORD code = 1;
        if (::GetExitCodeProcess(child->process.get(), &code))
            result.exit_code = static_cast<int>(code);
        else
            result.io_error = error_message(::GetLastError());
    }
    if (watchdog) {
        watchdog->finish();
        result.timed_out = watchdog->timed_out();
    }
    if (!result.io_error && out.error != 0) result.io_error = error_message(out.error);
    if (!result.io_error && err.error != 0) result.io_error = error_message(err.error);

    result.out = std::move(out.bytes);
    result.err = std::move(err.bytes);
    return result;
}

}  // namespace zib::detail
