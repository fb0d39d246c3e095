#include "support/posix_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

extern char** environ;

namespace zib::test {

namespace {

// AddressSanitizer reserves terabytes of address space for its shadow
// memory, so a capped child of a sanitized build would abort at start.
// There the cap is left off; the other builds keep it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test is nested, not joined with &&, because a preprocessor that lacks it
// cannot parse the call.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace

SleepingChild::SleepingChild() : SleepingChild(SleeperSetup{}) {}

SleepingChild::SleepingChild(const SleeperSetup& setup) {
    // Everything the child needs is made before the fork: between the fork
    // and the sleep only async-signal-safe calls.
    const std::string lock = setup.lock ? setup.lock->string() : std::string();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(ready[0]);
        if (setup.ignore_end_request) ::signal(SIGTERM, SIG_IGN);
        char done = 'y';
        if (setup.lock) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0) done = 'n';
        }
        if (::write(ready[1], &done, 1) != 1 || done != 'y') ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 'n';
    ssize_t n = 0;
    do {
        n = ::read(ready[0], &done, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1 || done != 'y') {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the sleeping child could not lock " + lock);
    }
}

SleepingChild::~SleepingChild() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// Polls without blocking, 10 ms apart. False means either the time-out or a normal exit; in both
// reaping cases reaped_ is set, so the destructor leaves the pid alone.
bool SleepingChild::wait_killed(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFSIGNALED(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {

Fd open_fd(const std::filesystem::path& p, int flags) {
    // Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes on
    // 0, 1 and 2 do not inherit the flag.
    Fd fd(::open(p.c_str(), flags | O_CLOEXEC, 0600));
    if (!fd.valid()) throw std::runtime_error("cannot open " + p.string());
    return fd;
}

// The result points into the strings, so texts must outlive it and stay unchanged. The closing
// null is what execve needs to find the end; an empty list gives just that null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildRun run_child(const ChildSpec& spec) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls.
    std::optional<TempDir> io;
    // Captured output goes to files, not pipes, so a child that prints a lot cannot block on a
    // full pipe while the parent only polls.
    if (spec.out_fd < 0 || spec.err_fd < 0) io.emplace();
    const Fd in = open_fd("/dev/null", O_RDONLY);
    Fd captured_out, captured_err;
    if (spec.out_fd < 0) captured_out = open_fd(io->path() / "out", O_WRONLY | O_CREAT | O_TRUNC);
    if (spec.err_fd < 0) captured_err = open_fd(io->path() / "err", O_WRONLY | O_CREAT | O_TRUNC);
    const int out = spec.out_fd < 0 ? captured_out.get() : spec.out_fd;
    const int err = spec.err_fd < 0 ? captured_err.get() : spec.err_fd;
    std::vector<std::string> argv_texts = spec.argv;
    std::vector<std::string> env_texts = spec.env.value_or(std::vector<std::string>{});
    const std::vector<char*> argv = pointers(argv_texts);
    const std::vector<char*> envp = pointers(env_texts);
    // An env that is set but empty gives the child an empty environment; only an unset one falls
    // back to environ.
    char* const* const child_env = spec.env ? envp.data() : environ;
    const rlim_t cap = spec.address_space_cap ? static_cast<rlim_t>(*spec.address_space_cap) : 0;

    ChildRun run;
    const pid_t pid = ::fork();
    // A failed fork is reported through the defaults: spawned false, status -1, no signal.
    if (pid < 0) return run;
    if (pid == 0) {
        if (spec.own_group) ::setpgid(0, 0);
        if (spec.address_space_cap && !kAddressSanitizer) {
            // Soft and hard limit are both set, so an unprivileged child cannot raise the cap
            // again.
            const rlimit limit{cap, cap};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        // An ignored SIGPIPE would stay ignored across execve, so the default action is restored
        // first.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        // Status 126 means the redirection failed and 127 that execve did; spawned is still true
        // in both cases. _exit skips the exit handlers and stdio buffers copied from the test
        // process.
        if (::dup2(in.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::execve(argv[0], argv.data(), child_env);
        ::_exit(127);
    }
    run.spawned = true;
    // Parent and child both set the group, so it exists whichever runs first; otherwise a kill of
    // -pid could come before the group does.
    if (spec.own_group) ::setpgid(pid, pid);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            run.finished = true;
            break;
        }
        // Checked after waitpid, so a child that has already ended counts as finished even when
        // the deadline has passed. After the kill, the blocking waitpid reaps the child and fills
        // status.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(spec.own_group ? -pid : pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exit code 3 gives status 3 and no signal; a kill at the time-out normally gives status -1
    // and signal SIGKILL, with finished false.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (spec.out_fd < 0) run.out = read_file(io->path() / "out");
    if (spec.err_fd < 0) run.err = read_file(io->path() / "err");
    return run;
}

// path_ is declared after bin_, so the directory exists when PATH is built, and PATH is restored
// before the directory is removed.
ScriptedGit::ScriptedGit(const std::string& body)
    : path_("PATH", bin_.path().string() + ":" + original_path()) {
    script("git", body);
}

void ScriptedGit::script(const std::string& name, const std::string& body) const {
    const std::filesystem::path p = bin_.path() / name;
    // Quoting keeps a data path with spaces or quotes as one shell word. The file is created
    // without execute permission, so the chmod is needed before PATH lookup can run it.
    write_file(p, "#!/bin/sh\nD=" + shell_quote(data_.path().string()) + "\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
}

void ScriptedGit::reply(const std::string& name, const std::string& content) const {
    write_file(data_.path() / name, content);
}

std::vector<std::string> ScriptedGit::calls() const {
    // Without a log file the text is empty, so no calls gives an empty list.
    return lines_of(read_file(data_.path() / "log"));
}

bool git_installed() {
    return std::system("git --version >/dev/null 2>&1") == 0;
}

std::string git_in(const std::filesystem::path& dir) {
    return "git -C " + shell_quote(dir.string()) + " ";
}

std::optional<int> ending_signal(std::uint32_t child) {
    siginfo_t info{};
    int r = 0;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0 || info.si_code != CLD_KILLED) return std::nullopt;
    return info.si_status;
}

std::uint32_t reaped_pid() {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) ::_exit(0);
    // Until it is waited for, an exited child remains a zombie whose pid still counts as existing.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

LoopbackListener::LoopbackListener() {
    auto socket = LoopbackSocket::open(false, 4);
    if (!socket) throw std::runtime_error("cannot listen on loopback");
    // The thread holds a raw pointer to this heap object, so the socket must stay in place until
    // the thread is done.
    socket_ = std::make_unique<LoopbackSocket>(std::move(*socket));
    bytes_ = std::async(std::launch::async,
                        [sock = socket_.get()] { return sock->accept_and_read_all(); });
}

LoopbackListener::~LoopbackListener() {
    // Shutting the listening socket down wakes a thread still waiting for a
    // connection that will never come.
    ::shutdown(socket_->fd(), SHUT_RDWR);
    // After received has taken the result the future is no longer valid, and waiting on it would
    // be undefined.
    if (bytes_.valid()) bytes_.wait();
}

std::string LoopbackListener::address() const {
    return "127.0.0.1:" + std::to_string(socket_->address().port);
}

// A time-out leaves the future intact, so the call can be repeated. Once get has run the future is
// spent, so do not call again after the result was taken.
std::optional<std::string> LoopbackListener::received(int timeout_ms) {
    if (bytes_.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        return std::nullopt;
    }
    return bytes_.get();
}

std::string refused_address() {
    // A port that was bound and released without listening: nothing accepts
    // connections there.
    const auto socket = LoopbackSocket::open(false, std::nullopt);
    if (!socket) throw std::runtime_error("cannot bind on loopback");
    return "127.0.0.1:" + std::to_string(socket->address().port);
}

namespace {

struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::filesystem::path& p) {
        if (sqlite3_open(p.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
        // Waits up to 5 seconds for a lock held by another connection instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
    }
    ~Db() { sqlite3_close(db); }
};

}  // namespace

void insert_registry_row(const std::filesystem::path& zibery, const std::string& id,
                         const std::string& address, std::int64_t pid) {
    std::filesystem::create_directories(zibery);
    Db d(zibery / ".registry");
    sqlite3_exec(d.db,
                 "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                 "pid INTEGER NOT NULL, started TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // REPLACE makes a second insert with the same id overwrite the row instead of breaking the
    // primary key.
    sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'now')", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, pid);
    // If the prepare failed, st is null and the step does not return SQLITE_DONE, so this one
    // check catches that too.
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
}

std::optional<std::vector<std::pair<std::string, std::string>>> spool_rows(
    const std::filesystem::path& spool_db) {
    // Must come before the open, since sqlite3_open would create a missing file.
    if (!std::filesystem::exists(spool_db)) return std::nullopt;
    Db d(spool_db);
    sqlite3_stmt* st = nullptr;
    std::vector<std::pair<std::string, std::string>> rows;
    // A database that cannot answer the query, for example one without a messages table, gives an
    // empty list, not nullopt.
    if (sqlite3_prepare_v2(d.db, "SELECT from_id, body FROM messages ORDER BY id", -1, &st,
                           nullptr) != SQLITE_OK) {
        return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    return rows;
}

// Returns 0 when the id is absent and -1 when the count cannot be read, as when there is no agents
// table. The directory must exist, or the open throws.
int registry_rows(const std::filesystem::path& zibery, const std::string& id) {
    Db d(zibery / ".registry");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(d.db, "SELECT COUNT(*) FROM agents WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    int n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

ChildRun run_zib(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    ChildSpec spec;
    // args holds just the arguments; the program path is put in front as argv[0]. env stays unset,
    // so changes made by ScopedEnv reach the program.
    spec.argv = {std::string(ZIB_BIN_DIR) + "/zib"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = timeout;
    return run_child(spec);
}

}  // namespace zib::test
