#pragma once
// `zib log`: the messages the spools hold (pending, and the delivered ones
// each spool keeps), oldest first; and, following, each new one as it is
// committed, and each one handed out or answered. A perch's log is what its
// spool holds and what it sent that other spools hold; a thread is the
// messages linked by their reply marks. A log never holds more than a page
// of texts: the spools are walked in order, each text read when its line
// is written.

#include <cstddef>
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

// How much a log holds at once: a page of so many messages, or of the
// messages whose texts reach so many bytes. A tool's result is the newest
// page.
inline constexpr std::size_t kLogPageMessages = 200;
inline constexpr std::size_t kLogPageBytes = std::size_t{1} << 19;

// The messages the request selects, oldest first: the newest page of them.
// A spool that cannot be read is an error ("cannot read the spool of ...").
Result<LogOutcome, Error> log_result(const Home& home, const LogRequest& request);

// Called with each message shown; false when it could not be shown.
using LogSink = std::function<bool(const LogEntry&)>;

// Shows the messages the request selects, one call each: those stored
// already, oldest first, then each new one once it is committed, and each
// change of one shown pending (handed out) or of one shown (a reply to it
// came: answered) as an entry of its own with its time of change, until
// `cancel` is raised (a success). It wakes when a perch directory changes
// (every commit to a spool does) and reads only the rows a perch's spool
// gained since; nothing wakes it while nothing changes. A perch that
// appears later, or whose spool is replaced by a new file, is followed from
// its first row. A sink that returns false ends it with an error; so does
// a spool of the perch the request names that cannot be read. `notice`
// hears about other spools that could not be read and directories that
// could not be watched.
Result<Unit, Error> follow_log(const Home& home, const LogRequest& request, const LogSink& show,
                               const Wakeup* cancel,
                               const std::function<void(std::string_view)>& notice = {});

// The width of the state and of the sender in a line of the log.
inline constexpr std::size_t kLogStateWidth = 10;
inline constexpr std::size_t kLogNameWidth = 12;

// The text for people of one entry, in one layout for every line: the
// time (of the change, for a change), the first digits of the message's
// id and of the id it answers (blank when it has none), its state, sender
// and target, and its text: on the line when it is one line, else each of
// its lines indented under it; none for a change.
std::string log_entry_text(const Voice& voice, const LogEntry& entry);

Operation log_operation();

}  // namespace zib
