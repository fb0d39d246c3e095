#include "base/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "base/fs_util.h"
#include "base/utf8.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// The message of a failure on a connection; the generic text of the code when
// there is no connection to ask.
Error db_error(sqlite3* db, int rc) {
    if (db != nullptr) return Error{sqlite3_errmsg(db), ErrorCode::Store};
    return Error{sqlite3_errstr(rc), ErrorCode::Store};
}

// SQLite takes lengths as int; longer texts are refused rather than cut.
bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

// ---------------------------------------------------------------- statements

SqliteStmt::SqliteStmt(SqliteStmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
    // Without this test a self-move would finalize the statement and then keep the dead pointer.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SqliteStmt::~SqliteStmt() {
    sqlite3_finalize(stmt_);  // a no-op on null
}

Error SqliteStmt::last_error() const {
    return Error{sqlite3_errmsg(sqlite3_db_handle(stmt_)), ErrorCode::Store};
}

Result<Unit, Error> SqliteStmt::bind_text(int index, std::string_view value) {
    if (!fits_int(value.size())) return Error{sqlite3_errstr(SQLITE_TOOBIG), ErrorCode::Store};
    // An empty view may carry a null pointer, which would bind NULL.
    const char* data = value.data() != nullptr ? value.data() : "";
    const int rc =
        sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return last_error();
    return Unit{};
}

Result<Unit, Error> SqliteStmt::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)) != SQLITE_OK) {
        return last_error();
    }
    return Unit{};
}

Result<Unit, Error> SqliteStmt::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return last_error();
    return Unit{};
}

Result<Unit, Error> SqliteStmt::reset() {
    // sqlite3_reset repeats the error of the last step, so after a failed step this reports an
    // error even though the statement has been reset.
    if (sqlite3_reset(stmt_) != SQLITE_OK) return last_error();
    return Unit{};
}

std::int64_t SqliteStmt::changes() const {
    // The count belongs to the connection, not to this statement: a SELECT leaves the older number
    // standing, so read it right after the change.
    return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

Result<bool, Error> SqliteStmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return last_error();
}

Result<Unit, Error> SqliteStmt::run() {
    for (;;) {
        auto more = step();
        if (more.is_err()) return std::move(more).error();
        if (!more.value()) return Unit{};
    }
}

Result<std::int64_t, Error> SqliteStmt::single_int64() {
    auto row = step();
    if (row.is_err()) return std::move(row).error();
    if (!row.value()) return Error{"query returned no rows", ErrorCode::Store};
    if (column_type(0) != SqliteType::Integer) {
        return Error{"query value is not an integer", ErrorCode::Store};
    }
    const std::int64_t value = column_int64(0);
    auto rest = run();
    if (rest.is_err()) return std::move(rest).error();
    return value;
}

SqliteType SqliteStmt::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return SqliteType::Integer;
        case SQLITE_FLOAT:
            return SqliteType::Float;
        case SQLITE_TEXT:
            return SqliteType::Text;
        case SQLITE_BLOB:
            return SqliteType::Blob;
        default:
            return SqliteType::Null;
    }
}

std::int64_t SqliteStmt::column_int64(int col) const {
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::string SqliteStmt::column_text(int col) const {
    // The pointer first, then the length of that same conversion.
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    const int len = sqlite3_column_bytes(stmt_, col);
    // SQL NULL and a failed conversion both give the empty text, so a caller who must tell NULL
    // from '' asks column_type first.
    if (text == nullptr || len <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}

std::optional<std::string> column_utf8_text(const SqliteStmt& stmt, int col) {
    // The type is asked before the text is read: sqlite3_column_text converts a number to text,
    // after which the type no longer tells what was stored.
    if (stmt.column_type(col) != SqliteType::Text) return std::nullopt;
    std::string text = stmt.column_text(col);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::uint32_t> column_u32(const SqliteStmt& stmt, int col) {
    if (stmt.column_type(col) != SqliteType::Integer) return std::nullopt;
    const std::int64_t value = stmt.column_int64(col);
    // Both bounds are tested in 64 bits, before the cast: 4294967296 would otherwise turn into 0,
    // and -1 into 4294967295.
    if (value < 0 || value > std::int64_t{0xFFFFFFFF}) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// --------------------------------------------------------------- connections

struct SqliteDb::BusyWait {
    std::chrono::milliseconds limit{0};
    // Set anew when calls is 0, so one BusyWait serves wait after wait on its connection.
    std::chrono::steady_clock::time_point first_attempt;

    // The engine calls this each time a statement meets a lock, with the
    // number of calls so far in this wait (0 on the first). Non-zero means
    // try again.
    static int handle(void* self, int calls) {
        auto& wait = *static_cast<BusyWait*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (calls == 0) wait.first_attempt = now;
        // Tested before the pause, so a wait can overrun slightly: with a limit of 5000, a call at
        // 4999 ms still sleeps 2 ms and retries, and the next call gives up. Zero makes the
        // blocked statement fail as busy.
        if (now - wait.first_attempt >= wait.limit) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(calls < 10 ? 1 : 2));
        return 1;
    }
};

SqliteDb::SqliteDb(sqlite3* db) : db_(db) {}

Result<SqliteDb, Error> SqliteDb::open_with_flags(const std::filesystem::path& file, int flags) {
    const auto name = path_text(file);
    if (!name) {
        return Error{"database path is not valid text: " + path_display(file), ErrorCode::Invalid};
    }
    // The database and the files the engine keeps beside it are opened only
    // when each is a regular file or not there yet: a link would carry the
    // writes somewhere else, a FIFO would block the open.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path side = file;
        side += suffix;
        if (!is_regular_or_absent(side)) {
            return Error{"not a regular file: " + path_display(side), ErrorCode::Refused};
        }
    }
    // A database made here is made private before the engine opens it; the
    // files the engine keeps beside it then take its mode.
    if ((flags & SQLITE_OPEN_CREATE) != 0) {
        auto made = create_private_file(file);
        if (made.is_err())
            return Error{"cannot make " + path_display(file) + ": " + made.error().message,
                         made.error().code};
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name->c_str(), &db,
                                   flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        Error error = db_error(db, rc);
        sqlite3_close_v2(db);  // the engine may hand out a handle even on failure
        return error;
    }
    return SqliteDb(db);
}

Result<SqliteDb, Error> SqliteDb::open(const std::filesystem::path& file) {
    return open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<SqliteDb, Error> SqliteDb::open_existing(const std::filesystem::path& file) {
    return open_with_flags(file, SQLITE_OPEN_READWRITE);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      dir_hold_(std::exchange(other.dir_hold_, std::nullopt)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        // Closed while its own hold still lasts.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        busy_ = std::move(other.busy_);
        dir_hold_ = std::exchange(other.dir_hold_, std::nullopt);
    }
    return *this;
}

SqliteDb::~SqliteDb() {
    // close_v2 defers the close instead of failing should a statement still
    // be open; by the rule above none is. The hold goes after this.
    sqlite3_close_v2(db_);
}

Result<Unit, Error> SqliteDb::set_busy_timeout(int ms) {
    // A connection has a single busy handler, so this displaces the one from wait_when_busy. With
    // ms at 0 or below the handler is removed and a lock fails at once.
    const int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return db_error(db_, rc);
    return Unit{};
}

Result<Unit, Error> SqliteDb::wait_when_busy(int ms) {
    // A repeated call keeps the same object, so the address already given to the engine stays
    // valid and only the limit changes.
    if (!busy_) busy_ = std::make_unique<BusyWait>();
    busy_->limit = std::chrono::milliseconds(ms);
    const int rc = sqlite3_busy_handler(db_, &BusyWait::handle, busy_.get());
    if (rc != SQLITE_OK) return db_error(db_, rc);
    return Unit{};
}

Result<SqliteStmt, Error> SqliteDb::prepare(std::string_view sql) {
    if (!fits_int(sql.size())) return Error{sqlite3_errstr(SQLITE_TOOBIG), ErrorCode::Store};
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return db_error(db_, rc);
    }
    if (stmt == nullptr) return Error{"no statement in the SQL text", ErrorCode::Store};
    return SqliteStmt(stmt);
}

Result<Unit, Error> SqliteDb::exec(std::string_view sql) {
    if (!fits_int(sql.size())) return Error{sqlite3_errstr(SQLITE_TOOBIG), ErrorCode::Store};
    const char* rest = sql.data();
    const char* const end = sql.data() + sql.size();
    while (rest != nullptr && rest < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return db_error(db_, rc);
        }
        if (raw == nullptr) break;  // only white space or comments left
        SqliteStmt stmt(raw);
        auto done = stmt.run();
        if (done.is_err()) return std::move(done).error();
        rest = tail;
    }
    return Unit{};
}

Result<std::int64_t, Error> SqliteDb::query_int64(std::string_view sql) {
    auto stmt = prepare(sql);
    if (stmt.is_err()) return std::move(stmt).error();
    return stmt.value().single_int64();
}

std::string SqliteDb::error_message() const {
    return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("no connection");
}

void SqliteDb::hold_directory(DirHold hold) {
    dir_hold_.emplace(std::move(hold));
}

bool SqliteDb::file_has_moved() const {
    int moved = 0;
    if (db_ == nullptr ||
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
        return false;
    }
    return moved != 0;
}

bool SqliteDb::last_error_was_busy() const {
    // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, which is SQLITE_BUSY.
    return db_ != nullptr && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY;
}

namespace {

// Sets the journal mode to WAL, retrying while the change meets another
// connection's lock, for at most the busy time-out.
Result<Unit, Error> set_wal_journal(SqliteDb& db) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStoreBusyTimeoutMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto wal = db.exec("PRAGMA journal_mode=WAL");
        // Errors other than busy are returned at once, as waiting would not cure them; so is a
        // busy one when the next pause would pass the deadline.
        if (wal.is_ok() || !db.last_error_was_busy() || Clock::now() + pause > deadline) {
            return wal;
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, since doubling 32 gives 64 and is
        // capped.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

Result<SqliteDb, Error> open_store_db(const std::filesystem::path& file) {
    auto db = SqliteDb::open(file);
    if (db.is_err()) return db;
    auto busy = db.value().set_busy_timeout(kStoreBusyTimeoutMs);
    // Returning early destroys db, which closes the half-configured connection.
    if (busy.is_err()) return std::move(busy).error();
    auto wal = set_wal_journal(db.value());
    if (wal.is_err()) return std::move(wal).error();
    auto timeout = db.value().exec("PRAGMA busy_timeout=5000");
    if (timeout.is_err()) return std::move(timeout).error();
    auto fair = db.value().wait_when_busy(kStoreBusyTimeoutMs);
    if (fair.is_err()) return std::move(fair).error();
    return db;
}

}  // namespace zib
