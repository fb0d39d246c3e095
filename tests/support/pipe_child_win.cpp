// The piped child on Windows: CreateProcessW with only the child's three
// pipe ends inherited (the explicit handle list), in a job object so that
// ending it ends what it started. The output pipes are read without
// blocking, by PeekNamedPipe in short rounds; the input is written on a
// thread of its own while the output is read on, and a write that is not
// taken within the time-out is cancelled.

// The explicit handle list and CancelSynchronousIo need Windows 7 headers.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/unique_handle.h"
#include "base/win_spawn.h"
#include "base/win_text.h"
#include "support/pipe_child.h"
#include "support/win_support.h"

namespace zib::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

fs::path zib_program() {
    return own_bin_dir() / "zib.exe";
}

struct PipeChild::Impl {
    UniqueHandle process;
    UniqueHandle job;  // none when the child could not be put into one
    DWORD pid = 0;
    UniqueHandle input;
    UniqueHandle output;
    UniqueHandle error;
    std::string out;  // read from standard output, not yet handed out
    std::string err;

    ~Impl() {
        if (!process.valid()) return;
        if (::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            if (job.valid()) ::TerminateJobObject(job.get(), 99);
            ::TerminateProcess(process.get(), 99);
            ::WaitForSingleObject(process.get(), 10000);
        }
    }
};

namespace {

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// Both ends non-inheritable.
Pipe make_pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
    return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

// Reads what the pipe holds now, without blocking. False when nothing was
// there; the end of the pipe (or a failure) closes the handle.
bool read_available(UniqueHandle& pipe, std::string& into) {
    if (!pipe.valid()) return false;
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe.reset();
        return false;
    }
    if (available == 0) return false;
    char buffer[65536];
    DWORD n = 0;
    const DWORD want = std::min<DWORD>(available, sizeof buffer);
    if (!::ReadFile(pipe.get(), buffer, want, &n, nullptr)) {
        pipe.reset();
        return false;
    }
    into.append(buffer, n);
    return n > 0;
}

// One round: reads what both output pipes hold; when neither held anything,
// sleeps a little (never past the deadline).
void pump(PipeChild::Impl& c, steady_clock::time_point deadline) {
    const bool got_out = read_available(c.output, c.out);
    const bool got_err = read_available(c.error, c.err);
    if (got_out || got_err) return;
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    ::Sleep(static_cast<DWORD>(std::clamp<milliseconds::rep>(left, 0, 5)));
}

struct InputFeed {
    HANDLE pipe;
    std::string_view bytes;
    bool failed = false;
};

DWORD WINAPI feed_input(LPVOID parameter) {
    auto* feed = static_cast<InputFeed*>(parameter);
    while (!feed->bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(feed->bytes.size(), std::numeric_limits<DWORD>::max() / 2));
        DWORD written = 0;
        if (!::WriteFile(feed->pipe, feed->bytes.data(), chunk, &written, nullptr)) {
            feed->failed = true;
            break;
        }
        feed->bytes.remove_prefix(written);
    }
    return 0;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment block with the changes applied (names compare
// without case, as Windows does).
std::wstring environment_with(const std::vector<EnvChange>& changes) {
    std::wstring block;
    wchar_t* strings = ::GetEnvironmentStringsW();
    if (strings == nullptr) throw std::runtime_error("GetEnvironmentStringsW failed");
    for (const wchar_t* e = strings; *e != L'\0'; e += std::wcslen(e) + 1) {
        const std::wstring_view entry(e);
        // "=C:=C:\..." entries start with '='; their name runs to the second.
        const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
        const bool changed = std::any_of(changes.begin(), changes.end(), [&](const EnvChange& c) {
            return same_name(utf8_to_wide(c.name), name);
        });
        if (changed) continue;
        block.append(entry);
        block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(strings);
    for (const EnvChange& c : changes) {
        if (!c.value) continue;
        block += utf8_to_wide(c.name) + L"=" + utf8_to_wide(*c.value);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

PipeChild PipeChild::start(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<EnvChange>& env) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    for (const UniqueHandle* h : {&in.read, &out.write, &err.write}) {
        if (!::SetHandleInformation(h->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            throw std::runtime_error("SetHandleInformation failed");
    }
    detail::HandleListAttribute attribute({in.read.get(), out.write.get(), err.write.get()});
    if (!attribute.ok()) throw std::runtime_error("cannot make the inherited handle list");

    STARTUPINFOEXW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.read.get();
    startup.StartupInfo.hStdOutput = out.write.get();
    startup.StartupInfo.hStdError = err.write.get();
    startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute.get());

    std::wstring command_line;
    detail::append_argument(command_line, program.native());
    for (const std::string& a : args) detail::append_argument(command_line, utf8_to_wide(a));
    std::wstring environment = environment_with(env);

    PROCESS_INFORMATION info;
    ::ZeroMemory(&info, sizeof info);
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                          environment.data(), nullptr, &startup.StartupInfo, &info)) {
        throw std::runtime_error("cannot start " + program.string());
    }
    auto impl = std::make_unique<Impl>();
    impl->process = UniqueHandle(info.hProcess);
    impl->pid = info.dwProcessId;
    const UniqueHandle thread(info.hThread);
    impl->job = UniqueHandle(::CreateJobObjectW(nullptr, nullptr));
    if (impl->job.valid() && !::AssignProcessToJobObject(impl->job.get(), impl->process.get()))
        impl->job.reset();
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1))
        throw std::runtime_error("cannot resume " + program.string());
    // The child's ends close as the pipes go; we keep ours.
    impl->input = std::move(in.write);
    impl->output = std::move(out.read);
    impl->error = std::move(err.read);
    return PipeChild(std::move(impl));
}

PipeChild::PipeChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeChild::PipeChild(PipeChild&& other) noexcept = default;
PipeChild& PipeChild::operator=(PipeChild&& other) noexcept = default;
PipeChild::~PipeChild() = default;

bool PipeChild::write(std::string_view bytes, milliseconds timeout) {
    if (!impl_->input.valid()) return false;
    if (bytes.empty()) return true;
    const auto deadline = steady_clock::now() + timeout;
    InputFeed feed{impl_->input.get(), bytes};
    const UniqueHandle writer(::CreateThread(nullptr, 0, feed_input, &feed, 0, nullptr));
    if (!writer.valid()) throw std::runtime_error("CreateThread failed");
    while (::WaitForSingleObject(writer.get(), 0) == WAIT_TIMEOUT) {
        if (steady_clock::now() >= deadline) {
            // A cancel that comes just before the write starts is missed, so
            // it is repeated until the thread has ended.
            do {
                ::CancelSynchronousIo(writer.get());
            } while (::WaitForSingleObject(writer.get(), 20) == WAIT_TIMEOUT);
            impl_->input.reset();
            return false;
        }
        pump(*impl_, deadline);
    }
    if (feed.failed) impl_->input.reset();
    return !feed.failed;
}

void PipeChild::close_stdin() {
    impl_->input.reset();
}

std::optional<std::string> PipeChild::read_line(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (std::optional<std::string> line = take_line(impl_->out)) return line;
        if (!impl_->output.valid() || steady_clock::now() >= deadline) return std::nullopt;
        pump(*impl_, deadline);
    }
}

std::optional<std::string> PipeChild::read_rest(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (impl_->output.valid()) {
        if (steady_clock::now() >= deadline) return std::nullopt;
        pump(*impl_, deadline);
    }
    return std::exchange(impl_->out, std::string());
}

std::string PipeChild::err_text() {
    while (read_available(impl_->error, impl_->err)) {
    }
    return impl_->err;
}

std::optional<int> PipeChild::wait_exit(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (::WaitForSingleObject(impl_->process.get(), 0) == WAIT_TIMEOUT) {
        if (steady_clock::now() >= deadline) return std::nullopt;
        pump(*impl_, deadline);
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process.get(), &code)) return std::nullopt;
    return static_cast<int>(code);
}

std::uint32_t PipeChild::pid() const {
    return impl_->pid;
}

}  // namespace zib::test
