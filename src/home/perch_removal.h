#pragma once
// Removing perch directories without losing a message a sender was told is
// queued. A sender appends to a perch's spool by its path at any moment, so
// a directory goes in three steps, each spool in it first:
//
// 1. close: under the spool's write lock its unread messages are counted
//    and, with none, a closing mark naming this removal is committed
//    (close_spool). From then on no append commits there: an append that
//    finds the mark lets the spool go and opens it again from its path
//    (spool_append_rows).
// 2. move: the directory is renamed into the zibery's removal bin
//    (names::removal_bin), where no walk of perch positions and no perch id
//    leads. An append that opens the path now makes a new spool there,
//    which a later removal keeps, since it holds unread mail.
// 3. delete the moved directory.
//
// A spool that holds unread mail, or that cannot be read, is not closed and
// its directory is not moved. A spool closed but not moved (the caller
// decided to keep the directory after all, or the move failed) is given back
// when the removal ends. A removal that dies between the steps leaves a mark
// whose owner has ended, which the next append drops while the directory is
// still at its path; or a directory in the bin, which the next removal of
// left-overs deletes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home/spool.h"

namespace zib {

class PerchRemoval {
  public:
    explicit PerchRemoval(std::filesystem::path zibery);
    // Gives back every spool closed and not removed.
    ~PerchRemoval();
    PerchRemoval(const PerchRemoval&) = delete;
    PerchRemoval& operator=(const PerchRemoval&) = delete;

    // Closes the spool in dir, a directory below the zibery (close_spool).
    SpoolCloseResult close(const std::filesystem::path& dir);

    // Gives back the spool in dir, when this removal closed it.
    void reopen(const std::filesystem::path& dir);

    // Moves dir out of the way and deletes it. Every spool in it should have
    // been closed by close: dir's own, and those of the perches in its
    // "nested". A nested perch that appeared meanwhile is closed after the
    // move, or put back in its place when it holds mail. True when nothing of
    // dir is left at its path; false when it could not be moved (on
    // Windows: a file in it stayed open for the whole wait), and then it is
    // as it was.
    bool remove(const std::filesystem::path& dir);

  private:
    // Forgets the spools closed at dir and below it.
    void forget_below(const std::filesystem::path& dir);
    bool was_closed(const std::filesystem::path& dir) const;
    // After dir was moved to `moved`: the nested perches this removal did
    // not close. False when one holding mail could not be put back.
    bool settle_late_nested(const std::filesystem::path& dir, const std::filesystem::path& moved);

    std::filesystem::path zibery_;
    std::optional<std::string> owner_;
    std::vector<std::filesystem::path> closed_;
};

// How old a directory in the removal bin must be (since it last changed) to
// count as left over by a removal that ended before deleting it; a younger
// one may be in the hands of a removal running now.
inline constexpr std::chrono::seconds kLeftoverRemovalAge{60};

// The directories (and anything else) in the zibery's removal bin older
// than kLeftoverRemovalAge, in the order the platform lists them.
std::vector<std::filesystem::path> left_over_removals(const std::filesystem::path& zibery);

}  // namespace zib
