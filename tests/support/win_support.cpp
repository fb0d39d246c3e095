/*
 * Gives tests on Windows and under Wine links of whichever kind can be made, child processes with
 * chosen standard handles, and the paths of the test programs. make_link tries the kinds in turn
 * and tells which one it got. WinChild::start and run_captured both start their child through
 * start_with_handles, which takes over the handles passed to it. A WinChild then owns the process
 * and ends it when the object goes, while run_captured waits for the end and reads the output back
 * from files.
 */
#include "support/win_support.h"

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "support/test_support.h"

namespace zib::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

DWORD attributes_of(const fs::path& p) {
    return ::GetFileAttributesW(p.c_str());
}

// A junction at link (made here as an empty directory) to the absolute
// directory target.
bool make_junction(const fs::path& link, const fs::path& target) {
    // A name already taken stops here, so the removal further down can only hit the directory made
    // by this call.
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring& print = target.native();
    // The mount point layout: tag, data length, reserved, then the offsets
    // and lengths of both names and the names, each ending in a null.
    const auto name_bytes = [](const std::wstring& s) {
        return static_cast<std::uint16_t>(s.size() * sizeof(wchar_t));
    };
    // Both names with a two-byte null each. For the target C:\t the substitute name takes 16 bytes
    // and the print name 8, so path_bytes is 28 and the buffer 44.
    const std::uint16_t path_bytes = static_cast<std::uint16_t>(
        name_bytes(substitute) + name_bytes(print) + 2 * sizeof(wchar_t));
    std::vector<unsigned char> buffer(16 + path_bytes, 0);
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    // The data length leaves out the first 8 bytes: 8 for the four name fields plus the names, 36
    // in that example. The substitute name starts at offset 0, the print name after it and its
    // null, at 18. The two name lengths do not count the nulls.
    const std::uint16_t fields[] = {static_cast<std::uint16_t>(8 + path_bytes),
                                    0,
                                    0,
                                    name_bytes(substitute),
                                    static_cast<std::uint16_t>(name_bytes(substitute) + 2),
                                    name_bytes(print)};
    std::memcpy(buffer.data(), &tag, sizeof tag);
    std::memcpy(buffer.data() + 4, fields, sizeof fields);
    std::memcpy(buffer.data() + 16, substitute.c_str(), name_bytes(substitute));
    // The 2 bytes skipped are the null between the names, already there in the zero-filled buffer.
    std::memcpy(buffer.data() + 16 + name_bytes(substitute) + 2, print.c_str(), name_bytes(print));

    bool made = false;
    // Backup semantics are needed to open a directory at all; the reparse point flag opens the
    // directory itself and not what it leads to.
    const HANDLE h =
        ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD returned = 0;
        made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
        ::CloseHandle(h);
    }
    // Success of the call alone is not enough: the attribute must show too. Otherwise the empty
    // directory goes, which frees the name for the next kind of link.
    if (made && has_reparse_point(link)) return true;
    ::RemoveDirectoryW(link.c_str());
    return false;
}

// A host symbolic link, made by the host's ln, which Wine starts for a
// program on its Z: drive (the host's root). Wine does not wait for such a
// program, so the link is waited for, within a bound.
bool make_host_link(const fs::path& link, const fs::path& relative_target) {
    const wchar_t* ln = L"Z:\\bin\\ln";
    if (!under_wine() || !present(ln)) return false;
    // The names in these tests have no blanks or quotes.
    std::wstring command_line =
        L"ln -s " + relative_target.generic_wstring() + L" " + link.filename().native();
    const std::wstring cwd = link.parent_path().native();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(ln, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(),
                          &startup, &process)) {
        return false;
    }
    if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
    if (process.hThread != nullptr) ::CloseHandle(process.hThread);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!present(link) && std::chrono::steady_clock::now() < deadline) ::Sleep(20);
    return present(link);
}

}  // namespace

bool under_wine() {
    // Wine's ntdll exports this function; that of Windows does not.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool present(const fs::path& p) {
    // On Windows these are the attributes of a link itself, so a link whose target is missing
    // still counts as present.
    return attributes_of(p) != INVALID_FILE_ATTRIBUTES;
}

bool has_reparse_point(const fs::path& p) {
    const DWORD a = attributes_of(p);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

LinkKind make_link(const fs::path& link, const fs::path& relative_target, bool directory) {
    // A symbolic link stores its target as text, and Windows does not follow forward slashes in
    // it.
    const fs::path preferred = fs::path(relative_target).make_preferred();
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (::CreateSymbolicLinkW(link.c_str(), preferred.c_str(), flags) && has_reparse_point(link)) {
        return LinkKind::reparse_point;
    }
    // Junctions lead to directories only and need an absolute target: the link C:\t\a\link with
    // the target ..\b gives C:\t\b. The link's path must therefore be absolute itself.
    if (directory && make_junction(link, (link.parent_path() / preferred).lexically_normal())) {
        return LinkKind::reparse_point;
    }
    if (make_host_link(link, relative_target)) return LinkKind::host_link;
    return LinkKind::none;
}

std::wstring widen(const std::string& utf8) {
    return path_from_utf8(utf8).native();
}

fs::path own_bin_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
        // A result that fills the buffer means the path was cut off, so the buffer is doubled,
        // from 260 to 520 and on, and the call repeated.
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

// Follows the rules by which the C runtime splits a command line: backslashes are special only
// before a quote. They are counted and held back until the next character shows which case it is.
// The quotes around each argument keep blanks together and let an empty argument survive.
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
            // Doubled so that they stay literal, plus one to escape the quote itself: a\"b becomes
            // a\\\"b.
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
    // TRUE makes the handle inheritable, without which the child could not use it.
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
    std::wstring line = command_line_of(program, args);
    STARTUPINFOW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info;
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    // Inheritance is on for the sake of the standard handles.
    const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    ::CloseHandle(in);
    ::CloseHandle(out);
    // WinChild::start passes one handle for both outputs, which must be closed only once. The
    // closing comes before the check of ok, so a failed start leaks none of them.
    if (err != out) ::CloseHandle(err);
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

// The source is left with a null handle, so its destructor does nothing and the process is ended
// by the new owner alone.
WinChild::WinChild(WinChild&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)), pid_(other.pid_) {}

WinChild::~WinChild() {
    release();
}

bool WinChild::wait(std::chrono::milliseconds timeout) const {
    return ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

std::optional<std::uint32_t> WinChild::exit_code() const {
    // Asked first because GetExitCodeProcess reports 259 for a process still running, which a real
    // exit code of 259 would equal.
    if (!wait(std::chrono::milliseconds(0))) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
}

void WinChild::release() {
    if (process_ == nullptr) return;
    // Termination only begins with the call, so up to 5 seconds are given for the process to be
    // gone. The handle set to null at the end makes a second release do nothing.
    if (!wait(std::chrono::milliseconds(0))) {
        ::TerminateProcess(process_, 99);
        ::WaitForSingleObject(process_, 5000);
    }
    ::CloseHandle(process_);
    process_ = nullptr;
}

CapturedRun run_captured(const fs::path& program, const std::vector<std::string>& args) {
    // Output goes to files because a child could fill a pipe and block while this process waits
    // for it. The wait has no bound, so the program must end by itself.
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
    // Read while io still lives, since its destructor removes the files.
    run.out = read_file(io.path() / "out");
    run.err = read_file(io.path() / "err");
    return run;
}

}  // namespace zib::test
