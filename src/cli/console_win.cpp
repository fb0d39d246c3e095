#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/win_text.h"
#include "cli/console.h"

namespace zib::cli {

namespace {

struct LocalDeleter {
    void operator()(wchar_t** p) const { ::LocalFree(p); }
};

}  // namespace

Console::Console(int argc, char** argv) : old_code_page_(::GetConsoleOutputCP()) {
    // Output is UTF-8, so a console shows it as such for the run, then gets
    // its own code page back.
    if (old_code_page_ != 0) ::SetConsoleOutputCP(CP_UTF8);
    // Bytes go out as written: a line ends in "\n" alone, as on every other
    // platform, so scripts see the same JSON text everywhere.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    int count = 0;
    const std::unique_ptr<wchar_t*, LocalDeleter> wide(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (wide && count > 0) {
        for (int i = 0; i < count; ++i) {
            std::optional<std::string> arg = wide_to_utf8_exact(wide.get()[i]);
            if (!arg) {
                if (!first_invalid_) first_invalid_ = static_cast<std::size_t>(i);
                arg = wide_to_utf8(wide.get()[i]);
            }
            args_.push_back(std::move(*arg));
        }
    } else {
        for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
    }
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

Console::~Console() {
    if (old_code_page_ != 0) ::SetConsoleOutputCP(old_code_page_);
}

bool is_terminal(int fd) {
    return ::_isatty(fd) != 0;
}

long long read_standard_input(char* data, std::size_t size) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(in, data, want, &got, nullptr)) {
        // The writer closed its end of the pipe: the end of input.
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long long>(got);
}

std::thread start_signal_free_thread(std::function<void()> run) {
    // Console control events come on a thread of their own here.
    return std::thread(std::move(run));
}

bool write_standard_output(std::string_view bytes) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(out, bytes.data(), want, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace zib::cli
