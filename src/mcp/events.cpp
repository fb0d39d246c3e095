/*
 * Passes events between threads in the order they were queued, except that pop() can step over
 * lines. The bytes of queued lines are counted, and push() blocks on them for a line only, so
 * other events get in even when the lines are at their cap.
 */
#include "mcp/events.h"

#include <algorithm>
#include <utility>

namespace zib::mcp {

void EventQueue::push(Event event) {
    {
        std::unique_lock lock(mutex_);
        if (event.kind == Event::Kind::Line) {
            // Checked before the line is added, so the last one may pass the cap: 7 MiB queued
            // still lets in 4 MiB more.
            room_.wait(lock, [&] { return line_bytes_ < kMaxQueuedLineBytes; });
            line_bytes_ += event.text.size();
        }
        events_.push_back(std::move(event));
    }
    ready_.notify_one();
}

std::optional<Event> EventQueue::pop(bool lines, std::optional<Clock::time_point> until) {
    std::unique_lock lock(mutex_);
    auto next = events_.end();
    // Runs again under the lock after each wake, so next points into the queue as it is now.
    const auto found = [&] {
        next = std::find_if(events_.begin(), events_.end(),
                            [&](const Event& e) { return lines || e.kind != Event::Kind::Line; });
        return next != events_.end();
    };
    if (!until) {
        ready_.wait(lock, found);
    } else if (!ready_.wait_until(lock, *until, found)) {
        return std::nullopt;
    }
    Event event = std::move(*next);
    events_.erase(next);
    if (event.kind == Event::Kind::Line) {
        line_bytes_ -= event.text.size();
        room_.notify_one();
    }
    return event;
}

}  // namespace zib::mcp
