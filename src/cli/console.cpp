// The parts of the console that are the same on every platform, built on
// the reads and writes of console_posix.cpp and console_win.cpp.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "cli/console.h"

namespace zib::cli {

// Each round grows the buffer by at most 64 KiB, reads into the new tail and cuts it back to what
// came. With a limit of 100 the first round asks for 101 bytes; if all come, 100 are kept and
// `more` is set.
Result<StandardInput, Error> read_standard_input_text(std::size_t limit) {
    StandardInput input;
    std::string& bytes = input.bytes;
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    for (;;) {
        // One byte past the limit tells a text of exactly the limit from a
        // longer one.
        const std::size_t old_size = bytes.size();
        bytes.resize(old_size + std::min(kChunk, limit + 1 - old_size));
        const long long got = read_standard_input(bytes.data() + old_size, bytes.size() - old_size);
        // A failed read gives a negative count, which must not reach the cast to an unsigned size.
        bytes.resize(old_size + static_cast<std::size_t>(std::max(got, 0LL)));
        if (got < 0) return Error{"cannot read standard input", ErrorCode::Io};
        if (got == 0) return input;
        if (bytes.size() > limit) {
            bytes.resize(limit);
            input.more = true;
            return input;
        }
    }
}

// Held by the feed and its writer thread together; the mutex guards every field.
struct OutputFeed::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    // Bytes still in `lines`; a line being written no longer counts.
    std::size_t waiting_bytes = 0;
    std::size_t cap = 0;
    std::size_t dropped = 0;
    bool closing = false;
    bool done = false;
};

namespace {

void write_lines(const std::shared_ptr<OutputFeed::State>& state) {
    std::unique_lock lock(state->mutex);
    bool failed = false;
    for (;;) {
        state->changed.wait(lock, [&] { return state->closing || !state->lines.empty(); });
        // Empty after the wait means closing, so lines posted before the close are still taken
        // first.
        if (state->lines.empty()) break;
        std::string line = std::move(state->lines.front());
        state->lines.pop_front();
        state->waiting_bytes -= line.size();
        // Unlocked for the write, so that a blocked output does not block post().
        lock.unlock();
        // After a failure lines are still taken off and discarded, which keeps room under the cap.
        if (!failed) failed = !write_standard_output(line);
        lock.lock();
    }
    state->done = true;
    state->changed.notify_all();
}

}  // namespace

OutputFeed::OutputFeed(std::size_t cap) : state_(std::make_shared<State>()) {
    state_->cap = cap;
    // The thread gets its own share of the state, not `this`, as it may outlive the feed.
    writer_ = start_signal_free_thread([state = state_] { write_lines(state); });
}

OutputFeed::~OutputFeed() {
    constexpr auto kLastWrites = std::chrono::seconds(2);
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    const bool done = state_->changed.wait_for(lock, kLastWrites, [&] { return state_->done; });
    lock.unlock();
    // A writer stuck in a write keeps the state it shares; the process's
    // end ends it.
    if (done) {
        writer_.join();
    } else {
        writer_.detach();
    }
}

void OutputFeed::post(std::string_view line) {
    const std::lock_guard lock(state_->mutex);
    State& s = *state_;
    std::string text;
    if (s.dropped > 0) {
        text =
            "(" + std::to_string(s.dropped) + " line(s) not shown: standard output was not read)\n";
    }
    text += line;
    // The notice counts too: with a cap of 100 and 90 bytes waiting, 10 more fit and 11 do not.
    if (s.waiting_bytes + text.size() > s.cap) {
        ++s.dropped;
        return;
    }
    s.dropped = 0;
    s.waiting_bytes += text.size();
    s.lines.push_back(std::move(text));
    s.changed.notify_all();
}

}  // namespace zib::cli
