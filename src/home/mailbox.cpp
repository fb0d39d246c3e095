#include "home/mailbox.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "base/write_transaction.h"
#include "home/layout.h"
#include "home/spool.h"
#include "home/spool_sql.h"

namespace zib {

namespace {

// Ids claimed or marked by one statement; well below the engine's limit on
// parameters.
constexpr std::size_t kIdsPerUpdate = 500;

// The pauses between attempts to mark what a reader handed out: the reader
// has written the messages out, so it tries until the marking is done.
constexpr std::chrono::milliseconds kMarkFirstPause{20};
constexpr std::chrono::milliseconds kMarkLongestPause{1000};

// ---- Claims ---------------------------------------------------------------
//
// A reader claims the messages it is about to hand over by writing its token
// (spool_owner_token) into their claimed_by column. A claim is live while
// that process runs (spool_owner_is_live); the rows of a stale one are free
// to be claimed again.

// Valid UTF-8 text as it is; anything else (invalid bytes, a blob, a number
// some other writer stored) decoded with U+FFFD for what is not text.
std::string column_text_lossy(const SqliteStmt& stmt, int col) {
    if (auto text = column_utf8_text(stmt, col)) return std::move(*text);
    return utf8_lossy(stmt.column_text(col));
}

// The requested pending messages that no live reader has claimed. Each
// claim is judged once per call.
Result<std::vector<SpoolMessage>, Error> select_unclaimed(SqliteDb& db, const TakeRequest& request,
                                                          std::int64_t now) {
    // The limit is applied while stepping, to the rows left after those
    // claimed by live readers.
    auto prepared = db.prepare(spool_select_pending_sql());
    if (prepared.is_err()) return std::move(prepared).error();
    SqliteStmt& stmt = prepared.value();
    auto bound = stmt.bind_all(now, request.after_id, request.from, request.reply_to);
    if (bound.is_err()) return std::move(bound).error();

    std::map<std::string, bool, std::less<>> live;
    std::vector<SpoolMessage> messages;
    std::size_t bytes = 0;
    while ((request.limit == 0 || messages.size() < request.limit) &&
           (request.max_bytes == 0 || bytes < request.max_bytes)) {
        auto row = stmt.step();
        if (row.is_err()) return std::move(row).error();
        if (!row.value()) break;
        if (stmt.column_type(4) != SqliteType::Null) {
            std::string token = stmt.column_text(4);
            auto judged = live.find(token);
            if (judged == live.end()) {
                const bool is_live = spool_owner_is_live(token);
                judged = live.emplace(std::move(token), is_live).first;
            }
            if (judged->second) continue;
        }
        messages.push_back(SpoolMessage{stmt.column_int64(0), column_text_lossy(stmt, 1),
                                        column_text_lossy(stmt, 2), stmt.column_int64(3),
                                        column_text_lossy(stmt, 5), column_text_lossy(stmt, 6)});
        bytes += messages.back().text.size();
    }
    return messages;
}

// Runs `head` + "?2, ?3, ...)" with ?1 the token, over the ids of the
// messages in batches.
Result<Unit, Error> update_ids(SqliteDb& db, std::string_view head, std::string_view token,
                               const std::vector<SpoolMessage>& messages) {
    for (std::size_t start = 0; start < messages.size(); start += kIdsPerUpdate) {
        const std::size_t count = std::min(kIdsPerUpdate, messages.size() - start);
        std::string sql(head);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) sql += ", ";
            sql += "?" + std::to_string(i + 2);
        }
        sql += ")";
        auto prepared = db.prepare(sql);
        if (prepared.is_err()) return std::move(prepared).error();
        auto bound = prepared.value().bind_text(1, token);
        for (std::size_t i = 0; i < count && bound.is_ok(); ++i)
            bound = prepared.value().bind_int64(static_cast<int>(i + 2), messages[start + i].id);
        if (bound.is_err()) return bound;
        auto done = prepared.value().run();
        if (done.is_err()) return done;
    }
    return Unit{};
}

// Removes the marker while the transaction still holds the write lock: an
// appender commits only after this transaction ends and writes the marker
// after its commit, so a marker removed here never hides its messages.
// Messages another reader has claimed count as pending: they are pending
// again if that reader gives them back or dies.
Result<Unit, Error> remove_marker_when_nothing_pending(SqliteDb& db, const Perch& perch,
                                                       std::int64_t now) {
    auto pending = spool_pending_count(db, now);
    if (pending.is_err()) return std::move(pending).error();
    if (pending.value() == 0)
        (void)remove_file_below(perch.zibery, perch.dir / names::has_messages);
    return Unit{};
}

// Selects what the request asks for and claims it with the token, in one
// short transaction. Nothing selected: a marker left behind with nothing
// pending (all expired, or written by someone else) goes, and nothing else
// changes.
Result<std::vector<SpoolMessage>, Error> claim(SqliteDb& db, const Perch& perch,
                                               const TakeRequest& request, std::string_view token) {
    auto transaction = WriteTransaction::begin(db);
    if (transaction.is_err()) return std::move(transaction).error();
    const std::int64_t now = spool_now();
    auto selected = select_unclaimed(db, request, now);
    if (selected.is_err()) return selected;
    if (selected.value().empty()) {
        auto cleared = remove_marker_when_nothing_pending(db, perch, now);
        if (cleared.is_err()) return std::move(cleared).error();
        return selected;
    }
    auto claimed = update_ids(db, kSpoolClaimIdsHead, token, selected.value());
    if (claimed.is_err()) return std::move(claimed).error();
    auto committed = transaction.value().commit();
    if (committed.is_err()) return std::move(committed).error();
    return selected;
}

// Marks the claimed messages delivered and gives up the claim, deletes
// delivered rows beyond the newest KEPT_DELIVERED_MESSAGES and removes the
// marker when nothing is pending any more, in one short transaction. On an
// error nothing of this is done and the claim stays.
Result<Unit, Error> mark_delivered(SqliteDb& db, const Perch& perch, std::string_view token,
                                   const std::vector<SpoolMessage>& messages) {
    auto transaction = WriteTransaction::begin(db);
    if (transaction.is_err()) return std::move(transaction).error();
    const std::int64_t now = spool_now();
    auto marked = update_ids(db, kSpoolMarkDeliveredIdsHead, token, messages);
    if (marked.is_err()) return marked;
    auto dropped = spool_drop_delivered(db, KEPT_DELIVERED_MESSAGES, now - KEPT_KEY_SECONDS, now);
    if (dropped.is_err()) return dropped;
    auto cleared = remove_marker_when_nothing_pending(db, perch, now);
    if (cleared.is_err()) return cleared;
    return transaction.value().commit();
}

// Gives a claim back unless kept: when hand_over refused, and when the call
// ends early (an exception out of hand_over). The messages are pending
// again, so the marker is written after the release, which also wakes a
// reader that waits for them. A release that fails (the spool stayed busy
// for the whole busy time-out) leaves the claim, and the messages, to the
// end of this process.
class ClaimRelease {
  public:
    ClaimRelease(SqliteDb& db, const Perch& perch, std::string_view token)
        : db_(db), perch_(perch), token_(token) {}
    ClaimRelease(const ClaimRelease&) = delete;
    ClaimRelease& operator=(const ClaimRelease&) = delete;
    ~ClaimRelease() {
        if (armed_) release();
    }

    void keep() { armed_ = false; }

  private:
    void release() {
        {
            auto prepared = db_.prepare(kSpoolReleaseClaimSql);
            if (prepared.is_err()) return;
            if (prepared.value().bind_text(1, token_).is_err()) return;
            if (prepared.value().run().is_err()) return;
        }
        (void)write_empty_file_below(perch_.zibery, perch_.dir / names::has_messages);
    }

    SqliteDb& db_;
    const Perch& perch_;
    std::string_view token_;
    bool armed_ = true;
};

Result<std::vector<SpoolMessage>, Error> peek(SqliteDb& db, const TakeRequest& request,
                                              const HandOver& hand_over) {
    // One statement, one snapshot, no lock that keeps others waiting.
    // Messages a reader is handing over right now are claimed and left out:
    // a peek after that hand-over does not show them again.
    auto selected = select_unclaimed(db, request, spool_now());
    if (selected.is_err()) return selected;
    if (selected.value().empty()) return selected;
    if (!hand_over(selected.value())) return std::vector<SpoolMessage>{};
    return selected;
}

}  // namespace

Result<std::vector<bool>, Error> spool_append_all(SqliteDb& db, const Perch& perch,
                                                  const std::vector<IncomingMessage>& messages) {
    std::vector<bool> stored(messages.size(), false);
    if (messages.empty()) return stored;
    std::vector<SpoolRow> rows;
    rows.reserve(messages.size());
    for (const IncomingMessage& m : messages)
        rows.push_back({m.from, m.text, m.key, m.reply_to, m.store_by});
    std::optional<SqliteDb> reopened;
    auto appended = spool_append_rows(&db, reopened, perch, rows);
    if (appended.is_err()) return std::move(appended).error();
    // The spool was closed under db and the rows went into the one at the
    // path now: later batches go there too.
    if (reopened) db = std::move(*reopened);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const AppendFate fate = appended.value()[i];
        stored[i] = fate == AppendFate::Stored || fate == AppendFate::AlreadyThere;
    }
    return stored;
}

Result<std::vector<SpoolMessage>, Error> spool_take(const Perch& perch, const TakeRequest& request,
                                                    const HandOver& hand_over,
                                                    const TakeNotice& notice) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    if (request.peek) return peek(db.value(), request, hand_over);
    // A reader's claim and its mark need not reach the disk before it goes
    // on: after a power loss either may be lost, and the messages are then
    // pending again and handed out once more (at least once, as after a
    // reader's crash). Appends, which a sender was told about, keep the
    // full sync of every other connection.
    (void)db.value().exec("PRAGMA synchronous = NORMAL");

    auto token = spool_owner_token();
    if (token.is_err()) return std::move(token).error();
    auto claimed = claim(db.value(), perch, request, token.value());
    if (claimed.is_err() || claimed.value().empty()) return claimed;
    const std::vector<SpoolMessage>& messages = claimed.value();

    // No transaction is open while the messages are handed over, however
    // long that takes: the perch appends and other readers take what is not
    // claimed meanwhile.
    ClaimRelease release(db.value(), perch, token.value());
    if (!hand_over(messages)) return std::vector<SpoolMessage>{};
    release.keep();

    // The messages went out: they are marked, however long it takes. The
    // claim stays meanwhile, so no other reader gets them while this
    // process runs; only a reader that dies first leaves them to be handed
    // out again (at least once).
    auto pause = kMarkFirstPause;
    for (bool told = false;; told = true) {
        auto marked = mark_delivered(db.value(), perch, token.value(), messages);
        if (marked.is_ok()) break;
        if (!told && notice) {
            notice("cannot mark " + std::to_string(messages.size()) + " message(s) of " +
                   spool_label(perch) + " handed out: " + marked.error().message + "; retrying");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kMarkLongestPause);
    }
    return claimed;
}

Result<std::int64_t, Error> spool_last_id(const Perch& perch) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    // The sequence of an AUTOINCREMENT table never goes back, even when the
    // newest rows are deleted. A table another program made without
    // AUTOINCREMENT has no sequence; its next id is one above the greatest.
    std::int64_t sequence = 0;
    {
        auto seq = db.value().query_int64(kSpoolSequenceSql);
        if (seq.is_ok()) sequence = seq.value();
    }
    auto greatest = db.value().query_int64(kSpoolGreatestIdSql);
    if (greatest.is_err()) return std::move(greatest).error();
    return std::max(sequence, greatest.value());
}

}  // namespace zib
