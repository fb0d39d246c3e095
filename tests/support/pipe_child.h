#pragma once
// A child program with pipes on all three standard streams, for tests that
// talk to a server over its standard input and output line by line. Every
// call that waits is bounded by a time-out; while the test writes, the
// child's output is read on, so that neither side can stall on a full pipe.
// The child (with whatever it started) is ended when the object goes. No
// platform header is needed to use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib::test {

// One change to the environment the child gets: the variable set to the
// value, or removed when there is none.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// The zib program of this build.
std::filesystem::path zib_program();

class PipeChild {
  public:
    // Starts the program with the arguments (UTF-8) in this process's
    // environment with the changes applied. Throws std::runtime_error when
    // the child cannot be started.
    static PipeChild start(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::vector<EnvChange>& env = {});

    PipeChild(PipeChild&& other) noexcept;
    PipeChild& operator=(PipeChild&& other) noexcept;
    PipeChild(const PipeChild&) = delete;
    PipeChild& operator=(const PipeChild&) = delete;
    ~PipeChild();

    // Writes every byte to the child's standard input. False when the input
    // is closed, the child closed its end, or it did not take everything
    // within the time-out (the input is closed then).
    bool write(std::string_view bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The child sees the end of its input.
    void close_stdin();

    // The next line of standard output, without its "\n"; nothing when no
    // complete line came within the time-out or the output ended first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads standard output to its end and returns what read_line has not
    // handed out yet; nothing when the output did not end within the time-out.
    std::optional<std::string> read_rest(std::chrono::milliseconds timeout);
    // Everything the child wrote to standard error so far.
    std::string err_text();

    // Waits for the child to end (reading its output meanwhile): its exit
    // code (128 + the signal's number when a POSIX signal ended it);
    // nothing when it still runs at the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    std::uint32_t pid() const;

    struct Impl;

  private:
    explicit PipeChild(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The first complete line in the buffer, taken out of it without its "\n".
inline std::optional<std::string> take_line(std::string& buffer) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

}  // namespace zib::test
