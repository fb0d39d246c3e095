#pragma once
// Waiting for something to happen without polling: a file appearing or being
// written in one directory, a process ending. Each watch is a handle the
// caller may also wait on in its own loop (native()); platform code is in
// watch_posix.cpp (inotify, pidfd) and watch_win.cpp (change notifications,
// process handles). windows.h stays out of this header. A watch moved from
// holds no handle (native() is -1 / null) and closes nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace zib {

#ifdef _WIN32
using NativeWaitable = void*;  // a HANDLE that becomes signalled
#else
using NativeWaitable = int;  // a file descriptor that becomes readable
#endif

// A flag that one thread raises and others wait on, alone or beside their
// other handles: an eventfd on Linux, a manual-reset event on Windows. Once
// raised it stays raised.
class Wakeup {
  public:
    // Nothing when the system refuses one.
    static std::optional<Wakeup> create();

    Wakeup(Wakeup&& other) noexcept;
    Wakeup& operator=(Wakeup&& other) noexcept;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup();

    // Safe from any thread, any number of times.
    void raise() const;
    bool raised() const;
    // Ready (readable, or signalled) once raised.
    NativeWaitable native() const { return handle_; }

  private:
    explicit Wakeup(NativeWaitable handle) : handle_(handle) {}
    NativeWaitable handle_;
};

// Watches one directory (not the directories below it) for entries created,
// written, renamed into or out of it or deleted. Only changes after open() are seen: a
// caller opens the watch first, then checks its condition, then waits, so
// that nothing that happens in between is missed.
class DirWatch {
  public:
    // Nothing when the directory cannot be watched (missing, not a
    // directory, or the system refuses). With `only_name`, changes of other
    // entries are not reported where the system names the entry that
    // changed (Linux); elsewhere every change is.
    static std::optional<DirWatch> open(const std::filesystem::path& dir,
                                        std::filesystem::path only_name = {});

    DirWatch(DirWatch&& other) noexcept;
    DirWatch& operator=(DirWatch&& other) noexcept;
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;
    ~DirWatch();

    // Waits up to `timeout` for a change; true when one was seen. The
    // notifications that were pending are consumed. A change may be reported
    // that does not concern the caller (it checks its condition again).
    // With `interrupt`, the wait also ends (false) once that is raised.
    bool wait(std::chrono::milliseconds timeout, const Wakeup* interrupt = nullptr);
    // Consumes pending notifications without waiting, after the caller saw
    // native() become ready in its own wait, and re-arms the watch. True
    // when they held a change to report.
    bool drain();
    // Ready (readable, or signalled) while a change is pending.
    NativeWaitable native() const { return handle_; }

  private:
    DirWatch(NativeWaitable handle, std::filesystem::path only_name)
        : handle_(handle), only_name_(std::move(only_name)) {}
    NativeWaitable handle_;
    std::filesystem::path only_name_;
};

// Waits until one of `handles` is ready (readable, or signalled), for no
// longer than `timeout` when one is given: the index of a ready one, or
// nothing when the time ran out. Invalid handles (-1 / null) are left out.
// Nothing is consumed: the caller drains what woke it. Windows waits on at
// most kMaxWaitHandles at once; the handles past them are not waited on.
#ifdef _WIN32
inline constexpr std::size_t kMaxWaitHandles = 64;
#else
inline constexpr std::size_t kMaxWaitHandles = static_cast<std::size_t>(-1);
#endif
std::optional<std::size_t> wait_any(const std::vector<NativeWaitable>& handles,
                                    std::optional<std::chrono::milliseconds> timeout);

// Watches one process for its end.
class ProcessWatch {
  public:
    // Nothing when no process with that id runs (one that has ended but is
    // not yet reaped, or still held open elsewhere, counts as not running).
    // When the system offers no notification for it (older kernels), the
    // watch works by probing: native() is then invalid and ended()/wait()
    // probe the pid.
    static std::optional<ProcessWatch> open(std::uint32_t pid);

    ProcessWatch(ProcessWatch&& other) noexcept;
    ProcessWatch& operator=(ProcessWatch&& other) noexcept;
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    ~ProcessWatch();

    // True once the process has ended; never blocks.
    bool ended() const;
    // Waits up to `timeout` for the end; true when the process has ended.
    // Without a notification it probes once a second.
    bool wait(std::chrono::milliseconds timeout) const;
    // Ready once the process has ended; invalid (-1 / null) when the watch
    // works by probing.
    NativeWaitable native() const { return handle_; }
    bool has_notification() const;

  private:
    ProcessWatch(std::uint32_t pid, NativeWaitable handle) : pid_(pid), handle_(handle) {}
    std::uint32_t pid_;
    NativeWaitable handle_;
};

}  // namespace zib
