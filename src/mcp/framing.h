#pragma once
// The MCP server's transport over a pair of streams: one JSON-RPC message a
// line, each way. Reading splits the input into lines and refuses those
// over the cap without keeping them; writing puts out one whole message a
// line, never two interleaved, whichever thread writes.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/outcomes.h"

namespace zib::mcp {

// A line longer than this (without its line end) is refused unread.
inline constexpr std::size_t kMcpMaxLineBytes = std::size_t{4} * 1024 * 1024;

// Reads what is available, up to `size` bytes, blocking until there is
// some: the count, 0 at the end of input, negative on failure.
using ReadSome = std::function<long long(char* data, std::size_t size)>;

// What the reader finds, in the order it comes.
struct LineSink {
    std::function<void(std::string line)> line;  // a whole line, without its line end
    std::function<void()> too_long;              // a line over the cap, dropped
    std::function<void()> end;                   // the end of input (or a failed read)
};

// Reads lines until the end of input. An empty line is skipped, a "\r"
// before the line end dropped; a last line without its line end is not a
// whole message and is dropped.
void read_lines(const ReadSome& read_some, const LineSink& sink);

// The output, shared by every thread that answers.
class LineOutput {
  public:
    // `failed` is told once, when the first write fails; nothing is written
    // after it.
    LineOutput(std::function<bool(std::string_view)> write, std::function<void()> failed)
        : write_(std::move(write)), failed_(std::move(failed)) {}

    // Writes the message as one line. With `still_wanted`, checked under
    // the lock: false skips the write.
    bool send(const OutJson& message, const std::function<bool()>& still_wanted = {});
    // The same, the caller holding mutex().
    bool send_locked(const OutJson& message);
    std::mutex& mutex() { return mutex_; }

  private:
    std::function<bool(std::string_view)> write_;
    std::function<void()> failed_;
    std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace zib::mcp
