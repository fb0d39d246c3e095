// The owner lock on POSIX systems: a traditional fcntl write lock on the
// whole file. Its holder is found with F_GETLK, which names the pid of the
// process holding a lock that a write lock would conflict with.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/owner_lock.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// The whole file: from its start, however long it grows.
flock whole_file(short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The pid of the process holding a lock on the open file, this one never
// (a process's own locks do not conflict with it); nothing when none does
// or when the holder is not in this process's view (another pid namespace
// shows as 0).
std::optional<std::uint32_t> holder_pid(int fd) {
    flock lock = whole_file(F_WRLCK);
    int r = 0;
    do {
        r = ::fcntl(fd, F_GETLK, &lock);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(lock.l_pid);
}

}  // namespace

Result<OwnerLock, Error> OwnerLock::take(const fs::path& root, const fs::path& target) {
    auto file = open_file_below(root, target, FileOpen::WriteAlone);
    if (!file) return std::move(file).error();
    flock lock = whole_file(F_WRLCK);
    int r = 0;
    do {
        r = ::fcntl(file.value().get(), F_SETLK, &lock);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return OwnerLock(std::move(file).value());
    const int error = errno;
    if (error != EACCES && error != EAGAIN) {
        return Error{std::generic_category().message(error), ErrorCode::Io};
    }
    const auto holder = holder_pid(file.value().get());
    return Error{holder ? "the running process " + std::to_string(*holder) + " holds it"
                        : std::string("another process holds it"),
                 ErrorCode::Refused};
}

// With a pidfd: the lock's holder is looked at, its process held, and the
// holder looked at again. Should the first holder have ended and its pid
// gone to a newcomer in between, either the pidfd's process has exited by
// the second look, or the newcomer itself took the lock: a held process that
// is still running then and had the holder's pid all along is the holder.
std::optional<LockHolder> find_lock_holder(const fs::path& root, const fs::path& target) {
    auto file = open_file_below(root, target, FileOpen::Read);
    if (!file) return std::nullopt;
    const int fd = file.value().get();
    const auto pid = holder_pid(fd);
    if (!pid || *pid == current_pid()) return std::nullopt;
    auto process = HeldProcess::open(*pid);
    if (!process || holder_pid(fd) != pid || process->ended()) return std::nullopt;
    return LockHolder(std::move(file).value(), std::move(*process));
}

bool LockHolder::ended() const {
    if (process_.ended()) return true;
    // A process that is not held may have ended and left its pid to another.
    return !process_.pinned() && holder_pid(file_.get()) != process_.pid();
}

bool LockHolder::request_end() const {
    if (!process_.pinned() && holder_pid(file_.get()) != process_.pid()) return false;
    return process_.request_end();
}

bool LockHolder::terminate() const {
    if (!process_.pinned() && holder_pid(file_.get()) != process_.pid()) return false;
    return process_.terminate();
}

}  // namespace zib
