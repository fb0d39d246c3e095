#pragma once
// A loopback TCP server for length-prefixed frames: each connection carries
// one frame, a 4-byte big-endian payload length followed by the payload. It
// knows nothing of what the payloads mean. Platform code is in
// frame_server_posix.cpp (one thread: poll over the listener, the
// connections, a signalfd, the watches) and frame_server_win.cpp.
//
// Hostile peers cannot block other senders or grow memory without bound:
// every connection has a read deadline, a frame longer than the limit is
// refused before its payload is read, the number of open connections is
// capped (at the cap the connection silent the longest is closed to make
// room), and so is the total of bytes buffered. Peers that are not on the
// loopback network are closed at once. Nothing is ever written back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/result.h"
#include "base/watch.h"

namespace zib {

struct FrameServerLimits {
    std::uint32_t max_frame_bytes = 16u * 1024u * 1024u;
    std::size_t max_connections = 64;
    std::chrono::milliseconds read_deadline{5000};  // from accept to the frame's last byte
    std::size_t max_buffered_bytes = 64u * 1024u * 1024u;
};

// What ends run(). Each is watched without polling where the system allows.
struct FrameServerStops {
    // run() returns when this file exists (checked when run() starts, then
    // watched through its directory).
    std::optional<std::filesystem::path> stop_file;
    // run() returns when this process has ended.
    std::optional<std::uint32_t> watch_pid;
    // run() returns once another thread raises this.
    const Wakeup* stop = nullptr;
};

enum class StopReason { Signal, StopFile, WatchedProcessEnded, Requested, Error };

class FrameServer {
  public:
    // Binds 127.0.0.1 with a port chosen by the system and listens. From
    // here on SIGINT, SIGTERM and SIGHUP (console control events on Windows)
    // are held for run() instead of ending the process; destroying the server
    // gives them their former handling back. On POSIX systems the signals are
    // blocked in the calling thread (and in the thread running run() while it
    // runs), and the destructor gives the destroying thread the mask the
    // binding thread had: bind, run and destroy on one thread, and bind
    // before starting other threads (which inherit the mask), so that a
    // signal sent to the process is not taken by another thread.
    static Result<FrameServer, IoError> bind_loopback();

    FrameServer(FrameServer&&) noexcept;
    FrameServer& operator=(FrameServer&&) noexcept;
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;
    ~FrameServer();

    // "127.0.0.1:<port>".
    std::string address() const;

    // Serves until a stop event and says which one. The stops are checked
    // when run() starts and after each turn of the loop; connections still
    // open when it returns are closed with their partial frames. Complete frames are
    // handed to on_frames as their payloads (without the length prefix):
    // every frame completed in one turn of the loop together, in the order
    // they completed. No more bytes are read while on_frames runs, so frames
    // that arrive meanwhile make the next batch (group commit). Truncated,
    // over-long, late and non-loopback frames are dropped without a call.
    StopReason run(const FrameServerStops& stops,
                   const std::function<void(std::vector<std::string>&&)>& on_frames,
                   const FrameServerLimits& limits = {});

    struct State;  // the platform's sockets and watches

  private:
    explicit FrameServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zib
