#include "home/mailbox.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "base/write_transaction.h"
#include "home/layout.h"
#include "home/spool.h"

namespace zib {

namespace {

// The same statement as a single enqueue: the row never expires and is not
// deferred; delivered takes its default 0.
constexpr const char* kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

// Pending as the pending count counts it; ?1 is now.
constexpr const char* kPendingCondition =
    "delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// Delivered rows beyond the newest ?1 of them; pending rows are never touched.
constexpr const char* kDropOldDeliveredSql =
    "DELETE FROM messages WHERE delivered <> 0 AND id NOT IN "
    "(SELECT id FROM messages WHERE delivered <> 0 ORDER BY id DESC LIMIT ?1)";

// Ids marked delivered by one statement; well below the engine's limit on
// parameters.
constexpr std::size_t kIdsPerUpdate = 500;

std::int64_t now_as_i64() {
    return static_cast<std::int64_t>(unix_now_secs());
}

// The selection of a request: ?1 now, ?2 after_id, ?3 the limit (negative
// for none), ?4 the sender when one is asked for.
std::string take_sql(const TakeRequest& request) {
    std::string sql = "SELECT id, from_id, body, created_at FROM messages WHERE ";
    sql += kPendingCondition;
    sql += " AND id > ?2";
    if (request.from) sql += " AND from_id = ?4";
    sql += " ORDER BY id LIMIT ?3";
    return sql;
}

std::int64_t limit_value(std::size_t limit) {
    if (limit == 0) return -1;
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(limit, max));
}

// Valid UTF-8 text as it is; anything else (invalid bytes, a blob, a number
// some other writer stored) decoded with U+FFFD for what is not text.
std::string column_text_lossy(const SqliteStmt& stmt, int col) {
    if (auto text = column_utf8_text(stmt, col)) return std::move(*text);
    return utf8_lossy(stmt.column_text(col));
}

Result<std::vector<SpoolMessage>, StoreError> select_pending(SqliteDb& db,
                                                             const TakeRequest& request,
                                                             std::int64_t now) {
    auto prepared = db.prepare(take_sql(request));
    if (prepared.is_err()) return std::move(prepared).error();
    SqliteStmt& stmt = prepared.value();
    auto bound = stmt.bind_int64(1, now);
    if (bound.is_ok()) bound = stmt.bind_int64(2, request.after_id);
    if (bound.is_ok()) bound = stmt.bind_int64(3, limit_value(request.limit));
    if (bound.is_ok() && request.from) bound = stmt.bind_text(4, *request.from);
    if (bound.is_err()) return std::move(bound).error();

    std::vector<SpoolMessage> messages;
    for (;;) {
        auto row = stmt.step();
        if (row.is_err()) return std::move(row).error();
        if (!row.value()) break;
        messages.push_back(SpoolMessage{stmt.column_int64(0), column_text_lossy(stmt, 1),
                                        column_text_lossy(stmt, 2), stmt.column_int64(3)});
    }
    return messages;
}

Result<Unit, StoreError> mark_delivered(SqliteDb& db, const std::vector<SpoolMessage>& messages) {
    for (std::size_t start = 0; start < messages.size(); start += kIdsPerUpdate) {
        const std::size_t count = std::min(kIdsPerUpdate, messages.size() - start);
        std::string sql = "UPDATE messages SET delivered = 1 WHERE id IN (?1";
        for (std::size_t i = 2; i <= count; ++i) sql += ", ?" + std::to_string(i);
        sql += ")";
        auto prepared = db.prepare(sql);
        if (prepared.is_err()) return std::move(prepared).error();
        for (std::size_t i = 0; i < count; ++i) {
            auto bound =
                prepared.value().bind_int64(static_cast<int>(i + 1), messages[start + i].id);
            if (bound.is_err()) return bound;
        }
        auto done = prepared.value().run();
        if (done.is_err()) return done;
    }
    return Unit{};
}

Result<Unit, StoreError> drop_old_delivered(SqliteDb& db) {
    auto prepared = db.prepare(kDropOldDeliveredSql);
    if (prepared.is_err()) return std::move(prepared).error();
    auto bound = prepared.value().bind_int64(1, KEPT_DELIVERED_MESSAGES);
    if (bound.is_err()) return bound;
    return prepared.value().run();
}

Result<std::int64_t, StoreError> count_pending(SqliteDb& db, std::int64_t now) {
    auto prepared =
        db.prepare(std::string("SELECT COUNT(*) FROM messages WHERE ") + kPendingCondition);
    if (prepared.is_err()) return std::move(prepared).error();
    auto bound = prepared.value().bind_int64(1, now);
    if (bound.is_err()) return std::move(bound).error();
    return prepared.value().single_int64();
}

// Removes the marker while the transaction still holds the write lock: an
// appender commits only after this transaction ends and writes the marker
// after its commit, so a marker removed here never hides its messages.
Result<Unit, StoreError> remove_marker_when_nothing_pending(SqliteDb& db, const Perch& perch,
                                                            std::int64_t now) {
    auto pending = count_pending(db, now);
    if (pending.is_err()) return std::move(pending).error();
    if (pending.value() == 0)
        (void)remove_file_below(perch.zibery, perch.dir / names::has_messages);
    return Unit{};
}

Result<std::vector<SpoolMessage>, StoreError> peek(SqliteDb& db, const TakeRequest& request,
                                                   const HandOver& hand_over) {
    std::vector<SpoolMessage> messages;
    {
        // The write lock waits for a reader that is handing messages over
        // right now: a peek after its hand-over does not show them again.
        // It is given back before this hand-over, which may be slow.
        auto transaction = WriteTransaction::begin(db);
        if (transaction.is_err()) return std::move(transaction).error();
        auto selected = select_pending(db, request, now_as_i64());
        if (selected.is_err()) return selected;
        messages = std::move(selected).value();
    }
    if (messages.empty()) return messages;
    if (!hand_over(messages)) return std::vector<SpoolMessage>{};
    return messages;
}

}  // namespace

Result<Unit, StoreError> spool_append_all(SqliteDb& db, const Perch& perch,
                                          const std::vector<IncomingMessage>& messages) {
    if (messages.empty()) return Unit{};
    auto transaction = WriteTransaction::begin(db);
    if (transaction.is_err()) return std::move(transaction).error();
    const std::int64_t now = now_as_i64();
    for (const IncomingMessage& message : messages) {
        // SqliteStmt cannot be reset, so each row gets its own statement; they
        // all run inside the one transaction.
        auto prepared = db.prepare(kInsertSql);
        if (prepared.is_err()) return std::move(prepared).error();
        SqliteStmt& insert = prepared.value();
        auto bound = insert.bind_text(1, message.from);
        if (bound.is_ok()) bound = insert.bind_text(2, message.text);
        if (bound.is_ok()) bound = insert.bind_int64(3, now);
        if (bound.is_ok()) bound = insert.bind_int64(4, 0);
        if (bound.is_err()) return bound;
        auto done = insert.run();
        if (done.is_err()) return done;
    }
    auto committed = transaction.value().commit();
    if (committed.is_err()) return committed;
    (void)write_empty_file_below(perch.zibery, perch.dir / names::has_messages);
    return Unit{};
}

Result<std::vector<SpoolMessage>, StoreError> spool_take(const Perch& perch,
                                                         const TakeRequest& request,
                                                         const HandOver& hand_over) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    if (request.peek) return peek(db.value(), request, hand_over);

    auto transaction = WriteTransaction::begin(db.value());
    if (transaction.is_err()) return std::move(transaction).error();
    const std::int64_t now = now_as_i64();
    auto selected = select_pending(db.value(), request, now);
    if (selected.is_err()) return selected;
    const std::vector<SpoolMessage>& messages = selected.value();

    if (messages.empty()) {
        // Nothing to hand over; a marker left behind with nothing pending
        // (all expired, or written by someone else) goes, and nothing else
        // changes.
        auto cleared = remove_marker_when_nothing_pending(db.value(), perch, now);
        if (cleared.is_err()) return std::move(cleared).error();
        return selected;
    }

    if (!hand_over(messages)) return std::vector<SpoolMessage>{};

    auto marked = mark_delivered(db.value(), messages);
    if (marked.is_err()) return std::move(marked).error();
    auto dropped = drop_old_delivered(db.value());
    if (dropped.is_err()) return std::move(dropped).error();
    auto cleared = remove_marker_when_nothing_pending(db.value(), perch, now);
    if (cleared.is_err()) return std::move(cleared).error();
    auto committed = transaction.value().commit();
    if (committed.is_err()) {
        // Rolled back: the messages are pending again and need their marker.
        transaction.value().rollback();
        (void)write_empty_file_below(perch.zibery, perch.dir / names::has_messages);
        return std::move(committed).error();
    }
    return selected;
}

Result<std::int64_t, StoreError> spool_last_id(const Perch& perch) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    // The sequence of an AUTOINCREMENT table never goes back, even when the
    // newest rows are deleted. A table another program made without
    // AUTOINCREMENT has no sequence; its next id is one above the greatest.
    std::int64_t sequence = 0;
    {
        auto seq = db.value().query_int64(
            "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'messages'");
        if (seq.is_ok()) sequence = seq.value();
    }
    auto greatest = db.value().query_int64("SELECT COALESCE(MAX(id), 0) FROM messages");
    if (greatest.is_err()) return std::move(greatest).error();
    return std::max(sequence, greatest.value());
}

}  // namespace zib
