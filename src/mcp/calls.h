#pragma once
// The calls of an MCP session (tools/call, resources/read) at work: the
// threads that run them, and the calls that wait for mail, parked so that
// none holds a thread while it waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/events.h"
#include "mcp/jsonrpc.h"
#include "mcp/notice.h"
#include "mcp/tools.h"

namespace zib::mcp {

// Quick calls, and the looks of the calls that wait, run on this many
// threads at most, one after the other in each. A call that waits holds
// none of them while it waits: it is parked (see Waits) until its mail
// changes, its time runs out or it is cancelled.
inline constexpr std::size_t kWorkers = 4;
// A parked call that a change of its perch's mail cannot wake (the marker
// cannot be watched, or something else stands in its place) looks again
// this often.
inline constexpr std::chrono::milliseconds kLookAgainEvery{500};

// One tools/call or resources/read: queued or running on the workers,
// parked, or looking again.
struct CallState {
    CallState(std::string call_key, json call_id, bool may_wait, std::size_t request_bytes)
        : key(std::move(call_key)), id(std::move(call_id)), waits(may_wait), bytes(request_bytes) {}

    const std::string key;  // the server's own serial number for it
    const json id;
    const bool waits;  // it may wait: the end of input ends it unanswered
    // The main loop's own: the size of its request, counted while its first
    // step is on the workers.
    const std::size_t bytes;
    bool on_workers = true;
    // Set under the output's mutex, read anywhere. Once answered, the id is
    // free for the client to use again (answered is guarded by the mutex).
    std::atomic<bool> cancelled{false};
    bool answered = false;

    // Whether its answer may still go out; if so, it counts as given.
    bool take_answer() {
        if (cancelled) return false;
        answered = true;
        return true;
    }
};

// Runs `work`; what it throws is told, not raised.
void guarded(const Notice& notice, const std::function<void()>& work);

// The threads that run the quick calls and the looks, in the order they
// came.
class Workers {
  public:
    explicit Workers(Notice notice) : notice_(std::move(notice)) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { close(); }

    void add(std::function<void()> job);
    // Lets the queued jobs run (each skips what was cancelled), then ends
    // the threads.
    void close();

  private:
    void work();

    Notice notice_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

// The calls that wait for mail, parked: none holds a thread while it
// waits. A change of the watched perch's mail sends every one to the
// workers for another look, its deadline for a last one, and a cancel
// drops it at once. A call looks once at a time; a change that comes while
// it looks gives it one more look after.
class Waits {
  public:
    Waits(Workers& workers, std::shared_ptr<EventQueue> queue, Notice notice)
        : workers_(workers), queue_(std::move(queue)), notice_(std::move(notice)) {}
    Waits(const Waits&) = delete;
    Waits& operator=(const Waits&) = delete;

    // The perch directory whose mail a watch tells of (its marker); the
    // calls that wait for another one's are looked at again and again.
    void watching(std::filesystem::path dir);
    // Parks a call after its first step; it looks at once.
    void park(const std::shared_ptr<CallState>& call, ToolWait wait);
    // The watched perch's mail changed: every parked call looks again.
    void wake_all();
    // The calls whose time ran out look for the last time, and those that
    // no watch wakes look again when their turn came.
    void expire(Clock::time_point now);
    // When expire() has work next; nothing while no call is parked.
    std::optional<Clock::time_point> next_turn();
    // A cancelled call looks no more; it is done now, or once the look
    // under way has ended.
    void drop(const std::string& key);
    // Drops every call, and parks none from here on.
    void close();

  private:
    struct Parked {
        std::shared_ptr<CallState> call;
        ToolWait wait;
        bool looking = false;  // a look is queued or running
        bool again = false;    // and another comes after it
        bool last = false;     // the deadline has passed
        bool dropped = false;
    };

    // Whether some parked call is not woken by the watch (the caller holds
    // the lock).
    bool polling() const;
    // Sends the call to the workers for a look, or for one more after the
    // one under way (the caller holds the lock).
    void look(const std::shared_ptr<Parked>& parked);
    void looked(const std::shared_ptr<Parked>& parked, bool over);

    Workers& workers_;
    std::shared_ptr<EventQueue> queue_;
    Notice notice_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Parked>> parked_;
    std::optional<std::filesystem::path> watched_;
    Clock::time_point next_poll_{};
    bool closed_ = false;
};

}  // namespace zib::mcp
