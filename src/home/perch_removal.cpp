#include "home/perch_removal.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs_util.h"
#include "base/random.h"
#include "home/layout.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Random bytes in the name a directory takes in the removal bin.
constexpr std::size_t kBinNameBytes = 16;

// How long a move is tried again while it fails (on Windows, while another
// process still has a file in the directory open: an append that is about
// to find the closing mark and let go). Shorter than the wait of such an
// append (kClosingSpoolWait), so that the removal gives the spool back
// before any append gives up on it.
constexpr std::chrono::milliseconds kMoveWait{2000};
constexpr std::chrono::milliseconds kMovePause{5};

bool is_at_or_below(const fs::path& p, const fs::path& dir) {
    auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
    return d == dir.end();
}

}  // namespace

PerchRemoval::PerchRemoval(fs::path zibery) : zibery_(std::move(zibery)) {
    // Without a token nothing is closed, so nothing is removed.
    if (auto token = spool_owner_token(); token.is_ok()) owner_ = std::move(token).value();
}

PerchRemoval::~PerchRemoval() {
    for (const fs::path& dir : closed_) reopen_spool(zibery_, dir, *owner_);
}

SpoolCloseResult PerchRemoval::close(const fs::path& dir) {
    if (!owner_) return SpoolCloseResult::of(SpoolClosing::Unreadable);
    SpoolCloseResult closed = close_spool(zibery_, dir, *owner_);
    if (closed.state == SpoolClosing::Closed && !was_closed(dir)) closed_.push_back(dir);
    return closed;
}

void PerchRemoval::reopen(const fs::path& dir) {
    const auto it = std::find(closed_.begin(), closed_.end(), dir);
    if (it == closed_.end()) return;
    reopen_spool(zibery_, dir, *owner_);
    closed_.erase(it);
}

bool PerchRemoval::was_closed(const fs::path& dir) const {
    return std::find(closed_.begin(), closed_.end(), dir) != closed_.end();
}

void PerchRemoval::forget_below(const fs::path& dir) {
    std::erase_if(closed_, [&](const fs::path& p) { return is_at_or_below(p, dir); });
}

bool PerchRemoval::remove(const fs::path& dir) {
    if (!owner_) return false;
    const fs::path bin = zibery_ / names::removal_bin;
    if (!create_directories_below(zibery_, bin)) return false;
    const auto name = random_hex(kBinNameBytes);
    if (!name) return false;
    const fs::path moved = bin / *name;
    const auto deadline = Clock::now() + kMoveWait;
    while (rename_dir_below(zibery_, dir, moved).is_err()) {
        // Gone meanwhile: another removal took it, with what this one closed.
        if (!path_exists(dir)) {
            forget_below(dir);
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kMovePause);
    }
    // From here on an append to dir's path makes a new spool there; the
    // closed spools moved with dir are deleted with it.
    const bool settled = settle_late_nested(dir, moved);
    forget_below(dir);
    if (settled) (void)remove_tree_below(zibery_, moved);
    return settled;
}

bool PerchRemoval::settle_late_nested(const fs::path& dir, const fs::path& moved) {
    const fs::path nested = moved / names::nested;
    if (!is_plain_dir_below(zibery_, nested)) return true;
    for (const fs::path& child : list_directory(nested).value_or(std::vector<fs::path>{})) {
        const fs::path place = dir / names::nested / child.filename();
        if (was_closed(place) || !is_plain_dir_below(zibery_, child)) continue;
        // Made between the closing and the move: closed now, where it is,
        // it goes with the rest; with mail it goes back.
        if (close_spool(zibery_, child, *owner_).state == SpoolClosing::Closed) continue;
        if (!create_directories_below(zibery_, place.parent_path()) ||
            rename_dir_below(zibery_, child, place).is_err()) {
            return false;
        }
    }
    return true;
}

std::vector<fs::path> left_over_removals(const fs::path& zibery) {
    std::vector<fs::path> found;
    const auto entries = list_directory(zibery / names::removal_bin);
    if (!entries) return found;
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& entry : *entries) {
        std::error_code ec;
        const fs::file_time_type changed = fs::last_write_time(entry, ec);
        // A time that cannot be read, or one in the future, spares nothing.
        if (!ec && changed <= now && now - changed < kLeftoverRemovalAge) continue;
        found.push_back(entry);
    }
    return found;
}

}  // namespace zib
