// The piped child on POSIX systems: posix_spawn in a process group of its
// own, close-on-exec pipes, our ends non-blocking and driven by poll().
// Writes block SIGPIPE in the calling thread, so that a child that went
// away turns a write into EPIPE instead of ending the test program.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>

#include "base/child_pipes_posix.h"
#include "base/unique_handle.h"
#include "support/pipe_child.h"

// Runs a child program and exchanges bytes with it, without ever blocking past the caller's
// time-out except when it ends the child. PipeChild::start builds the pipes and spawns; from then
// on the state sits in one Impl: the pid, our three pipe ends and the text read so far. The write,
// read and wait methods each fix a deadline and call pump in a loop, which does one poll and moves
// bytes between the pipes and those buffers. A closed descriptor in Impl marks the end of that
// stream, and the loops test for it. Nothing here locks, so one thread at a time may use an
// object.
extern char** environ;

namespace zib::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

fs::path zib_program() {
    // ZIB_BIN_DIR is a macro that has to be defined when this is compiled.
    return fs::path(ZIB_BIN_DIR) / "zib";
}

struct PipeChild::Impl {
    pid_t pid = -1;
    // Set once waitpid has collected the child. From then on the pid may belong to another
    // process, so it must not be signalled or waited for again.
    bool reaped = false;
    // Holds the child's result only once `reaped` is true.
    int exit_code = -1;
    UniqueFd input;
    UniqueFd output;
    UniqueFd error;
    std::string out;  // read from standard output, not yet handed out
    std::string err;

    ~Impl() {
        if (pid > 0 && !reaped) {
            // The child leads its own group: end it with what it started.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            detail::reap(pid);
        }
    }
};

namespace {

using detail::SigpipeBlock;

bool set_nonblocking(const UniqueFd& fd) {
    // The present flags are read first so that setting O_NONBLOCK keeps them. Without it, a write
    // larger than the room in the pipe would block past the deadline, since POLLOUT promises only
    // some room.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what is there; end of file or a failed read closes the descriptor.
void read_some(UniqueFd& fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // EINTR and EAGAIN leave the descriptor open for a later round. Otherwise the reset makes
        // valid() false, which read_line and read_rest take as the end of the stream.
        fd.reset();
    }
}

// Writes what the input pipe takes now; a broken or failed pipe is closed.
void write_some(UniqueFd& input, std::string_view& unwritten) {
    SigpipeBlock sigpipe;
    const ssize_t n = ::write(input.get(), unwritten.data(), unwritten.size());
    if (n >= 0) {
        // A write may take only part: if 100000 bytes are offered and 65536 fit, the caller's view
        // shrinks to the last 34464 for the next round.
        unwritten.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) sigpipe.note_broken_pipe();
        input.reset();
    }
}

// One round: waits until a pipe is ready or the deadline passes, then moves
// the bytes that can move (input only while `unwritten` holds some).
void pump(PipeChild::Impl& c, std::string_view* unwritten, steady_clock::time_point deadline) {
    pollfd fds[3];
    nfds_t count = 0;
    // Closed pipes are left out of the array, so positions vary; -1 means the pipe is not polled
    // this round.
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (unwritten != nullptr && !unwritten->empty() && c.input.valid()) {
        in_slot = static_cast<int>(count);
        fds[count++] = pollfd{c.input.get(), POLLOUT, 0};
    }
    if (c.output.valid()) {
        out_slot = static_cast<int>(count);
        fds[count++] = pollfd{c.output.get(), POLLIN, 0};
    }
    if (c.error.valid()) {
        err_slot = static_cast<int>(count);
        fds[count++] = pollfd{c.error.get(), POLLIN, 0};
    }
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero wait that would spin. The
    // clamp keeps a passed deadline from turning negative, which poll takes as wait for ever.
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    const int wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left, 0, INT_MAX));
    // A time-out and an interrupted poll both just end the round; the callers check their deadline
    // and call again.
    if (::poll(fds, count, wait_ms) <= 0) return;
    // A hang-up can be reported without POLLIN, so it must also lead to a read: that read is what
    // finds the end of file and closes the descriptor.
    constexpr short done_bits = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (in_slot >= 0 && (fds[in_slot].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)))
        write_some(c.input, *unwritten);
    if (out_slot >= 0 && (fds[out_slot].revents & done_bits)) read_some(c.output, c.out);
    if (err_slot >= 0 && (fds[err_slot].revents & done_bits)) read_some(c.error, c.err);
}

// This process's environment with the changes applied.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // For "PATH=/bin" the name is "PATH", compared whole, so a change to "PATH" leaves
        // "PATHEXT=x" alone.
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const EnvChange& c) { return c.name == name; });
        if (!changed) env.emplace_back(entry);
    }
    for (const EnvChange& c : changes) {
        if (c.value) env.push_back(c.name + "=" + *c.value);
    }
    return env;
}

// The result borrows the strings' own storage and ends with the null pointer that argv and envp
// need. The vector passed in must outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// Owns the two spawn objects. `ok` is true only when both were initialised; if the second fails,
// the constructor destroys the first itself, so the destructor has nothing to do.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool ok = false;
    SpawnSetup() {
        if (::posix_spawn_file_actions_init(&actions) != 0) return;
        if (::posix_spawnattr_init(&attributes) != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ok = true;
    }
    ~SpawnSetup() {
        if (!ok) return;
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

PipeChild PipeChild::start(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<EnvChange>& env) {
    std::optional<detail::Pipe> in = detail::make_pipe();
    std::optional<detail::Pipe> out = detail::make_pipe();
    std::optional<detail::Pipe> err = detail::make_pipe();
    // The child's ends must not be numbered 0 to 2: if out->write were 0, the first dup2 below
    // would replace it before it was copied to 1. Only our ends become non-blocking; the child's
    // ends are separate and keep blocking as programs expect.
    if (!in || !out || !err || !detail::lift_above_standard_streams(in->read) ||
        !detail::lift_above_standard_streams(out->write) ||
        !detail::lift_above_standard_streams(err->write) || !set_nonblocking(in->write) ||
        !set_nonblocking(out->read) || !set_nonblocking(err->read)) {
        throw std::runtime_error("cannot make the pipes for " + program.string());
    }

    // Its own process group, an empty signal mask and the default SIGPIPE
    // action: the child starts as a shell would start it.
    SpawnSetup setup;
    // An ignored signal and a blocked mask both survive exec, so they are reset explicitly.
    // Process group 0 means a new group with the child's pid as its number, which the kill(-pid)
    // in ~Impl depends on.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (!setup.ok || ::posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1) != 0 ||
        ::posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2) != 0 ||
        ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP |
                                                          POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF) != 0 ||
        ::posix_spawnattr_setpgroup(&setup.attributes, 0) != 0 ||
        ::posix_spawnattr_setsigmask(&setup.attributes, &empty_mask) != 0 ||
        ::posix_spawnattr_setsigdefault(&setup.attributes, &default_signals) != 0) {
        throw std::runtime_error("cannot set up the start of " + program.string());
    }

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = environment_with(env);
    const std::vector<char*> argv = pointers(argv_text);
    const std::vector<char*> envp = pointers(env_text);

    auto impl = std::make_unique<Impl>();
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so it is
    // put back to -1 before the throw; otherwise ~Impl could signal an unrelated process.
    if (::posix_spawn(&impl->pid, argv_text[0].c_str(), &setup.actions, &setup.attributes,
                      argv.data(), envp.data()) != 0) {
        impl->pid = -1;
        throw std::runtime_error("cannot start " + program.string());
    }
    // The child's ends close as the pipes go; we keep ours.
    impl->input = std::move(in->write);
    // If this process kept a copy of the child's write end, the output would never reach its end
    // and read_rest would always time out.
    impl->output = std::move(out->read);
    impl->error = std::move(err->read);
    return PipeChild(std::move(impl));
}

PipeChild::PipeChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeChild::PipeChild(PipeChild&& other) noexcept = default;
// Assigning over an object destroys its old Impl and so kills a child not yet reaped. The object
// moved from has no Impl left and may only be destroyed or assigned to.
PipeChild& PipeChild::operator=(PipeChild&& other) noexcept = default;
PipeChild::~PipeChild() = default;

bool PipeChild::write(std::string_view bytes, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (!bytes.empty()) {
        if (!impl_->input.valid()) return false;
        // Checked before each round, so a zero time-out with bytes to send closes the input
        // without trying. Part of the bytes may already have reached the child when this returns
        // false.
        if (steady_clock::now() >= deadline) {
            impl_->input.reset();
            return false;
        }
        pump(*impl_, &bytes, deadline);
    }
    return impl_->input.valid();
}

void PipeChild::close_stdin() {
    impl_->input.reset();
}

std::optional<std::string> PipeChild::read_line(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // The buffer comes first, so a line already read is returned even at a zero time-out or
        // after the end. For output "a\nb", this gives "a", then nothing; "b" stays for read_rest.
        if (std::optional<std::string> line = take_line(impl_->out)) return line;
        if (!impl_->output.valid() || steady_clock::now() >= deadline) return std::nullopt;
        pump(*impl_, nullptr, deadline);
    }
}

std::optional<std::string> PipeChild::read_rest(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (impl_->output.valid()) {
        // What was read so far stays in the buffer on a time-out, so a later call loses nothing.
        // The end comes only when every process holding the write end has closed it, including any
        // the child started.
        if (steady_clock::now() >= deadline) return std::nullopt;
        pump(*impl_, nullptr, deadline);
    }
    return std::exchange(impl_->out, std::string());
}

std::string PipeChild::err_text() {
    // Whatever is there now, without waiting.
    while (impl_->error.valid()) {
        const std::size_t before = impl_->err.size();
        pollfd fd{impl_->error.get(), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
        read_some(impl_->error, impl_->err);
        // No growth means the end of the stream or an interrupted read; either way there is
        // nothing more to take now. The returned text is cumulative, not just what is new.
        if (impl_->err.size() == before) break;
    }
    return impl_->err;
}

std::optional<int> PipeChild::wait_exit(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    // Later calls skip the loop and return the stored code. A child killed by SIGKILL (9) gives
    // 137.
    while (!impl_->reaped) {
        int status = 0;
        const pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
        if (r == impl_->pid) {
            impl_->reaped = true;
            if (WIFEXITED(status)) impl_->exit_code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) impl_->exit_code = 128 + WTERMSIG(status);
            break;
        }
        const auto now = steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // Output is read meanwhile, in short rounds so that the end is seen.
        pump(*impl_, nullptr, std::min(deadline, now + milliseconds(10)));
    }
    return impl_->exit_code;
}

std::uint32_t PipeChild::pid() const {
    return static_cast<std::uint32_t>(impl_->pid);
}

}  // namespace zib::test
