#pragma once
// A watchdog: one thread that waits for the completion signal until a
// deadline. When the deadline passes first it runs the expiry action once
// (ending a child, waking a reader); after finish() it never runs it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zib {

class Watchdog {
  public:
    // Starts the thread; throws std::system_error when it cannot be started.
    Watchdog(std::chrono::milliseconds timeout, std::function<void()> on_expiry);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Sends the completion signal and joins the thread; the expiry action has
    // either run to its end or will never run.
    void finish();

    // Whether the deadline passed first. Read after finish(): the join orders
    // it after the watchdog's store.
    bool expired() const { return expired_.load(std::memory_order_relaxed); }

  private:
    void watch();

    std::chrono::milliseconds timeout_;
    std::function<void()> on_expiry_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> expired_{false};
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace zib
