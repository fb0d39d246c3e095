// Directory and process watches on Windows: a change notification handle
// for one directory, and a process handle, which is signalled once the
// process has ended.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/watch.h"

namespace zib {
namespace {

using std::chrono::milliseconds;

// What the directory watch reports: names of files and directories created,
// renamed or deleted, and files written (their size or last write time
// changing, or their attributes: where the system reports a last write time
// set by hand as a change of attributes).
constexpr DWORD kDirFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                             FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                             FILE_NOTIFY_CHANGE_ATTRIBUTES;

// A time-out as the wait functions take it: negative counts as none, and it
// never becomes INFINITE (a caller wanting longer waits again).
DWORD wait_ms(milliseconds timeout) {
    const milliseconds limit = std::clamp(timeout, milliseconds(0), milliseconds(INFINITE - 1));
    return static_cast<DWORD>(limit.count());
}

bool signalled(HANDLE h, milliseconds timeout) {
    return h != nullptr && ::WaitForSingleObject(h, wait_ms(timeout)) == WAIT_OBJECT_0;
}

void close_notification(HANDLE h) {
    if (h != nullptr) ::FindCloseChangeNotification(h);
}

void close_process(HANDLE h) {
    if (h != nullptr) ::CloseHandle(h);
}

}  // namespace

std::optional<DirWatch> DirWatch::open(const std::filesystem::path& dir,
                                       std::filesystem::path only_name) {
    // Refuses what is not a directory (ERROR_DIRECTORY).
    HANDLE h = ::FindFirstChangeNotificationW(dir.c_str(), FALSE, kDirFilter);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return std::nullopt;
    // Change notifications do not name the entry: every change is reported.
    return DirWatch(h, std::move(only_name));
}

DirWatch::DirWatch(DirWatch&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), only_name_(std::move(other.only_name_)) {}

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept {
    if (this != &other) {
        close_notification(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        only_name_ = std::move(other.only_name_);
    }
    return *this;
}

DirWatch::~DirWatch() {
    close_notification(handle_);
}

std::optional<Wakeup> Wakeup::create() {
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) return std::nullopt;
    return Wakeup(h);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Wakeup& Wakeup::operator=(Wakeup&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Wakeup::~Wakeup() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
}

void Wakeup::raise() const {
    if (handle_ != nullptr) ::SetEvent(handle_);
}

bool Wakeup::raised() const {
    return signalled(handle_, milliseconds(0));
}

bool DirWatch::wait(std::chrono::milliseconds timeout, const Wakeup* interrupt) {
    if (handle_ == nullptr) return false;
    if (interrupt != nullptr && interrupt->native() != nullptr) {
        HANDLE both[2] = {handle_, interrupt->native()};
        if (::WaitForMultipleObjects(2, both, FALSE, wait_ms(timeout)) != WAIT_OBJECT_0) {
            return false;
        }
    } else if (!signalled(handle_, timeout)) {
        return false;
    }
    ::FindNextChangeNotification(handle_);
    return true;
}

bool DirWatch::drain() {
    // Re-arming a handle that is not signalled would be harmless, but there
    // is nothing to consume then.
    if (!signalled(handle_, milliseconds(0))) return false;
    ::FindNextChangeNotification(handle_);
    return true;
}

std::optional<std::size_t> wait_any(const std::vector<NativeWaitable>& handles,
                                    std::optional<milliseconds> timeout) {
    std::vector<HANDLE> valid;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < handles.size() && valid.size() < kMaxWaitHandles; ++i) {
        if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) continue;
        valid.push_back(handles[i]);
        index.push_back(i);
    }
    const DWORD wait = timeout ? wait_ms(*timeout) : INFINITE;
    if (valid.empty()) {
        ::Sleep(wait);
        return std::nullopt;
    }
    const DWORD n = static_cast<DWORD>(valid.size());
    const DWORD result = ::WaitForMultipleObjects(n, valid.data(), FALSE, wait);
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + n) return index[result - WAIT_OBJECT_0];
    return std::nullopt;
}

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                             static_cast<DWORD>(pid));
    if (h == nullptr) return std::nullopt;
    ProcessWatch watch(pid, h);
    // A process that has ended but is still held open by someone does not
    // run any more.
    if (watch.ended()) return std::nullopt;
    return watch;
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
    if (this != &other) {
        close_process(handle_);
        pid_ = std::exchange(other.pid_, 0);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

ProcessWatch::~ProcessWatch() {
    close_process(handle_);
}

bool ProcessWatch::ended() const {
    return handle_ == nullptr || signalled(handle_, milliseconds(0));
}

bool ProcessWatch::wait(std::chrono::milliseconds timeout) const {
    return handle_ == nullptr || signalled(handle_, timeout);
}

bool ProcessWatch::has_notification() const {
    return handle_ != nullptr;
}

}  // namespace zib
