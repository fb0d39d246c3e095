#pragma once
// A write transaction on one connection that rolls back unless committed.
// "BEGIN IMMEDIATE" takes the database's write lock at once (the connection's
// busy handler waits for another writer), so what the transaction reads stays
// as it is until it ends.
//
// Lifetime rule: declare the transaction after its connection and before the
// statements run inside it, so that they are finalized before the rollback.

#include <utility>

#include "base/result.h"
#include "base/sqlite.h"

namespace zib {

class WriteTransaction {
  public:
    static Result<WriteTransaction, Error> begin(SqliteDb& db) {
        auto begun = db.exec("BEGIN IMMEDIATE");
        if (begun.is_err()) return std::move(begun).error();
        return WriteTransaction(db);
    }

    WriteTransaction(WriteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    ~WriteTransaction() { rollback(); }

    // Makes the changes durable. A failed commit leaves the transaction to
    // be rolled back (by rollback() or at the end of the object's life).
    Result<Unit, Error> commit() {
        if (db_ == nullptr) return Error{"no transaction to commit", ErrorCode::Store};
        auto done = db_->exec("COMMIT");
        if (done.is_ok()) db_ = nullptr;
        return done;
    }

    // Undoes every change; a second call, or one after commit, does nothing.
    // A failure (the engine already ended the transaction) is ignored.
    void rollback() {
        if (db_ != nullptr) (void)std::exchange(db_, nullptr)->exec("ROLLBACK");
    }

  private:
    explicit WriteTransaction(SqliteDb& db) : db_(&db) {}

    SqliteDb* db_ = nullptr;
};

}  // namespace zib
