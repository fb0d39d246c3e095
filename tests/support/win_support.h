#pragma once
// Helpers for the Windows-only tests: the helper program built beside the
// tests, and child processes started and owned by a test. No Windows header
// is needed to use them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zib::test {

// The directory of the running test executable.
std::filesystem::path own_bin_dir();

// zib_test_child.exe beside the test executable (see win_test_child.cpp).
std::filesystem::path test_child_exe();

// A child process started by a test, with its standard streams on the null
// device. The object owns the process handle (so the pid stays reserved
// while it lives) and ends a child that is still running when it goes.
class WinChild {
  public:
    // Starts the program with the arguments (UTF-8), quoted for the C runtime.
    static WinChild start(const std::filesystem::path& program,
                          const std::vector<std::string>& args);
    WinChild(WinChild&& other) noexcept;
    WinChild& operator=(WinChild&&) = delete;
    WinChild(const WinChild&) = delete;
    ~WinChild();

    std::uint32_t pid() const { return pid_; }
    // True when the child ended within the time.
    bool wait(std::chrono::milliseconds timeout) const;
    // The exit code of an ended child; nothing while it runs.
    std::optional<std::uint32_t> exit_code() const;
    // Closes the handle (ending the child first when it still runs).
    void release();

  private:
    WinChild(void* process, std::uint32_t pid) : process_(process), pid_(pid) {}
    void* process_ = nullptr;
    std::uint32_t pid_ = 0;
};

// What a program printed and how it ended.
struct CapturedRun {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
};

// Runs the program with the arguments (UTF-8) to its end, its standard
// output and error captured to files, standard input the null device.
CapturedRun run_captured(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

// Appends one argument to a command line, quoted for the C runtime.
void append_quoted(std::wstring& command_line, const std::wstring& arg);

std::wstring widen(const std::string& utf8);

}  // namespace zib::test
