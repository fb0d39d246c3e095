#pragma once
// A thin owner of SQLite connections and prepared statements. Every failure
// becomes a Error carrying the database engine's own message.
//
// Lifetime rule: a SqliteStmt holds no ownership of its connection. Every
// statement must be destroyed (which finalizes it) before the SqliteDb it was
// prepared on is destroyed or moved from. Keep statements in a narrower scope
// than their connection.
//
// Threads: a connection is opened without SQLite's per-connection mutex, so a
// connection and its statements must only be used on one thread at a time.
//
// Values never go into SQL text: everything variable is bound as a positional
// parameter (?1, ?2, ...).

#include <concepts>  // IWYU pragma: keep
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>  // IWYU pragma: keep

#include "base/fs_util.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zib {

// The storage class of a column value in the current row.
enum class SqliteType { Integer, Float, Text, Blob, Null };

class SqliteStmt {
  public:
    SqliteStmt(SqliteStmt&& other) noexcept;
    SqliteStmt& operator=(SqliteStmt&& other) noexcept;
    SqliteStmt(const SqliteStmt&) = delete;
    SqliteStmt& operator=(const SqliteStmt&) = delete;
    ~SqliteStmt();

    // Binds the positional parameter ?index (counted from 1). The text is
    // copied by the engine.
    Result<Unit, Error> bind_text(int index, std::string_view value);
    Result<Unit, Error> bind_int64(int index, std::int64_t value);
    Result<Unit, Error> bind_null(int index);

    // Binds the values to ?1, ?2, ... in order, stopping at the first
    // failure. A value is a text (anything that converts to a string_view),
    // an integer that fits in 64 signed bits, std::nullopt for NULL, or an
    // optional of one of these (NULL when empty).
    template <class... Values>
    Result<Unit, Error> bind_all(const Values&... values) {
        Result<Unit, Error> bound = Unit{};
        int index = 0;
        const auto bind_next = [&](const auto& value) {
            bound = bind_value(++index, value);
            return bound.is_ok();
        };
        (void)(bind_next(values) && ...);
        return bound;
    }

    // Makes the statement ready to run again; the bound values stay.
    Result<Unit, Error> reset();

    // Rows changed by the connection's most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    // One step: true when a row is ready to read, false when the statement
    // has run to completion.
    Result<bool, Error> step();

    // Steps until the statement has run to completion, skipping any rows.
    Result<Unit, Error> run();

    // Column 0 of the first row as a 64-bit integer; the statement is then
    // run to completion. No row, or a value that is not an integer, is an
    // error.
    Result<std::int64_t, Error> single_int64();

    // Readers of the current row (only valid after step() gave true).
    SqliteType column_type(int col) const;
    std::int64_t column_int64(int col) const;
    // The column's bytes as the engine stores them as text.
    std::string column_text(int col) const;

  private:
    friend class SqliteDb;
    explicit SqliteStmt(sqlite3_stmt* stmt) : stmt_(stmt) {}

    // The one value of bind_all at ?index.
    template <class T>
    Result<Unit, Error> bind_value(int index, const T& value) {
        if constexpr (std::is_same_v<T, std::nullopt_t>) {
            return bind_null(index);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return bind_text(index, std::string_view(value));
        } else if constexpr (std::integral<T> && !std::is_same_v<T, bool>) {
            static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t),
                          "an unsigned 64-bit value may not fit a signed 64-bit column value");
            return bind_int64(index, static_cast<std::int64_t>(value));
        } else {
            static_assert(std::is_same_v<T, std::optional<typename T::value_type>>,
                          "bind_all takes texts, integers, std::nullopt and optionals of these");
            if (!value) return bind_null(index);
            return bind_value(index, *value);
        }
    }
    Error last_error() const;

    sqlite3_stmt* stmt_ = nullptr;
};

// A text for bind_all that binds NULL when empty (an optional key or
// column that "no value" leaves NULL rather than '').
inline std::optional<std::string_view> null_if_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A column of the current row read as text: only a text value holding valid
// UTF-8 qualifies; nothing for any other value.
std::optional<std::string> column_utf8_text(const SqliteStmt& stmt, int col);

// A column of the current row read as a process id: only an integer value
// from 0 to 4294967295 qualifies; nothing for any other value.
std::optional<std::uint32_t> column_u32(const SqliteStmt& stmt, int col);

class SqliteDb {
  public:
    // Opens the database file for reading and writing, creating it when
    // missing, private to the user (create_private_file). No settings are
    // applied.
    static Result<SqliteDb, Error> open(const std::filesystem::path& file);

    // Opens an existing database file for reading and writing; a missing
    // file is an error. No settings are applied, no schema is created.
    static Result<SqliteDb, Error> open_existing(const std::filesystem::path& file);

    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    // Installs the engine's busy handler: a statement that meets a lock held
    // elsewhere retries for up to ms milliseconds before failing.
    Result<Unit, Error> set_busy_timeout(int ms);

    // Installs a busy handler that retries every millisecond or two for up
    // to ms milliseconds, measured on the clock. The engine's own handler
    // sleeps ever longer between attempts (up to 100 ms); among several
    // writers taking turns on one file, such a waiter keeps missing the short
    // moments the lock is free and can give up after the whole time-out
    // although nobody held the lock for long. This one replaces it (and the
    // "busy_timeout" pragma then reads 0).
    Result<Unit, Error> wait_when_busy(int ms);

    // Prepares one statement (the first in the text).
    Result<SqliteStmt, Error> prepare(std::string_view sql);

    // Runs every statement of the text to completion, ignoring result rows.
    Result<Unit, Error> exec(std::string_view sql);

    // The single integer value a parameterless query gives (see
    // SqliteStmt::single_int64).
    Result<std::int64_t, Error> query_int64(std::string_view sql);

    // The engine's message for the last failure on this connection.
    std::string error_message() const;

    // True when the last failure on this connection was a lock held by
    // another connection (SQLITE_BUSY and its extended forms).
    bool last_error_was_busy() const;

    // Keeps the directory of the database held (DirHold) for as long as the
    // connection is open: the engine opens the files beside the database,
    // and removes them when it closes, by their paths, which name the files
    // of this database only while the directory stays where it was. The
    // connection closes before the hold goes.
    void hold_directory(DirHold hold);
    // The directory held, when one is.
    const DirHold* held_directory() const { return dir_hold_ ? &*dir_hold_ : nullptr; }

    // True when the main database file is no longer at the path it was
    // opened by (renamed, or deleted, since); false when it is, or when the
    // platform cannot tell (on Windows a file that is open cannot be moved).
    bool file_has_moved() const;

    sqlite3* handle() const { return db_; }

  private:
    struct BusyWait;

    explicit SqliteDb(sqlite3* db);
    static Result<SqliteDb, Error> open_with_flags(const std::filesystem::path& file, int flags);

    sqlite3* db_ = nullptr;
    // The state of wait_when_busy's handler; on the heap, so that its address
    // stays the same when the connection object moves.
    std::unique_ptr<BusyWait> busy_;
    std::optional<DirHold> dir_hold_;
};

// Opens one of the toolkit's stores (a spool or the registry): read-write,
// created when missing, with the busy handler installed at once and then the
// pragmas journal_mode=WAL and busy_timeout=5000, in that order. Last, the
// 5-second wait of the pragma is handed to wait_when_busy, which shares the
// lock fairly among many writers.
//
// The handler goes in before the journal-mode change, which otherwise fails
// at once as busy while another process holds a lock on the file. Even with
// the handler, the first switch of a fresh file to WAL upgrades a read lock
// to a write lock, and the engine refuses such an upgrade at once (without
// calling the handler) when another connection is doing the same; so a busy
// journal-mode change is retried until the busy time-out has passed. The
// connection that wins converts the file, and the retry then finds it in WAL.
Result<SqliteDb, Error> open_store_db(const std::filesystem::path& file);

// The busy time-out of both stores, in milliseconds.
inline constexpr int kStoreBusyTimeoutMs = 5000;

}  // namespace zib
