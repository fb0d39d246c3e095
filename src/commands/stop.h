#pragma once
// The stop command: end one perch or all of them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// "working", removed (remove_perch_tree): a spool holding unread mail and a
// nested perch that still runs are kept. The notices say what was kept,
// what did not end and what was left alone.
Result<StopOutcome, Error> stop_result(const Home& home, std::optional<std::string_view> id,
                                       bool all);

// One part of a perch tree kept by remove_perch_tree.
struct KeptPart {
    std::string label;  // the perch directory itself ("alpha"), or "alpha/nested/alpha-w1"
    std::string why;    // "its spool holds 3 unread message(s)", "its process 42 still runs", ...
    friend bool operator==(const KeptPart&, const KeptPart&) = default;
};

struct PerchTreeRemoval {
    bool removed = false;        // nothing is left at the directory
    std::vector<KeptPart> kept;  // what stayed on purpose; empty when everything went
};

// Deletes a perch directory below the zibery with everything in it, unless
// that would take unread mail or a running perch with it: its own spool and
// the spools of the perches in its "nested" (one level) holding messages
// nobody has read (or that cannot be read), its own process or a nested
// perch's still running (the pid of a valid record). Then only what can go
// safely goes: the directory and the nested perches with mail are
// soft-cleaned, nested perches with nothing to keep are deleted, a running
// one is not touched. A directory that is a link loses the link only, one
// reached through a link is left alone; neither takes mail with it.
//
// Each directory goes by PerchRemoval (home/perch_removal.h): its spools are
// closed before it is counted as empty, so a sender's append that comes
// while it goes lands in a spool that stays. The same removes what the
// removal bin holds of a removal that ended early (left_over_removals).
PerchTreeRemoval remove_perch_tree(const std::filesystem::path& zibery,
                                   const std::filesystem::path& dir);

// "its spool holds 3 unread message(s)"; "its process 42 still runs, ..."
// in one line: the reasons of the kept parts, each but the directory's own
// named by its label, joined by "; ".
std::string kept_parts_text(const std::vector<KeptPart>& kept, std::string_view own_label);

// Deletes the perch's markers and its inbox message files; keeps its record,
// spool and everything else. dir lies in the zibery; nothing is deleted
// through a link (a perch directory, "nested" or "inbox" that is a link is
// not cleaned through). True when every marker and message file is gone
// after; failures are otherwise ignored.
bool soft_clean_perch(const std::filesystem::path& zibery, const std::filesystem::path& dir);

}  // namespace zib
