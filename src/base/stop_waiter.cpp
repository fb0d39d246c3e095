#include "base/stop_waiter.h"

#include <utility>

#include "base/fs_util.h"

namespace zib {
namespace {

bool ready(NativeWaitable handle) {
    return wait_any({handle}, std::chrono::milliseconds(0)).has_value();
}

}  // namespace

StopWaiter::StopWaiter(StopWhen when) : when_(std::move(when)) {
    if (when_.stop_file) {
        const std::filesystem::path dir = when_.stop_file->parent_path();
        dir_ = DirWatch::open(dir.empty() ? std::filesystem::path(".") : dir,
                              when_.stop_file->filename());
    }
    if (when_.watch_pid) {
        process_ = ProcessWatch::open(*when_.watch_pid);
        process_gone_ = !process_ || process_->ended();
        process_notifies_ = process_ && process_->has_notification();
    }
    if (when_.request != nullptr) handles_.push_back(when_.request->native());
    if (when_.signals != nullptr) handles_.push_back(when_.signals->native());
    if (dir_) handles_.push_back(dir_->native());
    if (process_notifies_) handles_.push_back(process_->native());
    const bool probing = (when_.stop_file && !dir_) || (process_ && !process_notifies_);
    if (probing) probe_every_ = std::chrono::milliseconds(1000);
}

std::optional<StopReason> StopWaiter::check() {
    const bool first = std::exchange(first_check_, false);
    // Nothing ready and nothing to probe: the common case costs one wait.
    if (!first && !probe_every_ && !wait_any(handles_, std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    if (when_.request != nullptr && when_.request->raised()) return StopReason::Requested;
    if (when_.signals != nullptr && when_.signals->take()) return StopReason::Signal;
    if (when_.stop_file) {
        // Only a change of the stop file itself counts: the directory's
        // other entries (a spool beside it) may change all the time.
        const bool changed = dir_ && ready(dir_->native()) && dir_->drain();
        if ((first || changed || !dir_) && path_exists(*when_.stop_file)) {
            return StopReason::StopFile;
        }
    }
    if (when_.watch_pid) {
        if (process_gone_) return StopReason::WatchedProcessEnded;
        if ((!process_notifies_ || ready(process_->native())) && process_->ended()) {
            return StopReason::WatchedProcessEnded;
        }
    }
    return std::nullopt;
}

StopReason StopWaiter::wait() {
    for (;;) {
        if (const auto reason = check()) return *reason;
        (void)wait_any(handles_, probe_every_);
    }
}

}  // namespace zib
