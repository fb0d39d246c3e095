// The watchdog thread: a condition variable waited on until the deadline.

#include "base/watchdog.h"

#include <utility>

namespace zib {

Watchdog::Watchdog(std::chrono::milliseconds timeout, std::function<void()> on_expiry)
    : timeout_(timeout), on_expiry_(std::move(on_expiry)) {
    thread_ = std::thread([this] { watch(); });
}

Watchdog::~Watchdog() {
    finish();
}

void Watchdog::finish() {
    {
        // Set under the mutex; otherwise the notification could fall between watch()'s test of
        // done_ and its sleep, and be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_one();
    // No longer joinable after the first call, so the destructor may repeat finish().
    if (thread_.joinable()) thread_.join();
}

void Watchdog::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    // The result is done_ itself, so a completion set just as the time runs out still prevents the
    // expiry action.
    if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
    lock.unlock();
    expired_.store(true, std::memory_order_relaxed);
    on_expiry_();
}

}  // namespace zib
