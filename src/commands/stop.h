#pragma once
// The stop command: end one perch or all of them.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

// all: stop every perch (the id is ignored); else stop the one id. Neither
// gives "stop requires an ID or --all"; an id that is not one plain directory
// name gives "invalid perch id: " and the id. Both errors touch nothing.
//
// A perch's process is signalled only when it is proven to be the perch's:
// it holds the perch's lock (names::perch_lock, base/owner_lock.h) and is
// the pid of a valid record in a directory reached through no link. It is
// asked to end (its poison marker and a request to end), given a few
// seconds to finish what it has read, then ended outright, both through the
// hold on it the proof gave; the stop returns once it is gone and its
// registry row with it. One still there after the last wait is left as it
// is: listed in still_running, not in stopped. So is a perch whose record
// names a process that runs but is not proven (it holds no lock, or a lock
// is held by a process the record does not name): it is neither signalled
// nor cleaned. A record whose process has ended, or whose pid went to
// another process, is a leftover. Then the perch is cleaned
// (soft_clean_perch), or, without a valid record or when that record says
// "working", removed (remove_perch_tree; both in home/perch_cleanup.h): a
// spool holding unread mail and a
// nested perch that still runs are kept. The notices say what was kept,
// what did not end and what was left alone.
Result<StopOutcome, Error> stop_result(const Home& home, std::optional<std::string_view> id,
                                       bool all);

}  // namespace zib
