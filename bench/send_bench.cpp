// send_result on its two paths, each beside a baseline that does only the
// file-system, SQLite and socket work the behaviour requires:
//
// - to the spool: a perch that is not live and has no listener. Required:
//   the ready test, the perch directory test, the registry lookup (open
//   with the two pragmas, one SELECT), the spool append (open with the two
//   pragmas, one INSERT) and the ".has-messages" marker.
// - over TCP: a live perch whose listener is registered. Required: the
//   ready test, reading the record for its pid, the liveness probe, the
//   registry lookup, a loopback connection and one frame.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/net.h"
#include "commands/send.h"
#include "home/frame.h"
#include "home/spool.h"
#include "paired.h"
#include "raw_store.h"
#include "support/loopback_posix.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zib::test::Fd;
using zib::test::LoopbackSocket;

constexpr const char* kBody = "the build is green again";

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Accepts connections one after another and reads each to its end, until
// the object goes.
class Sink {
  public:
    Sink() : socket_(LoopbackSocket::open(false, 64)) {
        if (!socket_) throw std::runtime_error("cannot listen on loopback");
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                Fd conn = socket_->accept(std::chrono::milliseconds(100));
                if (conn.valid()) (void)LoopbackSocket::read_to_end(conn.get());
            }
        });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(socket_->address().port); }

  private:
    std::optional<LoopbackSocket> socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The registry with one row, made with the bare API.
void register_listener(const fs::path& zibery, const std::string& id, const std::string& address) {
    sqlite3* db = nullptr;
    sqlite3_open((zibery / ".registry").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY "
                 "KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, started TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    const std::string sql = "INSERT OR REPLACE INTO agents VALUES ('" + id + "', '" + address +
                            "', " + std::to_string(zib::test::own_pid()) + ", 'now')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

using zib::bench::open_raw_store;

std::optional<std::string> raw_registry_address(const fs::path& zibery, const std::string& id) {
    sqlite3* db = open_raw_store(zibery / ".registry");
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> address;
    if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            address = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return address;
}

// One send_result; a failure ends the benchmark with its message.
void send_or_skip(benchmark::State& state, const zib::Home& home, const char* target) {
    auto sent = zib::send_result(home, target, "bench", kBody);
    if (sent.is_err()) state.SkipWithError(sent.error().message.c_str());
}

bool stat_ok(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// ---- to the spool -----------------------------------------------------------

struct SpoolTarget {
    zib::test::TempHome home;
    fs::path dir = home.zibery() / "idle";
    SpoolTarget() {
        zib::test::write_perch_record(dir, "listener", "1");
        register_listener(home.zibery(), "someone-else", "127.0.0.1:9");
        (void)zib::spool_pending_count(home.home(), "idle");  // the spool and its table exist
    }
};

// send_result to the spool and its baseline, paired (see paired.h); both
// append to the same spool.
void BM_SendToSpool(benchmark::State& state) {
    SpoolTarget target;
    const fs::path zibery = target.home.zibery();
    const std::string id = "idle";
    zib::bench::run_paired(
        state, [&] { send_or_skip(state, target.home.home(), "idle"); },
        [&] {
            benchmark::DoNotOptimize(stat_ok(target.dir / "ready"));
            benchmark::DoNotOptimize(stat_ok(target.dir));
            benchmark::DoNotOptimize(raw_registry_address(zibery, id));
            sqlite3* db = open_raw_store(target.dir / "spool.db");
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                               "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                               -1, &st, nullptr);
            sqlite3_bind_text(st, 1, "bench", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 2, kBody, -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(::time(nullptr)));
            sqlite3_bind_int64(st, 4, 0);
            if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_finalize(st);
            sqlite3_close(db);
            const int fd = ::open((target.dir / ".has-messages").c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::close(fd);
        });
}

// ---- over TCP ------------------------------------------------------------------

struct TcpTarget {
    zib::test::TempHome home;
    Sink sink;
    fs::path dir = home.zibery() / "busy";
    TcpTarget() {
        zib::test::write_perch_record(dir, "live", std::to_string(zib::test::own_pid()));
        write(dir / "ready", "");
        register_listener(home.zibery(), "busy", sink.address());
    }
};

// send_result over TCP and its baseline, paired (see paired.h); both write
// to the same listener.
void BM_SendOverTcp(benchmark::State& state) {
    TcpTarget target;
    const fs::path zibery = target.home.zibery();
    const std::string id = "busy";
    zib::bench::run_paired(
        state, [&] { send_or_skip(state, target.home.home(), "busy"); },
        [&] {
            benchmark::DoNotOptimize(stat_ok(target.dir / "ready"));
            std::ifstream in(target.dir / "info.json", std::ios::binary);
            const std::string record((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
            const auto at = record.find("\"pid\":");
            const auto pid = static_cast<pid_t>(std::stol(record.substr(at + 6)));
            benchmark::DoNotOptimize(::kill(pid, 0));
            const auto address = raw_registry_address(zibery, id);
            auto stream = zib::TcpStream::connect(*zib::parse_socket_address(*address),
                                                  std::chrono::milliseconds(2000));
            if (stream.is_err()) {
                state.SkipWithError("connect failed");
                return;
            }
            const auto frame = zib::compose_frame("bench", kBody);
            if (stream.value().write_all(frame.value()).is_err()) {
                state.SkipWithError("write failed");
            }
        });
    // Nothing may have fallen back to the spool.
    if (stat_ok(target.dir / "spool.db")) state.SkipWithError("a message went to the spool");
}

}  // namespace

BENCHMARK(BM_SendToSpool)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendOverTcp)->UseManualTime()->Unit(benchmark::kMicrosecond);
