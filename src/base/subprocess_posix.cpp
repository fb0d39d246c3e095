// Starting and guarding a child program on POSIX systems.
//
// The child is started with posix_spawnp (search path, no shell) in a
// process group of its own, so that the watchdog can end it together with
// whatever it started (ssh, credential helpers) that might keep our pipes
// open. Every descriptor we create carries close-on-exec, so only the three
// standard streams reach the child.
//
// The child is waited for without being reaped until the watchdog has been
// joined: while it is unreaped its pid, and with it its process-group id,
// cannot be handed to another process, so the watchdog can never signal a
// stranger. Only then is it reaped, whatever happened, so no zombie stays.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_pipes_posix.h"
#include "base/process.h"
#include "base/subprocess.h"
#include "base/unique_handle.h"
#include "base/watchdog.h"

extern char** environ;

namespace zib::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Ends the child and everything in its process group. The child leads its
// group, so the group id is the child's pid. kill() reads 0 as our own group
// and -1 as every process we may signal, so only a real child pid (above 1)
// ever reaches it. The child itself is also signalled directly, in case it
// left its group.
void end_child_group(pid_t pid) {
    if (pid <= 1) return;
    ::kill(-pid, SIGKILL);
    terminate_pid(static_cast<std::uint32_t>(pid));
}

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

struct Spawned {
    pid_t pid = -1;
    UniqueFd input;   // our end of the child's standard input, when piped
    UniqueFd output;  // our end of the child's standard output
    UniqueFd error;   // our end of the child's standard error, when piped
};

std::optional<Spawned> spawn_child(const ChildRequest& request) {
    UniqueFd null_device;
    if (!request.input || !request.capture_stderr) {
        null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_device.valid() || !lift_above_standard_streams(null_device)) return std::nullopt;
    }
    std::optional<Pipe> in_pipe;
    if (request.input) {
        in_pipe = make_pipe();
        if (!in_pipe || !lift_above_standard_streams(in_pipe->read)) return std::nullopt;
    }
    std::optional<Pipe> out_pipe = make_pipe();
    if (!out_pipe || !lift_above_standard_streams(out_pipe->write)) return std::nullopt;
    std::optional<Pipe> err_pipe;
    if (request.capture_stderr) {
        err_pipe = make_pipe();
        if (!err_pipe || !lift_above_standard_streams(err_pipe->write)) return std::nullopt;
    }

    FileActions actions;
    if (!actions.ok()) return std::nullopt;
    const int child_in = in_pipe ? in_pipe->read.get() : null_device.get();
    const int child_err = err_pipe ? err_pipe->write.get() : null_device.get();
    if (::posix_spawn_file_actions_adddup2(actions.get(), child_in, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), child_err, 2) != 0) {
        return std::nullopt;
    }

    // Own process group (id = the child's pid); an empty signal mask and the
    // default SIGPIPE action, so the child behaves as a freshly started
    // program whatever this thread blocks or the process ignores.
    SpawnAttributes attributes;
    if (!attributes.ok()) return std::nullopt;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP |
                                                         POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) != 0 ||
        ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
        ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask) != 0 ||
        ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals) != 0) {
        return std::nullopt;
    }

    std::vector<std::string> argv_text;
    argv_text.reserve(request.args.size() + 1);
    argv_text.push_back(request.program);
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (::posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                       environ) != 0 ||
        pid <= 0) {
        return std::nullopt;
    }

    // The child's ends (and the null device) close here as the pipes go out
    // of scope; we keep only our own ends.
    Spawned spawned;
    spawned.pid = pid;
    if (in_pipe) spawned.input = std::move(in_pipe->write);
    spawned.output = std::move(out_pipe->read);
    if (err_pipe) spawned.error = std::move(err_pipe->read);
    return spawned;
}

// The child's streams as the calling thread sees them while it feeds the
// input and drains the output.
struct Streams {
    UniqueFd input;
    std::string_view unwritten;
    UniqueFd output;
    UniqueFd error;
    std::string out;
    std::string err;

    bool outputs_open() const { return output.valid() || error.valid(); }
    void close_all() {
        input.reset();
        output.reset();
        error.reset();
    }
};

enum class PumpEnd { Done, Woken, InputDeadline, Failed };

struct PumpResult {
    PumpEnd end = PumpEnd::Done;
    int error = 0;  // errno, for Failed
};

// Reads what is there on one output pipe. Returns 0, or the errno of a
// failed read. End of file closes the descriptor.
int read_some(UniqueFd& fd, std::string& into) {
    constexpr std::size_t chunk = 16384;
    const std::size_t old_size = into.size();
    into.resize(old_size + chunk);
    const ssize_t n = ::read(fd.get(), into.data() + old_size, chunk);
    into.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) return 0;
    if (n == 0) {
        fd.reset();
        return 0;
    }
    return (errno == EINTR || errno == EAGAIN) ? 0 : errno;
}

// Writes what the input pipe takes now. A failure other than an interruption
// or a full pipe ends the input: it is dropped and the pipe closed.
void write_some(Streams& s, SigpipeBlock* sigpipe) {
    const ssize_t n = ::write(s.input.get(), s.unwritten.data(), s.unwritten.size());
    if (n >= 0) {
        s.unwritten.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE && sigpipe) sigpipe->note_broken_pipe();
        s.unwritten = {};
    }
    if (s.unwritten.empty()) s.input.reset();
}

// Waits on the child's pipes together, so that neither can fill up and
// stall it, and moves bytes until:
// - input_only: the input is written and closed (or given up at the
//   deadline);
// - otherwise: both output pipes reached their end, or the wake descriptor
//   became readable (the watchdog ended the child).
// A failed poll or read closes every pipe (so the child cannot block on a
// pipe nobody reads) and reports the error.
PumpResult pump(Streams& s, bool input_only, std::optional<steady_clock::time_point> deadline,
                int wake_fd, SigpipeBlock* sigpipe) {
    for (;;) {
        if (input_only ? !s.input.valid() : !s.outputs_open()) return {};

        pollfd fds[4];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1, wake_slot = -1;
        if (s.input.valid()) {
            in_slot = static_cast<int>(count);
            fds[count++] = pollfd{s.input.get(), POLLOUT, 0};
        }
        if (s.output.valid()) {
            out_slot = static_cast<int>(count);
            fds[count++] = pollfd{s.output.get(), POLLIN, 0};
        }
        if (s.error.valid()) {
            err_slot = static_cast<int>(count);
            fds[count++] = pollfd{s.error.get(), POLLIN, 0};
        }
        if (wake_fd >= 0) {
            wake_slot = static_cast<int>(count);
            fds[count++] = pollfd{wake_fd, POLLIN, 0};
        }

        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<milliseconds>(*deadline - steady_clock::now());
            if (left.count() <= 0) {
                s.input.reset();
                return {PumpEnd::InputDeadline, 0};
            }
            wait_ms = static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX));
        }

        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            s.close_all();
            return {PumpEnd::Failed, err};
        }
        if (ready == 0) continue;  // the deadline check above ends the input

        constexpr short done_bits = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        if (wake_slot >= 0 && (fds[wake_slot].revents & done_bits)) return {PumpEnd::Woken, 0};
        if (in_slot >= 0 && (fds[in_slot].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) {
            write_some(s, sigpipe);
        }
        for (int slot : {out_slot, err_slot}) {
            if (slot < 0 || !(fds[slot].revents & done_bits)) continue;
            const bool is_out = slot == out_slot;
            if (const int err = read_some(is_out ? s.output : s.error, is_out ? s.out : s.err);
                err != 0) {
                s.close_all();
                return {PumpEnd::Failed, err};
            }
        }
    }
}

// Waits for the child to exit without reaping it. Returns 0 or the errno.
int wait_unreaped(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

ChildResult run_child(const ChildRequest& request) {
    ChildResult result;
    std::optional<Spawned> child = spawn_child(request);
    if (!child) return result;
    result.started = true;
    const pid_t pid = child->pid;

    Streams streams;
    streams.input = std::move(child->input);
    streams.output = std::move(child->output);
    streams.error = std::move(child->error);

    // Feed the input before the watchdog starts, draining the output at the
    // same time so that a child writing before it reads cannot stall us.
    // What a child has not taken when the timeout has passed is dropped, as
    // on any other write failure; the watchdog then starts afresh.
    if (streams.input.valid()) {
        const std::string& input = *request.input;
        streams.unwritten = input;
        const int flags = ::fcntl(streams.input.get(), F_GETFL);
        if (flags >= 0) ::fcntl(streams.input.get(), F_SETFL, flags | O_NONBLOCK);
        std::optional<steady_clock::time_point> deadline;
        if (request.timeout) deadline = steady_clock::now() + *request.timeout;
        SigpipeBlock sigpipe;
        const PumpResult fed = pump(streams, true, deadline, -1, &sigpipe);
        if (fed.end == PumpEnd::Failed) result.io_error = errno_message(fed.error);
    }
    streams.input.reset();

    // The watchdog, when its deadline passes first, ends the child's process
    // group and wakes the reader, which then stops reading even if a process
    // outside the group still holds our pipes. Without a wake pipe it still
    // ends the group; the reads then end when the pipes close.
    UniqueFd wake_read;
    UniqueFd wake_write;  // outlives the watchdog, which writes to it
    std::optional<Watchdog> watchdog;
    if (request.timeout) {
        if (std::optional<Pipe> wake = make_pipe()) {
            wake_read = std::move(wake->read);
            wake_write = std::move(wake->write);
        }
        const int wake_fd = wake_write.get();
        try {
            watchdog.emplace(*request.timeout, [pid, wake_fd] {
                end_child_group(pid);
                if (wake_fd < 0) return;
                const char byte = 1;
                while (::write(wake_fd, &byte, 1) < 0 && errno == EINTR) {
                }
            });
        } catch (...) {
            streams.close_all();
            end_child_group(pid);
            if (wait_unreaped(pid) == 0) reap(pid);
            throw;
        }
    }

    if (!result.io_error) {
        const PumpResult drained = pump(streams, false, std::nullopt, wake_read.get(), nullptr);
        if (drained.end == PumpEnd::Failed) result.io_error = errno_message(drained.error);
    }
    streams.close_all();

    const int wait_error = wait_unreaped(pid);
    if (wait_error != 0 && !result.io_error) result.io_error = errno_message(wait_error);
    if (watchdog) {
        watchdog->finish();
        result.timed_out = watchdog->expired();
    }
    // A failed wait means the child is gone already (reaped elsewhere), so
    // there is nothing left to reap.
    if (wait_error == 0) result.exit_code = reap(pid);

    result.out = std::move(streams.out);
    result.err = std::move(streams.err);
    return result;
}

}  // namespace zib::detail
