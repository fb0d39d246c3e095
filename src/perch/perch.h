#pragma once
// The receiving side of a perch: `zib perch` brings a perch up (its record,
// a loopback listener, its registry row, then "ready"), stores every message
// its receivers take in its own spool, and on its way down removes its
// registry row and "ready", keeping the record, the spool and everything
// else.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owner_lock.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "base/stop_signals.h"
#include "base/stop_waiter.h"
#include "commands/outcomes.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "perch/receiver.h"

namespace zib {

struct PerchOptions {
    // The home the perch lives in.
    Home home;
    std::string id;
    std::optional<std::string> parent;  // nested under this perch instead of by the id's form
    PerchState state = PerchState::Listener;
    std::string session;
    std::string mode = "zib";
    // The process whose end ends the perch; recorded as "parent_pid".
    std::optional<std::uint32_t> watch_pid;
    // Where the serving perch says what went wrong on the way (a batch it
    // could not store), a line each; dropped when unset.
    std::function<void(std::string_view)> notice = {};
};

// "<id> up: pid <pid>, listening on <address>"
std::string perch_started_line(const PerchStarted& started);

// A perch that is up: its lock, its stop signals, its receivers, its spool
// connection, its record.
struct RunningPerch {
    // Held from before the perch writes anything of its own until the very
    // end (the last member to go): the proof that this process is the
    // perch's, which is all a stop signals by. Nothing else in the process
    // may open the lock file (see base/owner_lock.h).
    OwnerLock lock;
    Perch perch;
    PerchStarted started;
    // Held from before the perch says it is up: a stop signal that comes
    // before it serves waits for serve_perch. Given back when it goes, after
    // the receivers.
    StopSignals signals;
    // The first is the loopback listener the registry row names.
    std::vector<std::unique_ptr<Receiver>> receivers;
    SqliteDb spool;
    std::optional<std::uint32_t> watch_pid;
    std::function<void(std::string_view)> notice = {};
    // Told of each message the perch stored, once its batch is committed;
    // set by whoever serves the perch and wants to say so.
    std::function<void(const IncomingMessage&)> stored = {};
};

// The pid recorded by the perch of `options` when it is up (ready, and its
// process alive); nothing when it is not. The id must be usable.
std::optional<std::string> running_perch_pid(const PerchOptions& options);

// The prefix of a new perch id when none is given.
inline constexpr std::string_view kNewPerchIdPrefix = "session";

// A fresh perch id, the prefix ("session" when empty), "-" and six random hex
// digits, taken by making its perch directory: of several callers at the same
// moment, each gets an id of its own. Such an id names no parent, so its
// perch is a top-level one. Refused when the prefix makes no usable id.
Result<std::string, Error> take_new_perch_id(const Home& home, std::string_view prefix);

// Gives back an id from take_new_perch_id whose perch did not come up: its
// directory goes as long as nothing has been put in it.
void give_back_new_perch_id(const Home& home, std::string_view id);

// Brings the perch up: the home layout (the five directories the doctor
// expects), the perch directory, its lock (names::perch_lock), the spool,
// the listener, the registry row (replacing only a row whose process is
// dead), "info.json" written atomically, then "ready". Refused, changing
// nothing of a running perch, when the id is not usable, the parent is not
// the one the id's form names, the perch is up already, another process
// holds its lock, or it would end as soon as it served (its process to
// watch is not running, its "poison" marker cannot be removed).
Result<RunningPerch, Error> start_perch(const PerchOptions& options);

// Receives until a stop signal, the "poison" marker or the end of the
// watched process (or a receiver fails); then closes the receivers and
// removes the registry row (while it carries this pid) and "ready".
// Messages whose payload is not UTF-8 are dropped; the others are appended
// to the spool, every batch a receiver hands over in one commit, and the
// receiver is told which are stored once it is committed. A program that
// serves the perch beside its other work ends it by raising `stop`. Run it
// on the thread that started the perch, or on one started after it (which
// inherits the blocked stop signals); the first receiver is served on this
// thread, any others each on a thread of its own.
StopReason serve_perch(RunningPerch& running, const Wakeup* stop = nullptr);

// How a received payload becomes a message: a first line
// "__REPLY_TO__:<id>" gives the sender, the final line feed the sender added
// is dropped. Nothing when the payload is not UTF-8, or its text is empty
// or longer than kMaxMessageBytes.
std::optional<IncomingMessage> message_from_payload(std::string_view payload);

}  // namespace zib
