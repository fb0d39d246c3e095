// A store connection opened through the bare SQLite C API with the stores'
// settings: read-write (created when missing), the busy wait, WAL and the
// busy_timeout pragma. The baselines use it where the stores open theirs.

#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace zib::bench {

inline sqlite3* open_raw_store(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    return db;
}

}  // namespace zib::bench
