#pragma once
// What ends a serving process, watched without polling where the system
// allows: held stop signals, a stop file appearing, a watched process
// ending, another thread's request. The waiter only watches: the caller
// waits on its handles beside its own work (or calls wait()) and asks
// check() what, if anything, has come.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/stop_signals.h"
#include "base/watch.h"

namespace zib {

enum class StopReason { Signal, StopFile, WatchedProcessEnded, Requested, Error };

struct StopWhen {
    // When this file exists (checked when the waiter opens, then watched
    // through its directory).
    std::optional<std::filesystem::path> stop_file;
    // When this process has ended.
    std::optional<std::uint32_t> watch_pid;
    // Once another thread raises this.
    const Wakeup* request = nullptr;
    // At a stop signal held by these.
    const StopSignals* signals = nullptr;
};

class StopWaiter {
  public:
    // Opens the watches of `when`, each before its condition is first
    // checked, so that nothing that happens in between is missed. The
    // objects `when` points to must outlive the waiter.
    explicit StopWaiter(StopWhen when);

    StopWaiter(StopWaiter&&) noexcept = default;
    StopWaiter& operator=(StopWaiter&&) noexcept = default;
    StopWaiter(const StopWaiter&) = delete;
    StopWaiter& operator=(const StopWaiter&) = delete;
    ~StopWaiter() = default;

    // The handles that become ready when a stop may have come. One that is
    // ready stays so until check() has looked at it.
    const std::vector<NativeWaitable>& handles() const { return handles_; }
    // How long a wait may last before check() must look again: some stops
    // can only be probed (a stop file whose directory cannot be watched, a
    // process the system gives no notice of). Nothing when every one is
    // watched.
    std::optional<std::chrono::milliseconds> probe_every() const { return probe_every_; }

    // The stop that has come, without waiting: the first check says also one
    // that held when the waiter opened. A request comes first, then a
    // signal, the stop file, the watched process.
    std::optional<StopReason> check();
    // Waits until a stop has come and says which.
    StopReason wait();

  private:
    StopWhen when_;
    std::optional<DirWatch> dir_;
    std::optional<ProcessWatch> process_;
    bool process_notifies_ = false;
    bool first_check_ = true;
    bool process_gone_ = false;  // not running when the waiter opened
    std::vector<NativeWaitable> handles_;
    std::optional<std::chrono::milliseconds> probe_every_;
};

}  // namespace zib
