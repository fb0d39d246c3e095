#pragma once
// The reading side of a perch's spool: appending what the perch received in
// one commit, and handing pending messages to a reader exactly once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "base/store_error.h"
#include "home/perch_path.h"

namespace zib {

// A row of the spool as a reader gets it.
struct SpoolMessage {
    std::int64_t id = 0;
    std::string from;  // the sender's perch id (the reply address), may be empty
    std::string text;
    std::int64_t created_at = 0;  // whole seconds since 1970-01-01 UTC
    friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

// A message as it arrived, before it is stored.
struct IncomingMessage {
    std::string from;
    std::string text;
    friend bool operator==(const IncomingMessage&, const IncomingMessage&) = default;
};

// Appends every message in one transaction on `db` (a connection from
// open_spool for perch.dir), then writes perch.dir/.has-messages. All or
// nothing: on an error nothing was appended.
Result<Unit, StoreError> spool_append_all(SqliteDb& db, const Perch& perch,
                                          const std::vector<IncomingMessage>& messages);

// Which pending messages a reader asks for (pending: delivered = 0 and not
// expired, as the pending count counts them).
struct TakeRequest {
    bool peek = false;                // hand over without marking anything delivered
    std::optional<std::string> from;  // only messages from this sender
    std::int64_t after_id = 0;        // only rows with a greater id
    std::size_t limit = 0;            // at most this many; 0 for all
};

// Receives the selected messages while the spool's write lock is held;
// returning false keeps them pending (nothing is committed).
using HandOver = std::function<bool(const std::vector<SpoolMessage>&)>;

// Selects the requested pending messages in arrival order (by id). When
// there are none, returns the empty list without calling hand_over (and,
// unless peeking, removes a perch.dir/.has-messages left behind when nothing
// at all is pending). Otherwise hands them over, and unless peeking or
// hand_over refused, marks them delivered, deletes delivered rows beyond the
// newest KEPT_DELIVERED_MESSAGES and removes perch.dir/.has-messages when
// nothing is pending any more, all in the transaction that selected them:
// two readers never get the same message, and a reader that dies before its
// commit leaves its messages pending for the next one (at least once).
// A peek reads without a transaction and changes nothing.
//
// Returns what was handed over and accepted: the empty list when hand_over
// refused. The sender and the text reach the reader as valid UTF-8: a value
// that is not valid UTF-8 text (written by another program) is decoded with
// U+FFFD in place of what is not text, so that such a message is still
// delivered once rather than staying pending for ever.
Result<std::vector<SpoolMessage>, StoreError> spool_take(const Perch& perch,
                                                         const TakeRequest& request,
                                                         const HandOver& hand_over);

inline constexpr std::int64_t KEPT_DELIVERED_MESSAGES = 50;

// The greatest row id ever given in the spool (0 for a new spool): a row
// appended later has a greater id.
Result<std::int64_t, StoreError> spool_last_id(const Perch& perch);

}  // namespace zib
