// The owner lock on Windows: an exclusive LockFileEx lock on one byte far
// past the end of the file, whose content is the owner's pid and start time
// ("<pid> <start time>\n"). Windows cannot name the holder of a lock; the
// content does, and only the owner can have written it: the owner opens the
// file so that nobody else may write it while it is open, which is for as
// long as it holds the lock. Whether the byte is locked is learnt by trying
// to lock it, and letting go at once when that succeeds; an owner coming up
// at that moment tries again.

#include <windows.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/owner_lock.h"
#include "base/win_text.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// The locked byte: past any content the file will ever have, so that the
// content stays readable.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 40;
// The content is two numbers; anything longer is not an owner's.
constexpr DWORD kMaxContent = 64;
// How long a take waits out someone else's look at the lock.
constexpr int kTakeAttempts = 50;
constexpr std::chrono::milliseconds kTakePause{10};

OVERLAPPED at_lock_byte() {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kLockOffset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
    return at;
}

// ERROR_SUCCESS when the lock was taken, else the system's error
// (ERROR_LOCK_VIOLATION: another holds it).
DWORD try_lock(HANDLE file) {
    OVERLAPPED at = at_lock_byte();
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return ERROR_SUCCESS;
    }
    return ::GetLastError();
}

// True when another handle holds the lock: it is tried, and let go at once
// when it could be taken.
bool locked_by_another(HANDLE file) {
    const DWORD error = try_lock(file);
    if (error == ERROR_SUCCESS) {
        OVERLAPPED at = at_lock_byte();
        ::UnlockFileEx(file, 0, 1, 0, &at);
        return false;
    }
    return error == ERROR_LOCK_VIOLATION;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Owner {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
};

// The owner the content names; nothing when it names none.
std::optional<Owner> read_owner(HANDLE file) {
    char buf[kMaxContent + 1];
    OVERLAPPED at{};
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, &at) || n == 0 || n > kMaxContent) {
        return std::nullopt;
    }
    std::string_view text(buf, n);
    if (text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto pid = number(text.substr(0, blank));
    const auto started = number(text.substr(blank + 1));
    if (!pid || !started || *pid == 0 || *pid > 0xffffffffu) return std::nullopt;
    return Owner{static_cast<std::uint32_t>(*pid), *started};
}

// Writes the content of this process's own lock file.
DWORD write_owner(HANDLE file, const Owner& owner) {
    const std::string text = std::to_string(owner.pid) + " " + std::to_string(owner.started) + "\n";
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
        return ::GetLastError();
    }
    OVERLAPPED at{};
    DWORD written = 0;
    if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, &at)) {
        return ::GetLastError();
    }
    return written == text.size() ? DWORD{ERROR_SUCCESS} : DWORD{ERROR_WRITE_FAULT};
}

Error os_error(DWORD code) {
    return Error{system_error_text(code), ErrorCode::Io};
}

}  // namespace

Result<OwnerLock, Error> OwnerLock::take(const fs::path& root, const fs::path& target) {
    // Another owner has it open: only one that holds the lock keeps it so.
    auto file = open_file_below(root, target, FileOpen::WriteAlone);
    if (!file) return std::move(file).error();
    const HANDLE h = file.value().get();
    DWORD error = try_lock(h);
    for (int attempt = 1; error == ERROR_LOCK_VIOLATION && attempt < kTakeAttempts; ++attempt) {
        std::this_thread::sleep_for(kTakePause);
        error = try_lock(h);
    }
    if (error == ERROR_LOCK_VIOLATION) {
        const auto holder = read_owner(h);
        return Error{holder ? "the running process " + std::to_string(holder->pid) + " holds it"
                            : std::string("another process holds it"),
                     ErrorCode::Refused};
    }
    if (error != ERROR_SUCCESS) return os_error(error);
    const auto started = process_start_time(current_pid());
    if (!started) return Error{"cannot tell when this process started", ErrorCode::Io};
    if (const DWORD written = write_owner(h, {current_pid(), *started}); written != ERROR_SUCCESS) {
        return os_error(written);
    }
    return OwnerLock(std::move(file).value());
}

// The lock is held, the content names a process that runs and started
// then, and the lock is still held once that process is held: it is the
// holder that wrote the content.
std::optional<LockHolder> find_lock_holder(const fs::path& root, const fs::path& target) {
    auto file = open_file_below(root, target, FileOpen::Read);
    if (!file) return std::nullopt;
    const HANDLE h = file.value().get();
    if (!locked_by_another(h)) return std::nullopt;
    const auto owner = read_owner(h);
    if (!owner || owner->pid == current_pid()) return std::nullopt;
    auto process = HeldProcess::open(owner->pid, owner->started);
    if (!process || !locked_by_another(h)) return std::nullopt;
    return LockHolder(std::move(file).value(), std::move(*process));
}

bool LockHolder::ended() const {
    return process_.ended();
}

bool LockHolder::request_end() const {
    return process_.request_end();
}

bool LockHolder::terminate() const {
    return process_.terminate();
}

}  // namespace zib
