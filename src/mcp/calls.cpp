/*
 * Runs calls on at most four threads and keeps those that wait in a map, so that waiting costs no
 * thread. Waits turns a wake, a deadline or a poll into a look job for Workers; the job runs
 * without the lock of Waits, and looked() then ends the call with a CallDone event or leaves it
 * parked. Waits takes the lock of Workers while holding its own, so Workers must run its jobs
 * unlocked.
 */
#include "mcp/calls.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/fs_util.h"
#include "home/layout.h"

namespace zib::mcp {

void guarded(const Notice& notice, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        tell(notice, std::string("a request failed: ") + e.what());
    }
}

void Workers::add(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // A thread is started only when none is idle: the first job starts one, and a job that
        // comes while four are busy stays queued.
        if (threads_.size() < kWorkers && idle_ == 0) {
            threads_.emplace_back([this] { work(); });
        }
    }
    ready_.notify_one();
}

void Workers::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    // Joined without the lock, since the threads need it to take the jobs still queued.
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void Workers::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
            --idle_;
            // No job here means closed; jobs left at closing are still run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // What the job holds (a request's text) goes with it.
        guarded(notice_, job);
    }
}

void Waits::watching(std::filesystem::path dir) {
    const std::lock_guard lock(mutex_);
    watched_ = std::move(dir);
}

void Waits::park(const std::shared_ptr<CallState>& call, ToolWait wait) {
    const std::lock_guard lock(mutex_);
    // Pushed under the lock that looked() also takes, so CallParked comes before the call's
    // CallDone.
    queue_->push({Event::Kind::CallParked, call->key, {}});
    if (closed_ || call->cancelled) {
        queue_->push({Event::Kind::CallDone, call->key, {}});
        return;
    }
    auto parked = std::make_shared<Parked>(Parked{call, std::move(wait)});
    parked_[call->key] = parked;
    look(parked);
}

void Waits::wake_all() {
    const std::lock_guard lock(mutex_);
    for (auto& [key, parked] : parked_) look(parked);
}

void Waits::expire(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const bool poll = polling() && now >= next_poll_;
    if (poll) next_poll_ = now + kLookAgainEvery;
    for (auto& [key, parked] : parked_) {
        if (!parked->last && parked->wait.deadline <= now) {
            // Set before look(), which copies it for the job. If a look is under way, looked()
            // sends one more that sees it. next_turn() leaves such a call out, or its past
            // deadline would be due again and again.
            parked->last = true;
            look(parked);
        } else if (poll && !parked->last) {
            look(parked);
        }
    }
}

std::optional<Clock::time_point> Waits::next_turn() {
    const std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const auto& [key, parked] : parked_) {
        if (parked->last) continue;
        if (!next || parked->wait.deadline < *next) next = parked->wait.deadline;
    }
    if (next && polling()) next = std::min(*next, next_poll_);
    return next;
}

void Waits::drop(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = parked_.find(key);
    if (found == parked_.end()) return;
    // The job still uses this entry, so its looked() erases it and sends the one CallDone.
    if (found->second->looking) {
        found->second->dropped = true;
        return;
    }
    parked_.erase(found);
    queue_->push({Event::Kind::CallDone, key, {}});
}

void Waits::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, parked] : parked_) parked->dropped = true;
    parked_.clear();
}

bool Waits::polling() const {
    if (!watched_) return true;
    if (!is_regular_or_absent(*watched_ / names::has_messages)) return true;
    return std::any_of(parked_.begin(), parked_.end(),
                       [&](const auto& entry) { return entry.second->wait.dir != *watched_; });
}

void Waits::look(const std::shared_ptr<Parked>& parked) {
    if (parked->looking) {
        parked->again = true;
        return;
    }
    parked->looking = true;
    const bool last = parked->last;
    workers_.add([this, parked, last] {
        bool over = true;
        if (!parked->call->cancelled) {
            // A look that throws leaves over true, as does a cancelled call that skips its look,
            // so the call ends instead of staying parked.
            guarded(notice_, [&] { over = parked->wait.look(last) || last; });
        }
        looked(parked, over);
    });
}

void Waits::looked(const std::shared_ptr<Parked>& parked, bool over) {
    const std::lock_guard lock(mutex_);
    const std::string& key = parked->call->key;
    if (over || parked->dropped || parked->call->cancelled) {
        const auto found = parked_.find(key);
        if (found != parked_.end() && found->second == parked) parked_.erase(found);
        queue_->push({Event::Kind::CallDone, key, {}});
        return;
    }
    parked->looking = false;
    // Wakes during a look are merged: three of them give one more look, which also picks up a
    // deadline passed meanwhile.
    if (std::exchange(parked->again, false)) look(parked);
}

}  // namespace zib::mcp
