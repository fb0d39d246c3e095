/*
 * Brings up a perch and serves it on a thread of its own, or uses one that another process already
 * runs. running_ is set only for a perch started here, and the later steps depend on it:
 * end_live_state() changes its record, and release() stops the thread before closing it. A perch
 * that was already up is left alone by both.
 */
#include "mcp/held_perch.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "mcp/session_perch.h"

namespace zib::mcp {

Result<Perch, Error> HeldPerch::hold(const WantedPerch& wanted,
                                     std::function<void(StopReason)> stopped) {
    PerchOptions perch_options;
    perch_options.home = wanted.home;
    perch_options.id = wanted.id;
    perch_options.state = wanted.state;
    perch_options.mode = "mcp";
    perch_options.notice = wanted.notice;
    if (!is_usable_perch_id(wanted.id)) {
        return Error{
            "not a usable perch id: " + escape_for_terminal(wanted.id) + std::string(kPerchIdFix),
            ErrorCode::Usage};
    }
    // The second round is for a lost race: if starting fails but a running pid now shows, that
    // perch is examined like one found up at first. A failure with no running pid, or a second
    // failure, is returned as it is.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto pid = running_perch_pid(perch_options)) {
            // One server per perch: a second one would read mail the first
            // is told of, and serve on after the first took the perch down.
            Perch up = resolve_perch(wanted.home, wanted.id);
            const auto record = read_info_json(up.dir);
            if (record && record->mode == perch_options.mode) {
                return Error{"perch " + wanted.id + " is served already by another zib mcp (pid " +
                                 *pid + "): end that one first, or serve another id",
                             ErrorCode::Refused};
            }
            tell(wanted.notice,
                 "using perch " + wanted.id + ", which is up already (pid " + *pid + ")");
            // running_ and thread_ stay unset here, so release() has no listener to close and no
            // thread to join.
            return up;
        }
        auto started = start_perch(perch_options);
        if (started.is_ok()) {
            running_.emplace(std::move(started).value());
            break;
        }
        // Another server may have brought it up meanwhile: look once more.
        if (attempt == 1 || !running_perch_pid(perch_options)) return std::move(started).error();
    }
    stop_ = Wakeup::create();
    if (!stop_) return Error{"cannot make an event to stop the perch with", ErrorCode::Io};
    // Started last, because the thread uses running_ and stop_ through pointers; both must stay in
    // place until it is joined. The stopped callback runs on this thread, once serve_perch()
    // returns.
    thread_ = std::thread(
        [this, stopped = std::move(stopped)] { stopped(serve_perch(*running_, &*stop_)); });
    return running_->perch;
}

void HeldPerch::end_live_state(const Notice& notice) const {
    if (!running_) return;
    const Perch& perch = running_->perch;
    auto record = read_info_json(perch.dir);
    if (!record || record->state != PerchState::Live) return;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    // Only a record that still carries the pid of the perch started here is rewritten, so one that
    // another process has since put in its place keeps its state.
    if (pid == nullptr || *pid != running_->started.pid) return;
    if (!path_exists(perch.dir / names::ready)) return;
    record->state = PerchState::Listener;
    if (auto written =
            replace_file_below(perch.zibery, info_json_path(perch.dir), info_json_text(*record));
        !written) {
        tell(notice, "cannot record that perch " + perch.id +
                         " is no longer live: " + written.error().message);
    }
}

void HeldPerch::release() {
    // The order matters: raising the event lets serve_perch() return, joining waits for that, and
    // only then can running_ go, which the thread was using. Each step is skipped if hold() did
    // not get that far.
    if (stop_) stop_->raise();
    if (thread_.joinable()) thread_.join();
    // The listener is closed on this thread, the one that opened it.
    running_.reset();
}

}  // namespace zib::mcp
