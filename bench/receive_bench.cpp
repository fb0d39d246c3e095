// The receiving side: a perch brought up as `zib perch <id> --detach` does
// it (a process of its own, in a temporary home), measured as below.
//
// - BM_PerchIdleCost: what an idle perch holds and how often it wakes.
//   Memory (RssAnon, VmRSS from /proc/<pid>/status) after the start and
//   after storing 10,000 (and 40,000) messages, beside listen_baseline (a C program that
//   only listens); voluntary context switches of both over 10 s of idling.
//   Counters only; the time column means nothing.
// - BM_ReceiveLatency: from send_result starting to the message being
//   handed to a reader waiting in wait_and_take_one on the perch's spool,
//   paired with the bare work of the same path in this process: connect,
//   write the frame, a listener reads it, one SQLite commit (WAL), one
//   marker file written into a directory a reader watches with inotify,
//   one acknowledgement byte written back and read by the sender, the
//   reader wakes and reads the row.
// - BM_ReceiveLatencyParts: the same two paths cut into the receiving up to
//   the commit, the acknowledgement's way back and the reader's part, by a
//   third party watching the receiving directory.
// - BM_ReceiveThroughput: 8 threads each sending 1,000 messages with
//   send_result to one perch, until all are stored, against committing each
//   message on its own: single-row transactions on a connection kept open.
//   Every message has its own text; the counters say how many were stored
//   twice or not at all.
// - BM_ReceiveBurst: 500 frames written back to back, one connection each,
//   from one thread; how many were stored. Counters only.
// - BM_InFlightWindow: how long a frame whose last byte has been written is
//   held by the perch before its row is committed and seen by another
//   connection (written by hand, the acknowledgement not waited for: the
//   perch's side alone).
// - BM_AckWait: the sender's side of the same window: from the frame's last
//   byte written to the acknowledgement read; and the steps before it (live
//   test, registry look-up, connect, the hello up to the proof checked).
//
// The paired benchmarks run behaviour, baseline, baseline, behaviour in each
// iteration as paired.h does, but keep every sample: their goals are about
// medians, and the time measured is taken inside each run (the reader's
// hand-over), not around it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "base/net.h"
#include "base/unique_handle.h"
#include "commands/inbox.h"
#include "commands/send.h"
#include "home/frame.h"
#include "home/liveness.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/registry.h"
#include "home/spool.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

constexpr const char* kBody = "the build is green again";

std::string program(const char* name) {
    return std::string(ZIB_BIN_DIR) + "/" + name;
}

// ---- processes ------------------------------------------------------------------

// Runs a program to its end with standard output into `out` (or /dev/null)
// and the rest on /dev/null; its exit status, or -1.
int run_program(const std::vector<std::string>& args, const std::optional<fs::path>& out) {
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out_path = out ? out->string() : "/dev/null";
    ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number after `"key":` in a line of JSON.
std::optional<long long> json_number(const std::string& text, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const auto at = text.find(tag);
    if (at == std::string::npos) return std::nullopt;
    return std::atoll(text.c_str() + at + tag.size());
}

// The port of a JSON "address":"127.0.0.1:<port>".
std::optional<std::uint16_t> json_port(const std::string& text) {
    const auto at = text.find("\"address\":\"127.0.0.1:");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 21));
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // Ended but not yet reaped by whoever adopted it.
    const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    return status.find("State:\tZ") != std::string::npos;
}

// A perch brought up with `zib perch <id> --detach --json` in the home of
// QRV_HOME, ended with `zib stop <id>`.
class DetachedPerch {
  public:
    DetachedPerch(const zib::test::TempHome& home, std::string id) : id_(std::move(id)) {
        const fs::path out = scratch_.path() / "started.json";
        if (run_program({program("zib"), "perch", id_, "--detach", "--json"}, out) != 0) {
            throw std::runtime_error("zib perch --detach failed");
        }
        const std::string line = read_all(out);
        const auto pid = json_number(line, "pid");
        const auto port = json_port(line);
        if (!pid || !port) throw std::runtime_error("unexpected start line: " + line);
        pid_ = static_cast<pid_t>(*pid);
        port_ = *port;
        const auto listener = zib::registry_listener(home.zibery(), id_);
        if (!listener || !listener->proof_key) throw std::runtime_error("no proof key registered");
        proof_key_ = *listener->proof_key;
    }
    ~DetachedPerch() {
        (void)run_program({program("zib"), "stop", id_}, std::nullopt);
        const auto deadline = Clock::now() + 5s;
        while (!process_gone(pid_) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!process_gone(pid_)) ::kill(pid_, SIGKILL);
    }
    DetachedPerch(const DetachedPerch&) = delete;
    DetachedPerch& operator=(const DetachedPerch&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // The key its registry row advertises, as hex.
    const std::string& proof_key() const { return proof_key_; }

  private:
    std::string id_;
    zib::test::TempDir scratch_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string proof_key_;
};

// listen_baseline running in the background; killed when the object goes.
class ListenBaseline {
  public:
    ListenBaseline() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string path = program("listen_baseline");
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c = 0;
        while (spawned == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (spawned != 0 || line.empty()) throw std::runtime_error("listen_baseline failed");
    }
    ~ListenBaseline() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ListenBaseline(const ListenBaseline&) = delete;
    ListenBaseline& operator=(const ListenBaseline&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// What /proc/<pid>/status says of memory and wake-ups.
struct ProcStatus {
    long long rss_anon_kib = -1;
    long long vm_rss_kib = -1;
    long long voluntary_switches = -1;
    long long involuntary_switches = -1;
};

ProcStatus proc_status(pid_t pid) {
    const std::string text = read_all("/proc/" + std::to_string(pid) + "/status");
    const auto field = [&text](const std::string& name) -> long long {
        const auto at = text.find("\n" + name + ":");
        if (at == std::string::npos) return -1;
        return std::atoll(text.c_str() + at + name.size() + 2);
    };
    return {field("RssAnon"), field("VmRSS"), field("voluntary_ctxt_switches"),
            field("nonvoluntary_ctxt_switches")};
}

// CPU time (user and system) a process has used so far, in seconds; this
// process's from getrusage, another's from /proc/<pid>/stat (in clock ticks).
double cpu_seconds_of_self() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpu_seconds_of(pid_t pid) {
    const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which is in parentheses and may hold
    // spaces: state is the 3rd field, utime the 14th, stime the 15th.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = name_end + 2; i < text.size(); ++i) {
        if (text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// ---- sockets and stores through the bare APIs ----------------------------------------

// A connection to a loopback port; invalid on a failure.
zib::UniqueFd connect_loopback(std::uint16_t port) {
    zib::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return zib::UniqueFd();
    }
    return fd;
}

bool write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One message to a perch on a loopback connection of its own, as a sender
// that holds the perch's key writes it, from "bench": connect, the hello,
// the proof checked, then the answer, a fresh message key and the frame in
// one write, and close without waiting for the acknowledgement. The moment
// the last byte was written, or nothing on a failure.
std::optional<Clock::time_point> write_message(const DetachedPerch& perch, std::string_view text) {
    auto stream =
        zib::TcpStream::connect(zib::SocketAddress{false, "127.0.0.1", perch.port()}, 2000ms);
    if (stream.is_err()) return std::nullopt;
    const auto proven = zib::prove_listener(stream.value(), perch.proof_key());
    const auto key = zib::new_message_key();
    if (!proven || !key) return std::nullopt;
    auto delivery = zib::compose_delivery(*proven, *key, "bench", text);
    if (delivery.is_err() || stream.value().write_all(delivery.value()).is_err()) {
        return std::nullopt;
    }
    return Clock::now();
}

// The same, then waits up to 5 s for the receiver's acknowledgement byte
// before closing: the moment it was read, or nothing on a failure.
std::optional<Clock::time_point> write_frame_acked(std::uint16_t port, std::string_view frame) {
    const zib::UniqueFd fd = connect_loopback(port);
    if (!fd.valid() || !write_fully(fd.get(), frame)) return std::nullopt;
    pollfd waiting{fd.get(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&waiting, 1, 5000)) < 0 && errno == EINTR) {
    }
    unsigned char ack = 0;
    if (ready != 1 || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != zib::FRAME_ACK_BYTE) {
        return std::nullopt;
    }
    return Clock::now();
}

std::string frame_of(std::string_view sender, std::string_view text) {
    auto frame = zib::compose_frame(sender, text);
    if (frame.is_err()) throw std::runtime_error("cannot compose a frame");
    return std::move(frame).value();
}

// A raw connection with the stores' settings (WAL, the busy wait).
sqlite3* open_raw(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return db;
}

class RawDb {
  public:
    explicit RawDb(const fs::path& file) : db_(open_raw(file)) {}
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_;
};

class RawStmt {
  public:
    RawStmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~RawStmt() { sqlite3_finalize(stmt_); }
    RawStmt(const RawStmt&) = delete;
    RawStmt& operator=(const RawStmt&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Reads a perch's spool from a connection of its own.
class SpoolWatcher {
  public:
    explicit SpoolWatcher(const fs::path& spool)
        : db_(spool),
          max_id_(db_.get(), "SELECT COALESCE(MAX(id), 0) FROM messages"),
          prefixed_(db_.get(),
                    "SELECT COUNT(*), COUNT(DISTINCT body) FROM messages "
                    "WHERE substr(body, 1, length(?1)) = ?1") {}

    std::int64_t max_id() const {
        sqlite3_stmt* st = max_id_.get();
        sqlite3_reset(st);
        const std::int64_t id = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_reset(st);
        return id;
    }
    // Rows whose body starts with `prefix`: how many, how many different.
    std::pair<std::int64_t, std::int64_t> count_prefixed(const std::string& prefix) const {
        sqlite3_stmt* st = prefixed_.get();
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
        std::pair<std::int64_t, std::int64_t> n{-1, -1};
        if (sqlite3_step(st) == SQLITE_ROW) {
            n = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        }
        sqlite3_reset(st);
        return n;
    }

  private:
    RawDb db_;
    RawStmt max_id_;
    RawStmt prefixed_;
};

fs::path spool_of(const zib::test::TempHome& home, const std::string& id) {
    return zib::resolve_perch(home.home(), id).dir / "spool.db";
}

// ---- statistics --------------------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

struct Samples {
    std::vector<double> behaviour;  // seconds
    std::vector<double> baseline;
};

// Behaviour and baseline each return the time they measured (nothing on a
// failure, which ends the benchmark), in the order behaviour, baseline,
// baseline, behaviour per iteration; the iteration time is the behaviour's.
template <class Behaviour, class Baseline>
Samples run_paired_samples(benchmark::State& state, Behaviour&& behaviour, Baseline&& baseline) {
    Samples s;
    bool failed = false;
    const auto take = [&](auto& side, std::vector<double>& into) {
        if (failed) return 0.0;
        const std::optional<Seconds> t = side();
        if (!t) {
            failed = true;
            return 0.0;
        }
        into.push_back(t->count());
        return t->count();
    };
    for (auto _ : state) {
        double mine = take(behaviour, s.behaviour);
        take(baseline, s.baseline);
        take(baseline, s.baseline);
        mine += take(behaviour, s.behaviour);
        state.SetIterationTime(mine / 2);
        if (failed) {
            state.SkipWithError("a run failed");
            break;
        }
    }
    return s;
}

// ---- the reader of the perch's spool ---------------------------------------------------

// A thread that keeps waiting in wait_and_take_one on one perch and notes
// when each message was handed over.
class WaitingReader {
  public:
    explicit WaitingReader(zib::Perch perch)
        : perch_(std::move(perch)), thread_([this] { loop(); }) {}
    ~WaitingReader() {
        stop_ = true;
        thread_.join();
    }
    WaitingReader(const WaitingReader&) = delete;
    WaitingReader& operator=(const WaitingReader&) = delete;

    void clear() {
        const std::lock_guard lock(mutex_);
        handed_.clear();
    }
    // When the next message was handed over; nothing after `timeout`.
    std::optional<Clock::time_point> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !handed_.empty() || failed_; })) {
            return std::nullopt;
        }
        if (handed_.empty()) return std::nullopt;
        const Clock::time_point at = handed_.front();
        handed_.pop_front();
        return at;
    }

  private:
    void loop() {
        while (!stop_) {
            Clock::time_point at{};
            const zib::HandOver note = [&at](const std::vector<zib::SpoolMessage>&) {
                at = Clock::now();
                return true;
            };
            auto taken =
                zib::wait_and_take_one(perch_, zib::TakeRequest{}, Clock::now() + 250ms, note);
            const std::lock_guard lock(mutex_);
            if (taken.is_err()) {
                failed_ = true;
                changed_.notify_all();
                return;
            }
            if (taken.value()) {
                handed_.push_back(at);
                changed_.notify_all();
            }
        }
    }

    zib::Perch perch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Clock::time_point> handed_;
    bool failed_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the bare receiving path ------------------------------------------------------------

// The work a receiving path cannot do without, in this process: a listener
// thread that accepts, reads one frame, inserts it with one commit into a
// spool-like table in WAL mode on a connection it keeps, writes a marker
// file and writes one acknowledgement byte back on the connection; a reader
// thread that waits on the directory with inotify, and when woken reads the
// next row from a connection of its own.
class BareReceiver {
  public:
    BareReceiver() {
        {
            RawDb db(file());
            if (sqlite3_exec(db.get(), zib::kSpoolCreateTable, nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
                throw std::runtime_error("cannot make the table");
            }
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(at.sin_port);
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0 ||
            ::inotify_add_watch(inotify_, dir_.path().c_str(), IN_CLOSE_WRITE) < 0) {
            throw std::runtime_error("cannot watch");
        }
        listening_ = std::thread([this] { listen_loop(); });
        reading_ = std::thread([this] { read_loop(); });
    }
    ~BareReceiver() {
        stop_ = true;
        listening_.join();
        reading_.join();
        ::close(inotify_);
        ::close(listener_);
    }
    BareReceiver(const BareReceiver&) = delete;
    BareReceiver& operator=(const BareReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    const fs::path& dir() const { return dir_.path(); }
    fs::path file() const { return dir_.path() / "spool.db"; }
    void clear() {
        const std::lock_guard lock(mutex_);
        read_.clear();
    }
    std::optional<Clock::time_point> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !read_.empty(); })) {
            return std::nullopt;
        }
        const Clock::time_point at = read_.front();
        read_.pop_front();
        return at;
    }

  private:
    static bool read_exactly(int fd, char* into, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd, into, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            into += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void listen_loop() {
        RawDb db(file());
        RawStmt insert(db.get(),
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES (?1, ?2, ?3, 0, 0)");
        const std::string marker = (dir_.path() / ".has-messages").string();
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const zib::UniqueFd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) continue;
            unsigned char prefix[4];
            std::string payload;
            bool ok = read_exactly(conn.get(), reinterpret_cast<char*>(prefix), 4);
            if (ok) {
                payload.resize((std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                               (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]});
                ok = read_exactly(conn.get(), payload.data(), payload.size());
            }
            if (!ok) continue;
            // "__REPLY_TO__:<sender>\n<text>\n"
            const auto line_end = payload.find('\n');
            const std::string_view whole(payload);
            const std::string_view sender = whole.substr(13, line_end - 13);
            const std::string_view text = whole.substr(line_end + 1, whole.size() - line_end - 2);
            sqlite3_stmt* st = insert.get();
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, sender.data(), static_cast<int>(sender.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(::time(nullptr)));
            if (sqlite3_step(st) != SQLITE_DONE) continue;
            {
                const zib::UniqueFd fd(
                    ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            }
            // Stored: the sender may count the message delivered.
            const char ack = static_cast<char>(zib::FRAME_ACK_BYTE);
            (void)::send(conn.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    void read_loop() {
        RawDb db(file());
        RawStmt select(db.get(),
                       "SELECT id, from_id, body, created_at FROM messages WHERE id > ?1 "
                       "ORDER BY id LIMIT 1");
        std::int64_t last = 0;
        char events[4096];
        while (!stop_) {
            pollfd waiting{inotify_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            while (::read(inotify_, events, sizeof events) > 0) {
            }
            sqlite3_stmt* st = select.get();
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, last);
            if (sqlite3_step(st) != SQLITE_ROW) continue;
            last = sqlite3_column_int64(st, 0);
            std::string from(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            std::string body(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
            benchmark::DoNotOptimize(sqlite3_column_int64(st, 3));
            benchmark::DoNotOptimize(from);
            benchmark::DoNotOptimize(body);
            sqlite3_reset(st);
            const Clock::time_point at = Clock::now();
            const std::lock_guard lock(mutex_);
            read_.push_back(at);
            changed_.notify_all();
        }
    }

    zib::test::TempDir dir_;
    int listener_ = -1;
    int inotify_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Clock::time_point> read_;
    std::atomic<bool> stop_{false};
    std::thread listening_;
    std::thread reading_;
};

// Wakes when anything in one directory changes (inotify, every kind of
// change the perch's own watches see).
class DirChanges {
  public:
    explicit DirChanges(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        constexpr std::uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                          IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), kEvents) < 0) {
            throw std::runtime_error("cannot watch " + dir.string());
        }
    }
    ~DirChanges() { ::close(fd_); }
    DirChanges(const DirChanges&) = delete;
    DirChanges& operator=(const DirChanges&) = delete;
    // Waits up to `timeout` for a change and consumes what is pending.
    void wait(std::chrono::milliseconds timeout) const {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return;
        char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {
        }
    }

  private:
    int fd_;
};

// ---- the benchmarks ------------------------------------------------------------------------

// Waits until the spool holds `count` rows starting with `prefix`, or until
// their number has not grown for `quiet`; the moment the last of them was
// seen.
Clock::time_point wait_for_last_row(const SpoolWatcher& spool, const std::string& prefix,
                                    std::int64_t count, Clock::duration quiet) {
    std::int64_t seen = -1;
    Clock::time_point grown = Clock::now();
    while (true) {
        const std::int64_t now_seen = spool.count_prefixed(prefix).first;
        const Clock::time_point now = Clock::now();
        if (now_seen != seen) {
            seen = now_seen;
            grown = now;
        }
        if (seen >= count || now - grown >= quiet) return grown;
        std::this_thread::sleep_for(200us);
    }
}

// Waits until the spool holds `count` rows starting with `prefix`, polling
// from its own connection; the moment it saw them, or nothing after the
// time-out.
std::optional<Clock::time_point> wait_for_rows(const SpoolWatcher& spool, const std::string& prefix,
                                               std::int64_t count, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (spool.count_prefixed(prefix).first >= count) return Clock::now();
        std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
}

// An idle perch after storing state.range(0) messages of about the length
// of a short note ("m-<n> the build is green again").
void BM_PerchIdleCost(benchmark::State& state) {
    const auto kMessages = static_cast<int>(state.range(0));
    constexpr auto kIdle = 10s;
    const zib::test::TempHome home;
    for (auto _ : state) {
        const ListenBaseline baseline;
        const DetachedPerch perch(home, "idle");
        std::this_thread::sleep_for(500ms);
        const ProcStatus started = proc_status(perch.pid());
        const ProcStatus bare = proc_status(baseline.pid());

        // The messages, each its own frame on its own connection, in
        // bursts of 50, each burst stored before the next: what is read
        // afterwards is the perch at rest with everything stored.
        const SpoolWatcher spool(spool_of(home, "idle"));
        int unsent = 0;
        std::optional<Clock::time_point> stored = Clock::now();
        constexpr int kBurst = 50;
        for (int i = 0; i < kMessages && stored; ++i) {
            if (!write_message(perch, "m-" + std::to_string(i) + " " + kBody)) ++unsent;
            if ((i + 1) % kBurst == 0) stored = wait_for_rows(spool, "m-", i + 1 - unsent, 10s);
        }
        const auto [rows, distinct] = spool.count_prefixed("m-");
        std::this_thread::sleep_for(500ms);
        const ProcStatus after = proc_status(perch.pid());

        // Idle: nothing sent, nothing read.
        const ProcStatus idle_from = proc_status(perch.pid());
        const ProcStatus bare_from = proc_status(baseline.pid());
        std::this_thread::sleep_for(kIdle);
        const ProcStatus idle_to = proc_status(perch.pid());
        const ProcStatus bare_to = proc_status(baseline.pid());

        state.SetIterationTime(1);
        state.counters["perch_rss_anon_kib_start"] = static_cast<double>(started.rss_anon_kib);
        state.counters["perch_vm_rss_kib_start"] = static_cast<double>(started.vm_rss_kib);
        state.counters["perch_rss_anon_kib_after"] = static_cast<double>(after.rss_anon_kib);
        state.counters["perch_vm_rss_kib_after"] = static_cast<double>(after.vm_rss_kib);
        state.counters["bare_rss_anon_kib"] = static_cast<double>(bare.rss_anon_kib);
        state.counters["bare_vm_rss_kib"] = static_cast<double>(bare.vm_rss_kib);
        state.counters["stored"] = static_cast<double>(rows);
        state.counters["stored_distinct"] = static_cast<double>(distinct);
        state.counters["unsent"] = unsent;
        state.counters["perch_idle_wakeups"] =
            static_cast<double>(idle_to.voluntary_switches - idle_from.voluntary_switches);
        state.counters["perch_idle_involuntary"] =
            static_cast<double>(idle_to.involuntary_switches - idle_from.involuntary_switches);
        state.counters["bare_idle_wakeups"] =
            static_cast<double>(bare_to.voluntary_switches - bare_from.voluntary_switches);
        if (!stored || rows != kMessages || distinct != kMessages) {
            state.SkipWithError("not every message was stored once");
        }
    }
}
BENCHMARK(BM_PerchIdleCost)
    ->ArgName("messages")
    ->Arg(10'000)
    ->Arg(40'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// send_result to a waiting reader, paired with the bare path. Before each
// run both readers are left 4 ms to settle into their wait (not timed).
void BM_ReceiveLatency(benchmark::State& state) {
    constexpr auto kSettle = 4ms;
    const zib::test::TempHome home;
    const DetachedPerch perch(home, "alpha");
    WaitingReader reader(zib::resolve_perch(home.home(), "alpha"));
    BareReceiver bare;
    std::vector<double> send_times;
    std::vector<double> write_times;
    const Samples s = run_paired_samples(
        state,
        [&]() -> std::optional<Seconds> {
            reader.clear();
            std::this_thread::sleep_for(kSettle);
            const Clock::time_point start = Clock::now();
            const auto sent = zib::send_result(home.home(), "alpha", "bench", kBody);
            if (sent.is_err() || sent.value().status != zib::SendStatus::Sent) return std::nullopt;
            send_times.push_back(Seconds(Clock::now() - start).count());
            const auto handed = reader.next(5000ms);
            if (!handed) return std::nullopt;
            return Seconds(*handed - start);
        },
        [&]() -> std::optional<Seconds> {
            bare.clear();
            std::this_thread::sleep_for(kSettle);
            const Clock::time_point start = Clock::now();
            const auto acked = write_frame_acked(bare.port(), frame_of("bench", kBody));
            if (!acked) return std::nullopt;
            write_times.push_back(Seconds(*acked - start).count());
            const auto read = bare.next(5000ms);
            if (!read) return std::nullopt;
            return Seconds(*read - start);
        });
    const double mine = quantile(s.behaviour, 0.5);
    const double floor = quantile(s.baseline, 0.5);
    state.counters["median_ms"] = mine * 1e3;
    state.counters["p90_ms"] = quantile(s.behaviour, 0.9) * 1e3;
    state.counters["baseline_median_ms"] = floor * 1e3;
    state.counters["baseline_p90_ms"] = quantile(s.baseline, 0.9) * 1e3;
    state.counters["ratio"] = floor > 0 ? mine / floor : 0;
    // How long the sending part took on each side (until send_result
    // returned; until the bare sender read its acknowledgement).
    state.counters["send_median_ms"] = quantile(send_times, 0.5) * 1e3;
    state.counters["baseline_send_median_ms"] = quantile(write_times, 0.5) * 1e3;
}
BENCHMARK(BM_ReceiveLatency)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Where the latency goes: the same two paths with a third party, this
// thread, watching the receiving directory and looking at the spool from a
// connection of its own each time it changes, while a thread of its own
// sends. Both senders wait for the acknowledgement, which follows the
// commit, so the row is committed before either returns. Each run is cut
// into the receiving (from the start of the send to the row being committed
// and seen: an upper bound, seen at the marker's change at the latest), the
// acknowledgement's way back (from the row seen to send_result returning,
// or the bare sender reading its byte) and the reader's part (from the row
// seen to the hand-over). Medians of each part; not paired, the watcher
// costs a little on both sides.
void BM_ReceiveLatencyParts(benchmark::State& state) {
    constexpr auto kSettle = 4ms;
    const zib::test::TempHome home;
    const DetachedPerch perch(home, "alpha");
    WaitingReader reader(zib::resolve_perch(home.home(), "alpha"));
    BareReceiver bare;
    const SpoolWatcher perch_spool(spool_of(home, "alpha"));
    const DirChanges perch_changes(zib::resolve_perch(home.home(), "alpha").dir);
    const SpoolWatcher bare_spool(bare.file());
    const DirChanges bare_changes(bare.dir());
    struct Parts {
        std::vector<double> sent, stored, acked, handed;
    };
    Parts mine;
    Parts floor;
    // Sends with `send` (which returns when it was done, or nothing) on a
    // thread of its own, waits here for the row, then for the sender and
    // for the reader's `next`; false on a failure.
    const auto measure = [&](Parts& parts, const SpoolWatcher& spool, const DirChanges& changes,
                             const auto& send, const auto& next) {
        std::this_thread::sleep_for(kSettle);
        changes.wait(0ms);
        const std::int64_t last = spool.max_id();
        Clock::time_point start{};
        std::optional<Clock::time_point> done;
        std::thread sender([&] {
            start = Clock::now();
            done = send();
        });
        const auto deadline = Clock::now() + 5s;
        while (spool.max_id() == last && Clock::now() < deadline) changes.wait(100ms);
        const Clock::time_point seen = Clock::now();
        sender.join();
        const std::optional<Clock::time_point> handed = next();
        if (!done || !handed || seen >= deadline) return false;
        parts.sent.push_back(Seconds(*done - start).count());
        parts.stored.push_back(Seconds(seen - start).count());
        parts.acked.push_back(Seconds(std::max(*done, seen) - seen).count());
        parts.handed.push_back(Seconds(std::max(*handed, seen) - seen).count());
        return true;
    };
    for (auto _ : state) {
        reader.clear();
        const bool ok = measure(
            mine, perch_spool, perch_changes,
            [&home]() -> std::optional<Clock::time_point> {
                const auto sent = zib::send_result(home.home(), "alpha", "bench", kBody);
                if (sent.is_err() || sent.value().status != zib::SendStatus::Sent) {
                    return std::nullopt;
                }
                return Clock::now();
            },
            [&] { return reader.next(5000ms); });
        bare.clear();
        const bool bare_ok = measure(
            floor, bare_spool, bare_changes,
            [&] { return write_frame_acked(bare.port(), frame_of("bench", kBody)); },
            [&] { return bare.next(5000ms); });
        if (!ok || !bare_ok) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(mine.stored.back() + mine.handed.back());
    }
    state.counters["send_ms"] = quantile(mine.sent, 0.5) * 1e3;
    state.counters["stored_ms"] = quantile(mine.stored, 0.5) * 1e3;
    state.counters["acked_ms"] = quantile(mine.acked, 0.5) * 1e3;
    state.counters["handed_ms"] = quantile(mine.handed, 0.5) * 1e3;
    state.counters["baseline_send_ms"] = quantile(floor.sent, 0.5) * 1e3;
    state.counters["baseline_stored_ms"] = quantile(floor.stored, 0.5) * 1e3;
    state.counters["baseline_acked_ms"] = quantile(floor.acked, 0.5) * 1e3;
    state.counters["baseline_handed_ms"] = quantile(floor.handed, 0.5) * 1e3;
}
BENCHMARK(BM_ReceiveLatencyParts)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 8 threads × 1,000 send_result to one perch, timed until every message is
// in the spool (each send_result returns once the perch has acknowledged
// it, so that is when the last sender returns); against single-row commits,
// one per message, on a connection kept open. Both sides are reported as
// time per message; the counters give the rates and their ratio, and the
// CPU time per message of the sending threads and of the perch.
void BM_ReceiveThroughput(benchmark::State& state) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1'000;
    constexpr int kBaselineMessages = 1'000;
    const zib::test::TempHome home;
    const DetachedPerch perch(home, "busy");
    const SpoolWatcher spool(spool_of(home, "busy"));
    const zib::test::TempDir bare_dir;
    RawDb bare(bare_dir.path() / "spool.db");
    sqlite3_exec(bare.get(), zib::kSpoolCreateTable, nullptr, nullptr, nullptr);
    RawStmt insert(bare.get(),
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                   "VALUES (?1, ?2, ?3, 0, 0)");
    int run = 0;
    std::int64_t lost = 0;
    std::int64_t duplicated = 0;
    std::int64_t unsent = 0;
    std::vector<double> senders_done;  // per message, until every send_result returned
    double sender_cpu = 0;             // seconds, this process, over every behaviour run
    double perch_cpu = 0;
    const Samples s = run_paired_samples(
        state,
        [&]() -> std::optional<Seconds> {
            const std::string prefix = "run" + std::to_string(++run) + "-";
            std::atomic<bool> go{false};
            std::atomic<int> failed{0};
            std::vector<std::thread> senders;
            for (int t = 0; t < kThreads; ++t) {
                senders.emplace_back([&, t] {
                    while (!go.load()) std::this_thread::yield();
                    for (int i = 0; i < kPerThread; ++i) {
                        const std::string body =
                            prefix + std::to_string(t) + "-" + std::to_string(i);
                        const auto sent = zib::send_result(home.home(), "busy", "bench", body);
                        if (sent.is_err() || sent.value().status != zib::SendStatus::Sent) {
                            ++failed;
                        }
                    }
                });
            }
            const double own_from = cpu_seconds_of_self();
            const double perch_from = cpu_seconds_of(perch.pid());
            const Clock::time_point start = Clock::now();
            go = true;
            for (std::thread& t : senders) t.join();
            senders_done.push_back(Seconds(Clock::now() - start).count() / (kThreads * kPerThread));
            sender_cpu += cpu_seconds_of_self() - own_from;
            perch_cpu += cpu_seconds_of(perch.pid()) - perch_from;
            const auto done = wait_for_last_row(spool, prefix, kThreads * kPerThread, 2s);
            const auto [rows, distinct] = spool.count_prefixed(prefix);
            lost += kThreads * kPerThread - distinct;
            duplicated += rows - distinct;
            unsent += failed.load();
            if (distinct == 0) return std::nullopt;
            // The rate of what was stored.
            return Seconds(done - start) / distinct;
        },
        [&]() -> std::optional<Seconds> {
            const Clock::time_point start = Clock::now();
            sqlite3_stmt* st = insert.get();
            for (int i = 0; i < kBaselineMessages; ++i) {
                const std::string body = "bare-" + std::to_string(i);
                sqlite3_reset(st);
                sqlite3_bind_text(st, 1, "bench", -1, SQLITE_STATIC);
                sqlite3_bind_text(st, 2, body.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(::time(nullptr)));
                if (sqlite3_step(st) != SQLITE_DONE) return std::nullopt;
            }
            return Seconds(Clock::now() - start) / kBaselineMessages;
        });
    const double mine = quantile(s.behaviour, 0.5);
    const double floor = quantile(s.baseline, 0.5);
    state.counters["rate_per_s"] = mine > 0 ? 1 / mine : 0;
    state.counters["baseline_rate_per_s"] = floor > 0 ? 1 / floor : 0;
    state.counters["rate_ratio"] = mine > 0 ? floor / mine : 0;
    // How fast the 8 threads got their messages out (send_result returned).
    const double sending = quantile(senders_done, 0.5);
    state.counters["send_rate_per_s"] = sending > 0 ? 1 / sending : 0;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["duplicated"] = static_cast<double>(duplicated);
    state.counters["unsent"] = static_cast<double>(unsent);
    state.counters["sent"] = static_cast<double>(run * kThreads * kPerThread);
    // CPU time per message: the 8 sending threads, and the perch.
    if (run > 0) {
        const double messages = static_cast<double>(run * kThreads * kPerThread);
        state.counters["sender_cpu_us_per_message"] = sender_cpu * 1e6 / messages;
        state.counters["perch_cpu_us_per_message"] = perch_cpu * 1e6 / messages;
    }
}
BENCHMARK(BM_ReceiveThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 500 frames as fast as one thread writes them, each on its own connection;
// then how many the perch stored, once it has stored nothing more for 2 s.
void BM_ReceiveBurst(benchmark::State& state) {
    constexpr int kFrames = 500;
    const zib::test::TempHome home;
    const DetachedPerch perch(home, "burst");
    const SpoolWatcher spool(spool_of(home, "burst"));
    int run = 0;
    std::int64_t sent = 0;
    std::int64_t stored = 0;
    std::int64_t duplicated = 0;
    for (auto _ : state) {
        const std::string prefix = "burst" + std::to_string(++run) + "-";
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            if (write_message(perch, prefix + std::to_string(i))) ++sent;
        }
        const Clock::time_point last = wait_for_last_row(spool, prefix, kFrames, 2s);
        const auto [rows, distinct] = spool.count_prefixed(prefix);
        stored += distinct;
        duplicated += rows - distinct;
        state.SetIterationTime(Seconds(last - start).count());
    }
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["lost"] = static_cast<double>(sent - stored);
    state.counters["duplicated"] = static_cast<double>(duplicated);
}
BENCHMARK(BM_ReceiveBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 frames one at a time: from the frame's last byte written to its row
// seen by a connection of this process. That connection looks each time
// the perch's directory changes: the perch writes the spool's WAL, commits,
// then writes its ".has-messages" marker, so the row is seen at the
// marker's change at the latest (an upper bound by the marker's write).
// Each frame is sent 1 ms after the previous one was seen.
void BM_InFlightWindow(benchmark::State& state) {
    constexpr int kFrames = 1'000;
    const zib::test::TempHome home;
    const DetachedPerch perch(home, "window");
    const SpoolWatcher spool(spool_of(home, "window"));
    const DirChanges changes(zib::resolve_perch(home.home(), "window").dir);
    std::vector<double> windows;
    for (auto _ : state) {
        windows.clear();
        std::int64_t last = spool.max_id();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_for(1ms);
            changes.wait(0ms);  // what the previous frame left
            const auto written = write_message(perch, kBody);
            if (!written) break;
            const auto deadline = *written + 5s;
            std::int64_t id = last;
            while ((id = spool.max_id()) == last && Clock::now() < deadline) changes.wait(100ms);
            if (id == last) break;
            windows.push_back(Seconds(Clock::now() - *written).count());
            last = id;
        }
        if (windows.size() != static_cast<std::size_t>(kFrames)) {
            state.SkipWithError("a frame was not stored within 5 s");
            break;
        }
        state.SetIterationTime(quantile(windows, 0.5));
    }
    state.counters["median_us"] = quantile(windows, 0.5) * 1e6;
    state.counters["p90_us"] = quantile(windows, 0.9) * 1e6;
    state.counters["p99_us"] = quantile(windows, 0.99) * 1e6;
    state.counters["max_us"] = quantile(windows, 1.0) * 1e6;
}
BENCHMARK(BM_InFlightWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// When each step of a delivery by hand ended.
struct HelloSteps {
    Clock::time_point connected, proven, written, acked;
};

// One message delivered as send_result delivers it to a listener that
// advertises a proof key: connect, the hello with a fresh nonce, the proof
// read and checked, the answer, a fresh message key and the frame, the
// acknowledgement read. Nothing on any failure.
std::optional<HelloSteps> deliver_by_hand(const zib::RegisteredListener& listener,
                                          std::string_view text) {
    if (!listener.address || !listener.proof_key) return std::nullopt;
    const auto address = zib::parse_socket_address(*listener.address);
    const auto message_key = zib::new_message_key();
    if (!address || !message_key) return std::nullopt;

    HelloSteps steps;
    auto stream = zib::TcpStream::connect(*address, 2000ms);
    if (stream.is_err()) return std::nullopt;
    steps.connected = Clock::now();
    const auto proven = zib::prove_listener(stream.value(), *listener.proof_key);
    if (!proven) return std::nullopt;
    steps.proven = Clock::now();
    auto delivery = zib::compose_delivery(*proven, *message_key, "bench", text);
    if (delivery.is_err() || stream.value().write_all(delivery.value()).is_err()) {
        return std::nullopt;
    }
    steps.written = Clock::now();
    auto ack = stream.value().read_exact(1, zib::FRAME_ACK_TIMEOUT);
    if (ack.is_err() || static_cast<unsigned char>(ack.value()[0]) != zib::FRAME_ACK_BYTE) {
        return std::nullopt;
    }
    steps.acked = Clock::now();
    return steps;
}

// The sender's wait for the acknowledgement: 1,000 messages one at a time,
// 1 ms apart, each delivered by hand (deliver_by_hand) to a detached perch
// after the steps send_result takes first: the target's live test
// (is_send_target_live) and its listener looked up in the registry
// (registry_listener). Timed per message: the live test, the look-up, the
// connect, the hello up to the proof checked, and from the frame's last byte
// written to the acknowledgement read (the wait that matters). Each is
// followed, 1 ms later, by a send_result of another message, timed whole,
// to compare with the sum of its steps. Then every message must be in the
// spool exactly once.
void BM_AckWait(benchmark::State& state) {
    constexpr int kMessages = 1'000;
    const zib::test::TempHome home;
    const DetachedPerch perch(home, "ack");
    const zib::Perch target = zib::resolve_perch(home.home(), "ack");
    const SpoolWatcher spool(spool_of(home, "ack"));
    std::vector<double> probes;
    std::vector<double> lookups;
    std::vector<double> connects;
    std::vector<double> proofs;
    std::vector<double> waits;
    std::vector<double> by_hand;  // from the live test to the acknowledgement
    std::vector<double> whole;    // send_result
    int run = 0;
    std::int64_t stored = 0;
    std::int64_t duplicated = 0;
    for (auto _ : state) {
        const std::string prefix = "ack" + std::to_string(++run) + "-";
        bool failed = false;
        for (int i = 0; i < kMessages && !failed; ++i) {
            std::this_thread::sleep_for(1ms);
            const Clock::time_point start = Clock::now();
            const bool live = zib::is_send_target_live(target.dir);
            const Clock::time_point probed = Clock::now();
            const auto listener = zib::registry_listener(target.zibery, target.id);
            const Clock::time_point looked_up = Clock::now();
            const auto steps = live && listener
                                   ? deliver_by_hand(*listener, prefix + std::to_string(i))
                                   : std::nullopt;
            if (!steps) {
                failed = true;
                break;
            }
            probes.push_back(Seconds(probed - start).count());
            lookups.push_back(Seconds(looked_up - probed).count());
            connects.push_back(Seconds(steps->connected - looked_up).count());
            proofs.push_back(Seconds(steps->proven - steps->connected).count());
            waits.push_back(Seconds(steps->acked - steps->written).count());
            by_hand.push_back(Seconds(steps->acked - start).count());

            // The same message through send_result, right after.
            std::this_thread::sleep_for(1ms);
            const Clock::time_point sending = Clock::now();
            const auto sent =
                zib::send_result(home.home(), "ack", "bench", prefix + "s" + std::to_string(i));
            if (sent.is_err() || sent.value().status != zib::SendStatus::Sent) {
                failed = true;
                break;
            }
            whole.push_back(Seconds(Clock::now() - sending).count());
        }
        // Acknowledged means committed: every row is there already.
        (void)wait_for_rows(spool, prefix, 2 * kMessages, 1s);
        const auto [rows, distinct] = spool.count_prefixed(prefix);
        stored += distinct;
        duplicated += rows - distinct;
        if (failed) {
            state.SkipWithError("a delivery was not acknowledged");
            break;
        }
        state.SetIterationTime(quantile(waits, 0.5));
    }
    state.counters["live_test_median_us"] = quantile(probes, 0.5) * 1e6;
    state.counters["lookup_median_us"] = quantile(lookups, 0.5) * 1e6;
    state.counters["connect_median_us"] = quantile(connects, 0.5) * 1e6;
    state.counters["proof_median_us"] = quantile(proofs, 0.5) * 1e6;
    state.counters["ack_median_us"] = quantile(waits, 0.5) * 1e6;
    state.counters["ack_p90_us"] = quantile(waits, 0.9) * 1e6;
    state.counters["ack_p99_us"] = quantile(waits, 0.99) * 1e6;
    state.counters["ack_max_us"] = quantile(waits, 1.0) * 1e6;
    state.counters["by_hand_median_us"] = quantile(by_hand, 0.5) * 1e6;
    state.counters["send_result_median_us"] = quantile(whole, 0.5) * 1e6;
    state.counters["acked"] = static_cast<double>(waits.size() + whole.size());
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["duplicated"] = static_cast<double>(duplicated);
}
BENCHMARK(BM_AckWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
