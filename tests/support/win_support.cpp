/*
 * Starts child programs for Windows tests and collects how they end. UTF-8 arguments are widened
 * and quoted into one command line, which goes to CreateProcessW together with three inheritable
 * standard handles. The child is then either held by a WinChild, which ends it on destruction if
 * it still runs, or run to its end with its output read back from temporary files. A handle that
 * cannot be opened or a program that cannot be started throws std::runtime_error.
 */
#include "support/win_support.h"

#include <windows.h>

#include <stdexcept>
#include <utility>

#include "base/utf8.h"
#include "support/test_support.h"

namespace zib::test {

namespace fs = std::filesystem;

std::wstring widen(const std::string& utf8) {
    return path_from_utf8(utf8).native();
}

// A returned length equal to the buffer size means the path was cut, so the buffer doubles, from
// 260 characters to 520 and so on, until the length comes out smaller.
fs::path own_bin_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

fs::path test_child_exe() {
    return own_bin_dir() / "zib_test_child.exe";
}

void append_quoted(std::wstring& command_line, const std::wstring& arg) {
    if (!command_line.empty()) command_line += L' ';
    command_line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            command_line.append(backslashes * 2 + 1, L'\\');
        } else {
            command_line.append(backslashes, L'\\');
        }
        backslashes = 0;
        command_line += c;
    }
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
}

namespace {

std::wstring command_line_of(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring line;
    append_quoted(line, program.native());
    for (const std::string& a : args) append_quoted(line, widen(a));
    return line;
}

HANDLE open_inheritable(const fs::path& p, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path_display(p));
    return h;
}

// Starts `program` with the three standard handles given, without a console
// window, and closes those handles in this process. Returns the process; its
// thread handle is closed.
PROCESS_INFORMATION start_with_handles(const fs::path& program,
                                       const std::vector<std::string>& args, HANDLE in, HANDLE out,
                                       HANDLE err) {
    // CreateProcessW may write into its command line, so it gets a modifiable string of its own.
    std::wstring line = command_line_of(program, args);
    STARTUPINFOW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info;
    const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    ::CloseHandle(in);
    ::CloseHandle(out);
    // WinChild::start passes one handle as both output and error, and it must be closed only once.
    if (err != out) ::CloseHandle(err);
    // Tested after the closing above, so a failed start leaves none of the three handles open.
    if (!ok) throw std::runtime_error("cannot start " + path_display(program));
    ::CloseHandle(info.hThread);
    return info;
}

}  // namespace

WinChild WinChild::start(const fs::path& program, const std::vector<std::string>& args) {
    HANDLE null_in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE null_out = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    const PROCESS_INFORMATION info = start_with_handles(program, args, null_in, null_out, null_out);
    return WinChild(info.hProcess, info.dwProcessId);
}

// The source is left with a null handle, which turns its release() into a no-op, so only the new
// owner ends the child.
WinChild::WinChild(WinChild&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)), pid_(other.pid_) {}

WinChild::~WinChild() {
    release();
}

bool WinChild::wait(std::chrono::milliseconds timeout) const {
    return ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

std::optional<std::uint32_t> WinChild::exit_code() const {
    // Comes first because GetExitCodeProcess does not fail for a running process but reports code
    // 259.
    if (!wait(std::chrono::milliseconds(0))) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
}

void WinChild::release() {
    if (process_ == nullptr) return;
    if (!wait(std::chrono::milliseconds(0))) {
        ::TerminateProcess(process_, 99);
        ::WaitForSingleObject(process_, 5000);
    }
    ::CloseHandle(process_);
    process_ = nullptr;
}

CapturedRun run_captured(const fs::path& program, const std::vector<std::string>& args) {
    // Must outlive the reading of both files below, which its destructor deletes. With files
    // instead of pipes, the child can print any amount without a reader keeping up.
    TempDir io;
    HANDLE in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open_inheritable(io.path() / "out", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open_inheritable(io.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
    const PROCESS_INFORMATION info = start_with_handles(program, args, in, out, err);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    CapturedRun run;
    run.exit_code = code;
    run.out = read_file(io.path() / "out");
    run.err = read_file(io.path() / "err");
    return run;
}

}  // namespace zib::test
