#pragma once
// A lock a process takes on a file and holds for as long as it runs, by
// which any other process can tell that process from every other one: a
// pid proves nothing (it goes to another process once its own ends) and a
// start time only proves the pid was not reused, but only the process that
// took the lock holds it.
//
// POSIX systems: a traditional fcntl write lock on the whole file, whose
// holder fcntl(F_GETLK) names. Such a lock belongs to the process, is not
// passed on to its children, and is dropped as soon as the process closes
// ANY descriptor of the file: the owner keeps its one descriptor for its
// whole life, and nothing else in its process may open the file (not even
// find_lock_holder). Windows: a LockFileEx lock on a byte past the end of
// the file, which holds the owner's pid and start time as text; while the
// owner has the file open nobody else may write it.
//
// Platform code is in owner_lock_posix.cpp and owner_lock_win.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/result.h"

namespace zib {

// The lock held by this process, released when the object goes (and by the
// process ending).
class OwnerLock {
  public:
    // Takes the lock on the file `target` below `root`, made when missing,
    // reached through no link (see open_file_below). Fails when another
    // process holds it (the error names it where it can) or the file cannot
    // be opened. A process takes the lock on a file once: on POSIX systems a
    // second take in the same process would succeed, and the end of either
    // would drop both.
    static Result<OwnerLock, Error> take(const std::filesystem::path& root,
                                         const std::filesystem::path& target);

    OwnerLock(OwnerLock&&) noexcept = default;
    OwnerLock& operator=(OwnerLock&&) noexcept = default;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock() = default;

  private:
    explicit OwnerLock(UniqueFile file) : file_(std::move(file)) {}
    UniqueFile file_;
};

// The process that holds the lock on a file, proven so and held from the
// proof on (a pidfd on Linux, a process handle on Windows), so that every
// request reaches it alone, even once it has let the lock go. Where a
// process cannot be held (POSIX systems without pidfds) each request first
// looks again that the pid still holds the lock.
class LockHolder {
  public:
    std::uint32_t pid() const { return process_.pid(); }
    // True once the process has ended.
    bool ended() const;
    // As HeldProcess::request_end and terminate: true when the request went
    // out.
    bool request_end() const;
    bool terminate() const;

  private:
    friend std::optional<LockHolder> find_lock_holder(const std::filesystem::path& root,
                                                      const std::filesystem::path& target);
    LockHolder(UniqueFile file, HeldProcess process)
        : file_(std::move(file)), process_(std::move(process)) {}
    UniqueFile file_;
    HeldProcess process_;
};

// The process that holds the lock on the file `target` below `root`;
// nothing when none does, when the file is missing, is not a regular file or
// is reached through a link, and never this process itself (whose own lock
// this call would drop on POSIX systems: see above).
std::optional<LockHolder> find_lock_holder(const std::filesystem::path& root,
                                           const std::filesystem::path& target);

}  // namespace zib
