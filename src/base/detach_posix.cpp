// Starting a detached child on POSIX systems.
//
// The child is forked and, before it runs the program, leaves our session
// (setsid: a session and process group of its own, no controlling
// terminal), takes the null device as standard input, one pipe as standard
// output and another as standard error, and gets the default SIGPIPE action
// and an empty signal mask back, whatever this process ignores or blocks.
// Every descriptor we open is close-on-exec, so the pipes reach no other
// child; one more close-on-exec pipe carries the errno of a failed exec
// back, and its end of file tells us the program runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/child_pipes_posix.h"
#include "base/detach.h"
#include "base/unique_handle.h"

namespace zib {
namespace detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often a wait for output also looks whether the child has ended: a
// child can end while something it started still holds the pipe open.
constexpr milliseconds poll_slice{20};

// The forked child, up to the program. Only async-signal-safe calls: the
// parent may have other threads, whose locks the child inherits held.
[[noreturn]] void run_child(const char* program, char* const* argv, int output, int errors,
                            int null_device, int exec_status,
                            const struct sigaction& default_action) {
    sigset_t no_signals;
    sigemptyset(&no_signals);
    if (::setsid() >= 0 && ::dup2(output, 1) >= 0 && ::dup2(errors, 2) >= 0 &&
        ::dup2(null_device, 0) >= 0 && ::sigaction(SIGPIPE, &default_action, nullptr) == 0 &&
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr) == 0) {
        ::execv(program, argv);
    }
    const int err = errno;
    if (::write(exec_status, &err, sizeof err) < 0) {
        // Nothing more to do: the parent sees the exit code.
    }
    ::_exit(127);
}

// Reads what the non-blocking descriptor holds now. True at end of file
// (a failed read counts as the end: nothing more will come).
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Whether the child has ended, without reaping it. A child that cannot be
// waited for (this process lets the system reap its children) counts as
// ended.
bool has_ended(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

// Waits up to `wait` for one of the pipes that are still open to become
// readable; returns early when a signal interrupts.
void wait_readable(const int (&fds)[2], const bool (&at_end)[2], milliseconds wait) {
    pollfd slots[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
        if (!at_end[i]) slots[count++] = pollfd{fds[i], POLLIN, 0};
    }
    ::poll(slots, count, static_cast<int>(wait.count()));
}

void sleep_for(milliseconds wait) {
    const timespec pause{0, static_cast<long>(wait.count()) * 1000000L};
    ::nanosleep(&pause, nullptr);
}

// The status pipe ends at the exec; before that it brings the errno of a
// failed one. Nothing when the exec went through.
std::optional<int> exec_failure(int status_fd) {
    int exec_errno = 0;
    std::size_t got = 0;
    while (got < sizeof exec_errno) {
        const ssize_t n =
            ::read(status_fd, reinterpret_cast<char*>(&exec_errno) + got, sizeof exec_errno - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got == 0) return std::nullopt;
    return got == sizeof exec_errno ? exec_errno : EIO;
}

// Reads the started child's standard output until its first complete line,
// its end or the deadline (then it is killed with what it started), keeping
// what it writes to standard error meanwhile, and fills the rest of
// `result`.
void await_first_line(pid_t pid, int output_fd, int errors_fd, steady_clock::time_point deadline,
                      DetachedStart& result) {
    const int fds[2] = {output_fd, errors_fd};
    for (const int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }

    std::string bytes[2];
    bool at_end[2] = {false, false};
    const auto drain_both = [&] {
        for (int i = 0; i < 2; ++i) {
            if (!at_end[i]) at_end[i] = drain(fds[i], bytes[i]);
        }
    };
    for (;;) {
        drain_both();
        bool ended = false;
        if (!complete_first_line(bytes[0])) {
            ended = has_ended(pid);
            // What it wrote before it ended is in the pipes by now.
            if (ended) drain_both();
        }
        if (std::optional<std::string> line = complete_first_line(bytes[0])) {
            result.first_line = std::move(line);
            result.errors = std::move(bytes[1]);
            // A child that already ended after its line is reaped; one that
            // runs on is left alone.
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
            }
            return;
        }
        if (ended) {
            result.ended = true;
            result.exit_code = reap(pid);
            result.output = std::move(bytes[0]);
            result.errors = std::move(bytes[1]);
            return;
        }
        const steady_clock::time_point now = steady_clock::now();
        if (now >= deadline) break;
        const milliseconds wait =
            std::min(poll_slice, std::chrono::ceil<milliseconds>(deadline - now));
        if (at_end[0] && at_end[1]) {
            sleep_for(wait);
        } else {
            wait_readable(fds, at_end, wait);
        }
    }

    // The time ran out: the child and whatever it started in its group end.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    reap(pid);
    result.timed_out = true;
    result.output = std::move(bytes[0]);
    result.errors = std::move(bytes[1]);
}

// Starts `exec_path` with argv[0] `shown_name`.
DetachedStart start(const std::string& exec_path, const std::string& shown_name,
                    const std::vector<std::string>& args, milliseconds timeout) {
    const steady_clock::time_point deadline = steady_clock::now() + timeout;
    DetachedStart result;

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(shown_name);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);

    UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    std::optional<Pipe> output = make_pipe();
    std::optional<Pipe> errors = make_pipe();
    std::optional<Pipe> exec_status = make_pipe();
    if (!null_device.valid() || !output || !errors || !exec_status ||
        !lift_above_standard_streams(null_device) || !lift_above_standard_streams(output->write) ||
        !lift_above_standard_streams(errors->write) ||
        !lift_above_standard_streams(exec_status->write)) {
        result.error = errno_message(errno);
        return result;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno_message(errno);
        return result;
    }
    if (pid == 0) {
        run_child(exec_path.c_str(), argv.data(), output->write.get(), errors->write.get(),
                  null_device.get(), exec_status->write.get(), default_action);
    }
    output->write.reset();
    errors->write.reset();
    exec_status->write.reset();
    null_device.reset();

    if (const std::optional<int> failed = exec_failure(exec_status->read.get())) {
        reap(pid);
        result.error = errno_message(*failed);
        return result;
    }
    result.started = true;
    result.pid = static_cast<std::uint32_t>(pid);

    await_first_line(pid, output->read.get(), errors->read.get(), deadline, result);
    return result;
}

}  // namespace

DetachedStart start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args, milliseconds timeout) {
    return start(program.string(), program.string(), args, timeout);
}

}  // namespace detail

DetachedStart start_self_detached(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
    // The running executable itself, even when its file has been replaced
    // or removed since; the child's argv[0] is its path as it was found.
    const std::string self = "/proc/self/exe";
    std::error_code error;
    std::string shown = std::filesystem::read_symlink(self, error).string();
    if (error || shown.empty()) shown = self;
    return detail::start(self, shown, args, timeout);
}

}  // namespace zib
