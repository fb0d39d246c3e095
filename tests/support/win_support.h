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

// How a link made by a test behaves on this system.
enum class LinkKind {
    // No link could be made here.
    none,
    // A reparse point (symbolic link or junction): opened and removed as
    // itself.
    reparse_point,
    // A host symbolic link under Wine, which cannot make reparse points: it
    // is listed as a reparse point when it leads to a directory and as a
    // plain file when it leads to a file, and every open follows it. Nothing
    // here can remove it without removing what it leads to, so the
    // operations must leave it in place.
    host_link,
};

inline constexpr const char* kNoLinks =
    "no symbolic link, junction or host link can be made here (Wine 8 reports success from "
    "CreateSymbolicLinkW without making a link, and refuses FSCTL_SET_REPARSE_POINT)";

// True when the program runs under Wine.
bool under_wine();
// True when anything is at the path.
bool present(const std::filesystem::path& p);
// True when something is at the path and carries a reparse point.
bool has_reparse_point(const std::filesystem::path& p);

// A link at link to relative_target (relative to the link's directory,
// which must exist and lead to an existing file or directory): a symbolic
// link, else for a directory a junction, else under Wine a host link.
LinkKind make_link(const std::filesystem::path& link, const std::filesystem::path& relative_target,
                   bool directory);

std::wstring widen(const std::string& utf8);

}  // namespace zib::test
