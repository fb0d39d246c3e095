#pragma once
// `zib log`: the messages the spools hold (pending, and the delivered ones
// each spool keeps), oldest first; and, following, each new one as it is
// committed. A perch's log is what its spool holds and what it sent that
// other spools hold; a thread is the messages linked by their reply marks.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/watch.h"
#include "commands/operation.h"
#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

struct LogRequest {
    // The perch whose messages are shown (sent to it or by it); every
    // perch's when empty.
    std::string perch;
    // Only the thread that holds the message of this id (or id prefix);
    // every message when empty.
    std::string thread;
};

// The messages the request selects, oldest first.
Result<LogOutcome, Error> log_result(const Home& home, const LogRequest& request);

// Called with each message shown; false when it could not be shown.
using LogSink = std::function<bool(const LogEntry&)>;

// Shows the messages the request selects, one call each: those stored
// already, oldest first, then each new one once it is committed, until
// `cancel` is raised (a success). It waits on the markers that every append
// writes after its commit and reads only the rows a perch's spool gained
// since; nothing wakes it while no message comes. A perch that appears
// later is followed from its first row. A sink that returns false ends it
// with an error. `notice` hears about directories that could not be
// watched.
Result<Unit, Error> follow_log(const Home& home, const LogRequest& request, const LogSink& show,
                               const Wakeup* cancel,
                               const std::function<void(std::string_view)>& notice = {});

// The text for people of one message: its time (with the date when it is
// not the day of `now`), sender and target, the first digits of its id and
// of the id it answers, its state and its text (lines after the first
// indented under it).
std::string log_entry_text(const Voice& voice, const LogEntry& entry,
                           std::chrono::system_clock::time_point now);

Operation log_operation();

}  // namespace zib
