#include "home/mailbox.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/random.h"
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

// Random bytes in the part of a claim token that tells one reader of a
// process from another.
constexpr std::size_t kClaimRandomBytes = 8;

// ---- Claims ---------------------------------------------------------------
//
// A reader claims the messages it is about to hand over by writing its token
// into their claimed_by column: "<pid>:<start time>:<random hex>". The pid
// and the start time (process_start_time) name the reading process, which a
// pid alone does not once the system has given it to another process; the
// random part tells apart two readers of one process (the MCP server serves
// its calls on threads). A claim is live while that process runs; anything
// else in the column (a process that ended, a pid that now belongs to
// another process, a value some other program wrote) is stale, and its rows
// are free to be claimed again.

Result<std::string, Error> new_claim_token() {
    const std::uint32_t pid = current_pid();
    const auto started = process_start_time(pid);
    if (!started) return Error{"cannot tell when this process started"};
    const auto unique = random_hex(kClaimRandomBytes);
    if (!unique) return Error{"cannot draw a random number for a claim"};
    return std::to_string(pid) + ":" + std::to_string(*started) + ":" + *unique;
}

// Only plain decimal digits, the whole text.
template <typename T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool claim_is_live(std::string_view token) {
    const std::size_t first = token.find(':');
    if (first == std::string_view::npos) return false;
    const std::size_t second = token.find(':', first + 1);
    if (second == std::string_view::npos || second + 1 == token.size()) return false;
    const auto pid = decimal<std::uint32_t>(token.substr(0, first));
    const auto started = decimal<std::uint64_t>(token.substr(first + 1, second - first - 1));
    if (!pid || !started) return false;
    const auto running_since = process_start_time(*pid);
    return running_since && *running_since == *started;
}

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
                const bool is_live = claim_is_live(token);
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

Result<Unit, Error> drop_old_delivered(SqliteDb& db, std::int64_t now) {
    auto prepared = db.prepare(kSpoolDropOldDeliveredSql);
    if (prepared.is_err()) return std::move(prepared).error();
    auto bound = prepared.value().bind_all(KEPT_DELIVERED_MESSAGES, now - KEPT_KEY_SECONDS);
    if (bound.is_err()) return bound;
    return prepared.value().run();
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
    auto dropped = drop_old_delivered(db, now);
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
    auto transaction = WriteTransaction::begin(db);
    if (transaction.is_err()) return std::move(transaction).error();
    // Read with the write lock held: a message judged in time here is
    // committed before any copy its sender queues after giving up on it.
    const auto deadline_now = std::chrono::steady_clock::now();
    const std::int64_t now_ms = spool_now_ms();
    auto prepared = db.prepare(kSpoolInsertSql);
    if (prepared.is_err()) return std::move(prepared).error();
    bool any = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const IncomingMessage& message = messages[i];
        if (message.store_by && *message.store_by < deadline_now) continue;
        auto inserted = spool_insert(
            prepared.value(), {message.from, message.text, message.key, message.reply_to}, now_ms);
        if (inserted.is_err()) return std::move(inserted).error();
        stored[i] = true;
        any = true;
    }
    if (!any) return stored;
    auto committed = transaction.value().commit();
    if (committed.is_err()) return std::move(committed).error();
    (void)write_empty_file_below(perch.zibery, perch.dir / names::has_messages);
    return stored;
}

Result<std::vector<SpoolMessage>, Error> spool_take(const Perch& perch, const TakeRequest& request,
                                                    const HandOver& hand_over) {
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    if (request.peek) return peek(db.value(), request, hand_over);
    // A reader's claim and its mark need not reach the disk before it goes
    // on: after a power loss either may be lost, and the messages are then
    // pending again and handed out once more (at least once, as after a
    // reader's crash). Appends, which a sender was told about, keep the
    // full sync of every other connection.
    (void)db.value().exec("PRAGMA synchronous = NORMAL");

    auto token = new_claim_token();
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

    auto marked = mark_delivered(db.value(), perch, token.value(), messages);
    if (marked.is_err()) {
        // The messages went out but are not marked, and the claim stays: no
        // other reader gets them while this process runs, and once it has
        // ended the claim is stale and they are handed out again (at least
        // once). They are pending, so their marker must be there.
        (void)write_empty_file_below(perch.zibery, perch.dir / names::has_messages);
        return std::move(marked).error();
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
