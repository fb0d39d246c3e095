// The spool layer against the bare SQLite C API doing the same database work:
// open, busy handler, the two pragmas, the schema statements where the table
// is not yet complete, one insert or one count, close. The ratio of each
// pair shows what the layer adds (path resolution, the wrapper and, for
// appends, the ".has-messages" marker).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "home/perch_path.h"
#include "home/spool.h"
#include "paired.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

// The connection setup of the spool, by hand. With `probe`, the schema
// statements run only where the table is not complete, as the stores do;
// without it they run on every open, which is what the probe saves.
sqlite3* raw_open_spool(const fs::path& file, bool probe) {
    sqlite3* db = nullptr;
    check(
        sqlite3_open_v2(file.string().c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db);
    sqlite3_busy_timeout(db, 5000);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr), db);
    if (probe) {
        sqlite3_stmt* stmt = nullptr;
        const bool current = sqlite3_prepare_v2(db, "SELECT delivered, deferred FROM messages", -1,
                                                &stmt, nullptr) == SQLITE_OK;
        sqlite3_finalize(stmt);
        if (current) return db;
    }
    check(sqlite3_exec(db, zib::kSpoolCreateTable, nullptr, nullptr, nullptr), db);
    for (const char* m : kMigrations) sqlite3_exec(db, m, nullptr, nullptr, nullptr);
    return db;
}

void raw_enqueue(const fs::path& file, const std::string& from, const std::string& body,
                 bool probe) {
    sqlite3* db = raw_open_spool(file, probe);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                             "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                             -1, &stmt, nullptr),
          db);
    sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(zib::unix_now_secs()));
    sqlite3_bind_int64(stmt, 4, 0);
    check(sqlite3_step(stmt), db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

std::int64_t raw_pending_count(const fs::path& file, bool probe) {
    sqlite3* db = raw_open_spool(file, probe);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db,
                             "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                             "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                             -1, &stmt, nullptr),
          db);
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(zib::unix_now_secs()));
    check(sqlite3_step(stmt), db);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// A spool holding `rows` messages, made through the layer.
void fill(const zib::Home& home, const std::string& id, int rows) {
    for (int i = 0; i < rows; ++i) {
        if (zib::spool_enqueue(home, id, "filler", "a message body of moderate length").is_err()) {
            throw std::runtime_error("fill failed");
        }
    }
}

// spool_enqueue paired with the same append through the bare API (with the
// schema probe, as the stores open); both append to the same spool.
void BM_SpoolEnqueue(benchmark::State& state) {
    zib::test::TempHome home;
    const fs::path file = zib::perch_dir(home.home(), "bench") / "spool.db";
    fill(home.home(), "bench", 1);
    zib::bench::run_paired(
        state,
        [&state, &home] {
            auto r = zib::spool_enqueue(home.home(), "bench", "sender", "hello from the benchmark");
            if (r.is_err()) state.SkipWithError(r.error().message.c_str());
        },
        [&file] { raw_enqueue(file, "sender", "hello from the benchmark", true); });
}

// spool_pending_count paired with the same count through the bare API.
void BM_SpoolPendingCount(benchmark::State& state) {
    zib::test::TempHome home;
    fill(home.home(), "bench", 100);
    const fs::path file = zib::perch_dir(home.home(), "bench") / "spool.db";
    zib::bench::run_paired(
        state,
        [&state, &home] {
            auto r = zib::spool_pending_count(home.home(), "bench");
            if (r.is_err()) state.SkipWithError(r.error().message.c_str());
            benchmark::DoNotOptimize(r);
        },
        [&file] { benchmark::DoNotOptimize(raw_pending_count(file, true)); });
}

// What the schema probe saves: an open that compiles the probe (and skips
// the schema statements on a complete table) paired with an open that runs
// CREATE TABLE IF NOT EXISTS and both migrations every time; a ratio below
// 1 is the saving. Argument 0: a count; 1: an append.
void BM_SchemaProbe(benchmark::State& state) {
    zib::test::TempHome home;
    fill(home.home(), "bench", 100);
    const fs::path file = zib::perch_dir(home.home(), "bench") / "spool.db";
    if (state.range(0) == 0) {
        zib::bench::run_paired(
            state, [&file] { benchmark::DoNotOptimize(raw_pending_count(file, true)); },
            [&file] { benchmark::DoNotOptimize(raw_pending_count(file, false)); });
    } else {
        zib::bench::run_paired(
            state, [&file] { raw_enqueue(file, "sender", "hello from the benchmark", true); },
            [&file] { raw_enqueue(file, "sender", "hello from the benchmark", false); });
    }
}

}  // namespace

BENCHMARK(BM_SpoolEnqueue)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpoolPendingCount)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchemaProbe)
    ->ArgName("append")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
