#pragma once
// The program's command line and standard streams, made the same on every
// platform for the life of one run: arguments are UTF-8 text, output bytes
// go out as written, and a reader that closed the pipe makes a write fail
// instead of ending the process. Platform code is in console_posix.cpp and
// console_win.cpp; windows.h stays out of this header.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace zib::cli
