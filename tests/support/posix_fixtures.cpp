#include "support/posix_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/test_support.h"

namespace zib::test {

SleepingChild::SleepingChild() {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        for (;;) ::pause();
    }
}

SleepingChild::~SleepingChild() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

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

std::uint32_t reaped_pid() {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

LoopbackListener::LoopbackListener() {
    auto socket = LoopbackSocket::open(false, 4);
    if (!socket) throw std::runtime_error("cannot listen on loopback");
    socket_ = std::make_unique<LoopbackSocket>(std::move(*socket));
    bytes_ = std::async(std::launch::async,
                        [sock = socket_.get()] { return sock->accept_and_read_all(); });
}

LoopbackListener::~LoopbackListener() {
    // Shutting the listening socket down wakes a thread still waiting for a
    // connection that will never come.
    ::shutdown(socket_->fd(), SHUT_RDWR);
    if (bytes_.valid()) bytes_.wait();
}

std::string LoopbackListener::address() const {
    return "127.0.0.1:" + std::to_string(socket_->address().port);
}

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

void write_perch_record(const std::filesystem::path& dir, const std::string& state,
                        const std::string& pid_json, std::optional<std::uint32_t> parent_pid) {
    std::string text = R"({"zib_id":")" + dir.filename().string() +
                       R"(","started":"2026-01-01T00:00:00Z","mode":"m","pid":)" + pid_json +
                       R"(,"session_id":"s","state":")" + state + "\"";
    if (parent_pid) text += ",\"parent_pid\":" + std::to_string(*parent_pid);
    text += "}";
    write_file(dir / "info.json", text);
}

namespace {

struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::filesystem::path& p) {
        if (sqlite3_open(p.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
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
    sqlite3_prepare_v2(d.db, "INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'now')", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, pid);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
}

std::optional<std::vector<std::pair<std::string, std::string>>> spool_rows(
    const std::filesystem::path& spool_db) {
    if (!std::filesystem::exists(spool_db)) return std::nullopt;
    Db d(spool_db);
    sqlite3_stmt* st = nullptr;
    std::vector<std::pair<std::string, std::string>> rows;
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

}  // namespace zib::test
