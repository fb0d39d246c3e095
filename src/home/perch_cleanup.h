#pragma once
// Cleaning a perch directory and deleting one with what is nested in it,
// keeping whatever holds unread mail or a perch that still runs: what stop
// and the doctor's repairs do to the directories they take down.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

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
