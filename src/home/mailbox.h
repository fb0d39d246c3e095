#pragma once
// The reading side of a perch's spool: appending what the perch received in
// one commit, and handing pending messages to a reader exactly once (at least
// once when a reader dies in the middle).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "home/perch_path.h"

namespace zib {

// A row of the spool as a reader gets it.
struct SpoolMessage {
    std::int64_t id = 0;
    std::string from;  // the sender's perch id (the reply address), may be empty
    std::string text;
    std::int64_t created_at = 0;  // whole seconds since 1970-01-01 UTC
    std::string key;              // the message's id; empty when it has none
    std::string reply_to;         // the id of the message it answers, or empty
    friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

// A message as it arrived, before it is stored.
struct IncomingMessage {
    IncomingMessage() = default;
    IncomingMessage(std::string from_id, std::string body, std::string message_key = {},
                    std::optional<std::chrono::steady_clock::time_point> store_deadline = {})
        : from(std::move(from_id)),
          text(std::move(body)),
          key(std::move(message_key)),
          store_by(store_deadline) {}

    std::string from;
    std::string text;
    // The key its sender gave it (empty for none): a key the spool holds
    // already is not appended again.
    std::string key;
    // The id of the message it answers (empty for none).
    std::string reply_to;
    // A message whose sender waits for the perch's word is stored only up to
    // this moment; later its sender has queued it itself (or will), and the
    // perch leaves it to that copy.
    std::optional<std::chrono::steady_clock::time_point> store_by;
    friend bool operator==(const IncomingMessage&, const IncomingMessage&) = default;
};

// Appends the messages in one transaction on `db` (a connection from
// open_spool for perch.dir), then writes perch.dir/.has-messages, by
// spool_append_rows (home/spool.h). All or nothing: on an error nothing was
// appended. On success, one flag per message: true when it is in the spool
// now (appended, or its key was there already), false when it was left out
// (past its store_by, too long, or the spool full): its sender, told
// nothing, queues it itself. When the spool of db was being removed, the
// messages go into the spool at perch.dir's path, and db is replaced by a
// connection to that one.
Result<std::vector<bool>, Error> spool_append_all(SqliteDb& db, const Perch& perch,
                                                  const std::vector<IncomingMessage>& messages);

// Which pending messages a reader asks for (pending: delivered = 0 and not
// expired, as the pending count counts them).
struct TakeRequest {
    bool peek = false;                    // hand over without marking anything delivered
    std::optional<std::string> from;      // only messages from this sender
    std::optional<std::string> reply_to;  // only replies to this message
    std::int64_t after_id = 0;            // only rows with a greater id
    std::size_t limit = 0;                // at most this many; 0 for all
    // No more once the texts taken hold this many bytes (the one that
    // reaches it is the last); 0 for no bound.
    std::size_t max_bytes = 0;
};

// Receives the selected messages with no transaction open: the perch goes
// on appending and other readers go on taking while it runs, however long
// it takes. Returning false gives the messages back (nothing is marked).
using HandOver = std::function<bool(const std::vector<SpoolMessage>&)>;

// Told, once per take, what keeps it from marking what it handed out.
using TakeNotice = std::function<void(std::string_view)>;

// Selects the requested pending messages in arrival order (by id), leaving
// out those another reader has claimed and is handing over right now. When
// there are none, returns the empty list without calling hand_over (and,
// unless peeking, removes a perch.dir/.has-messages left behind when nothing
// at all is pending).
//
// Otherwise, unless peeking, it claims them for this call in one short
// transaction, hands them over outside any transaction, and then:
// - hand_over accepted: in a second short transaction marks them delivered
//   (ending the claim), deletes delivered rows beyond the newest
//   KEPT_DELIVERED_MESSAGES that are older than KEPT_KEY_SECONDS (keeping
//   their keys, spool_drop_delivered), and removes perch.dir/.has-messages
//   when nothing is pending any more. A marking that fails (the spool
//   locked by another process for the whole busy time-out, a full disk) is
//   tried again after a pause (20 ms, doubling up to 1 s) until it is done:
//   `notice` is told once what failed, and the call returns only then;
// - hand_over refused, or left by an exception: gives the claim back, and
//   the messages are pending for the next reader as if never selected.
// A claim is held by the calling process: while it runs no other reader
// (process or thread) gets those messages, so each is handed out once. A
// reader that dies after its hand-over but before marking leaves a claim
// that is stale once its process has ended; the next reader then gets the
// messages again (at least once), and only then.
//
// A peek claims nothing and changes nothing; like a take, it does not show
// what another reader has claimed.
//
// Returns what was handed over and accepted: the empty list when hand_over
// refused. The sender and the text reach the reader as valid UTF-8: a value
// that is not valid UTF-8 text (written by another program) is decoded with
// U+FFFD in place of what is not text, so that such a message is still
// delivered once rather than staying pending for ever.
Result<std::vector<SpoolMessage>, Error> spool_take(const Perch& perch, const TakeRequest& request,
                                                    const HandOver& hand_over,
                                                    const TakeNotice& notice = {});

inline constexpr std::int64_t KEPT_DELIVERED_MESSAGES = 50;
// However many there are, a delivered message is kept at least this long
// (seconds after it was appended), so that log, receipt and reply see it.
// Its key outlives it (KEPT_DROPPED_KEY_SECONDS).
inline constexpr std::int64_t KEPT_KEY_SECONDS = 120;

// The greatest row id ever given in the spool (0 for a new spool): a row
// appended later has a greater id.
Result<std::int64_t, Error> spool_last_id(const Perch& perch);

}  // namespace zib
