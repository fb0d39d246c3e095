#pragma once
// The program's command line and standard streams, made the same on every
// platform for the life of one run: arguments are UTF-8 text, output bytes
// go out as written, and a reader that closed the pipe makes a write fail
// instead of ending the process. Platform code is in console_posix.cpp and
// console_win.cpp; windows.h stays out of this header.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zib::cli {

class Console {
  public:
    // Takes the arguments main received. On Windows they are read again
    // from the system as UTF-16 and converted, because the C runtime's are
    // in the ANSI code page and lose every character outside it; an
    // argument that is not valid UTF-16 is kept in a lossy form for the
    // message and remembered, so that it is refused, never altered.
    Console(int argc, char** argv);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }
    // The index of the first argument the system could not give as text.
    std::optional<std::size_t> first_invalid() const { return first_invalid_; }

  private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
    std::optional<std::size_t> first_invalid_;
#ifdef _WIN32
    unsigned old_code_page_ = 0;  // the console's own, 0 without one
#endif
};

// True when the file descriptor is a terminal (a console on Windows).
bool is_terminal(int fd);

// Reads what standard input has, up to `size` bytes, blocking until there is
// some, past the C library's buffering: the count, 0 at its end, negative
// when it failed.
long long read_standard_input(char* data, std::size_t size);

// What standard input held, up to a limit: its bytes as they came, and
// whether there was more.
struct StandardInput {
    std::string bytes;
    bool more = false;
};

// Standard input to its end, or to `limit` bytes, past the C library's
// buffering; why not when a read failed.
Result<StandardInput, Error> read_standard_input_text(std::size_t limit);

// Writes all of `bytes` to standard output past the C library's buffering
// (what it buffered must have been flushed before): false when a write
// failed.
bool write_standard_output(std::string_view bytes);

// Starts `run` on a thread of its own that takes none of the process's
// signals: they stay with the threads that wait for them (a perch that
// serves ends on SIGTERM as it should, whatever else runs).
std::thread start_signal_free_thread(std::function<void()> run);

// Lines for standard output, written by a thread of their own, so that
// whoever posts one never waits for the output: a reader that does not
// read holds up only these lines. Past `cap` bytes waiting, a line is
// dropped, and the next one that fits says how many were. Once a write has
// failed, nothing more is written.
class OutputFeed {
  public:
    explicit OutputFeed(std::size_t cap = std::size_t{1} << 20);
    // Writes what is waiting, for a moment at most: an output that does not
    // take it then is left to the writer thread, which the end of the
    // process ends.
    ~OutputFeed();
    OutputFeed(const OutputFeed&) = delete;
    OutputFeed& operator=(const OutputFeed&) = delete;

    void post(std::string_view line);

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread writer_;
};

}  // namespace zib::cli
