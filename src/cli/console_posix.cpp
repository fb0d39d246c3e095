#include <signal.h>  // IWYU pragma: keep
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "cli/console.h"

namespace zib::cli {

Console::Console(int argc, char** argv) {
    // A reader that closed the pipe makes a write fail with EPIPE, which the
    // output check reports, instead of ending the process silently. The git
    // children of the doctor are started with the default action again.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
    for (std::string& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

Console::~Console() = default;

bool is_terminal(int fd) {
    return ::isatty(fd) != 0;
}

long long read_standard_input(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::thread start_signal_free_thread(std::function<void()> run) {
    // A new thread starts with the mask of the one that makes it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    const bool blocked = ::pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
    std::thread thread(std::move(run));
    if (blocked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

bool write_standard_output(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace zib::cli
