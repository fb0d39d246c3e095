// A small Windows program that the Windows tests start as a child: copied
// into a temporary directory as git.exe it stands in for git, and it serves
// as a process to probe and end. What it does is chosen by its first
// argument:
//
// Leading "-C DIR" pairs (as git takes them) are passed over when the mode
// is chosen.
//
//   args A B ...     prints every argument but the mode itself, "-C DIR"
//                    included, each on a line of its own (UTF-8)
//   out TEXT         prints TEXT as it is, without a line break
//   bad-utf8         prints the bytes "a", 0xFF, "b"
//   fail TEXT        prints TEXT and a line break to standard error, exits 1
//   err TEXT N       prints TEXT to standard error, without a line break,
//                    and exits with code N
//   line TEXT MS     prints TEXT and a line break, then sleeps MS
//                    milliseconds and exits 0
//   exit N           exits with code N
//   sleep MS         sleeps MS milliseconds, then exits 0
//   cat              copies standard input to standard output
//   tree FILE MS     starts "sleep MS" as a child of its own that shares its
//                    standard streams, writes that child's pid to FILE, then
//                    sleeps MS milliseconds
//   console          prints "window" when it has a console window, else
//                    "no-window"
//   lock ROOT FILE MS
//                    takes the owner lock on FILE below ROOT (as a perch
//                    takes its own), then sleeps MS milliseconds; exits 67
//                    when it cannot take it
//
// Output goes straight to the standard handles, never through the C
// runtime's text mode, so the bytes are exactly the ones named here.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/owner_lock.h"

namespace {

std::string narrow(const wchar_t* wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

void write_all(DWORD which, const std::string& bytes) {
    HANDLE h = ::GetStdHandle(which);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                         nullptr))
            return;
        done += n;
    }
}

int run(std::vector<std::wstring> all) {
    std::size_t at = 1;
    while (at + 1 < all.size() && all[at] == L"-C") at += 2;
    if (at >= all.size()) return 64;
    const std::wstring mode = all[at];
    if (mode == L"args") {
        std::string text;
        for (std::size_t i = 1; i < all.size(); ++i)
            if (i != at) text += narrow(all[i].c_str()) + "\n";
        write_all(STD_OUTPUT_HANDLE, text);
        return 0;
    }
    // The mode and what follows it, as the other modes see them.
    const std::vector<std::wstring> args(all.begin() + static_cast<std::ptrdiff_t>(at) - 1,
                                         all.end());
    if (mode == L"out" && args.size() == 3) {
        write_all(STD_OUTPUT_HANDLE, narrow(args[2].c_str()));
        return 0;
    }
    if (mode == L"bad-utf8") {
        write_all(STD_OUTPUT_HANDLE,
                  "a\xff"
                  "b");
        return 0;
    }
    if (mode == L"fail" && args.size() == 3) {
        write_all(STD_ERROR_HANDLE, narrow(args[2].c_str()) + "\n");
        return 1;
    }
    if (mode == L"err" && args.size() == 4) {
        write_all(STD_ERROR_HANDLE, narrow(args[2].c_str()));
        return std::stoi(args[3]);
    }
    if (mode == L"line" && args.size() == 4) {
        write_all(STD_OUTPUT_HANDLE, narrow(args[2].c_str()) + "\n");
        ::Sleep(static_cast<DWORD>(std::stoul(args[3])));
        return 0;
    }
    if (mode == L"exit" && args.size() == 3) return std::stoi(args[2]);
    if (mode == L"sleep" && args.size() == 3) {
        ::Sleep(static_cast<DWORD>(std::stoul(args[2])));
        return 0;
    }
    if (mode == L"cat") {
        char buffer[4096];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) ||
                n == 0)
                return 0;
            write_all(STD_OUTPUT_HANDLE, std::string(buffer, n));
        }
    }
    if (mode == L"tree" && args.size() == 4) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" sleep " + args[3];
        STARTUPINFOW startup;
        ::ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info;
        // The grandchild inherits every inheritable handle, our pipe ends
        // among them, so it keeps the caller's pipes open while it lives.
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info))
            return 65;
        const std::string pid = std::to_string(info.dwProcessId);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        HANDLE file = ::CreateFileW(args[2].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 66;
        DWORD n = 0;
        ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
        ::CloseHandle(file);
        ::Sleep(static_cast<DWORD>(std::stoul(args[3])));
        return 0;
    }
    if (mode == L"lock" && args.size() == 5) {
        const auto lock =
            zib::OwnerLock::take(std::filesystem::path(args[2]), std::filesystem::path(args[3]));
        if (lock.is_err()) return 67;
        ::Sleep(static_cast<DWORD>(std::stoul(args[4])));
        return 0;
    }
    if (mode == L"console") {
        write_all(STD_OUTPUT_HANDLE, ::GetConsoleWindow() != nullptr ? "window" : "no-window");
        return 0;
    }
    return 64;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return 70;
    std::vector<std::wstring> args(argv, argv + argc);
    ::LocalFree(argv);
    return run(args);
}
