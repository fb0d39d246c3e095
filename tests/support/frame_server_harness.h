#pragma once
// Running a frame server in a test: the server on the test's thread, a
// client on another one, and a stop file (watched as a perch watches its
// poison marker) that ends the serving once the client is done, so that no
// test waits without bound; and the client's side of the challenge and
// response, after which a test writes the frame bytes it likes. Header
// only.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "base/net.h"
#include "base/stop_waiter.h"
#include "home/frame.h"
#include "support/test_support.h"

namespace zib::test {

// The bound of every wait for something the server should do.
inline constexpr std::chrono::seconds kServerWait{30};

// The 4-byte big-endian length prefix.
inline std::string frame_prefix(std::uint32_t length) {
    std::string prefix(4, '\0');
    for (int i = 0; i < 4; ++i)
        prefix[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    return prefix;
}

// One whole frame: the prefix and the payload.
inline std::string frame_bytes(std::string_view payload) {
    return frame_prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// A connected stream to the server; a closed one (and a test failure) when
// the connect fails.
inline TcpStream connect_to(const SocketAddress& address) {
    Result<TcpStream, Error> stream = TcpStream::connect(address, kServerWait, kServerWait);
    if (stream.is_err()) {
        ADD_FAILURE() << "connect: " << stream.error().message;
        return TcpStream();
    }
    return std::move(stream).value();
}

// Writes the bytes; a test failure when they do not all go.
inline void write_to(TcpStream& stream, std::string_view bytes) {
    const Result<Unit, Error> written = stream.write_all(bytes);
    EXPECT_TRUE(written.is_ok()) << written.error().message;
}

// A message key for a test's frame.
inline constexpr std::string_view kTestMessageKey = "00112233445566778899aabbccddeeff";

// A connected stream that has proved it holds `proof_key_hex` and sent
// `message_key`: what is written next is the frame. A test failure when the
// server does not prove itself.
inline TcpStream connect_proven(const SocketAddress& address, std::string_view proof_key_hex,
                                std::string_view message_key = kTestMessageKey) {
    TcpStream stream = connect_to(address);
    if (!stream.is_open()) return stream;
    const std::optional<ProvenListener> proven = prove_listener(stream, proof_key_hex);
    if (!proven) {
        ADD_FAILURE() << "the server did not prove itself";
        return stream;
    }
    // The answer and the key: the delivery without its frame.
    std::string head(proven->answer.begin(), proven->answer.end());
    const auto key = hex_bytes(message_key);
    if (key) head.append(key->begin(), key->end());
    write_to(stream, head);
    return stream;
}

// Reads what the server writes until it closes the connection: the bytes,
// or nothing when it did not close within kServerWait.
inline std::optional<std::string> read_until_closed(TcpStream& stream) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + kServerWait;
    std::string bytes;
    while (true) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto byte = stream.read_exact(1, left);
        if (byte.is_ok()) {
            bytes += byte.value();
            continue;
        }
        // An error before the deadline: the server closed (or reset) it.
        if (steady_clock::now() >= deadline) return std::nullopt;
        return bytes;
    }
}

// The frames the server handed over, shared with the client thread.
class Received {
  public:
    void add(const std::vector<ReceivedFrame>& frames) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++batches_;
        for (const ReceivedFrame& f : frames) {
            frames_.push_back(f.payload);
            keys_.push_back(f.key);
        }
        changed_.notify_all();
    }
    // Waits (bounded) until `count` frames arrived; false when they did not.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kServerWait, [&] { return frames_.size() >= count; });
    }
    std::vector<std::string> frames() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<std::string> keys() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    std::size_t batches() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> frames_;
    std::vector<std::string> keys_;
    std::size_t batches_ = 0;
};

// How a served run ended and what it handed over.
struct Served {
    StopReason reason = StopReason::Error;
    std::vector<std::string> frames;
    std::size_t batches = 0;
};

// What the client of serve() is given.
struct ClientSide {
    SocketAddress address;
    std::string proof_key;  // the server's, as hex
    Received& received;

    // A connection past the challenge and response, ready for a frame.
    TcpStream proven() const { return connect_proven(address, proof_key); }
    // Proves itself, sends the bytes and closes.
    void send_bytes(std::string_view bytes) const {
        TcpStream stream = proven();
        write_to(stream, bytes);
    }
};

// Serves `server` on this thread until `waiter` says why to stop, handing
// every batch to `store` and acknowledging the frames it says are stored;
// then closes the server.
inline StopReason serve_until(
    FrameServer& server, StopWaiter& waiter,
    const std::function<std::vector<bool>(std::vector<ReceivedFrame>&)>& store) {
    StopReason reason = StopReason::Error;
    std::optional<StopReason> stopped = waiter.check();
    while (!stopped) {
        auto batch = server.next_batch(waiter.handles(), waiter.probe_every());
        if (batch.is_err()) break;
        if (!batch.value().empty()) server.acknowledge(store(batch.value()));
        stopped = waiter.check();
    }
    if (stopped) reason = *stopped;
    server.close();
    return reason;
}

// Binds a server and serves on this thread, storing every frame, with a
// stop file in a temporary directory (and `watch_pid`, and the stop signals
// `signals` holds) while `client` runs on another thread. Once
// the client returns, the stop file ends the run; with `client_stops` the
// client triggered a stop of its own, and the stop file comes only when the
// run has not ended within kServerWait.
inline Served serve(const FrameServerLimits& limits,
                    const std::function<void(const ClientSide&)>& client, bool client_stops = false,
                    std::optional<std::uint32_t> watch_pid = std::nullopt,
                    const StopSignals* signals = nullptr) {
    Served served;
    TempDir dir;
    const std::filesystem::path stop = dir.path() / "stop";
    Result<FrameServer, Error> server = FrameServer::bind_loopback(limits);
    if (server.is_err()) {
        ADD_FAILURE() << "bind: " << server.error().message;
        return served;
    }
    StopWaiter waiter(StopWhen{stop, watch_pid, nullptr, signals});
    const std::optional<SocketAddress> address = parse_socket_address(server.value().address());
    if (!address) {
        ADD_FAILURE() << "address: " << server.value().address();
        return served;
    }
    Received received;
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;
    std::thread client_thread([&] {
        try {
            client(ClientSide{*address, server.value().proof_key_hex(), received});
        } catch (const std::exception& e) {
            ADD_FAILURE() << "client: " << e.what();
        }
        if (client_stops) {
            std::unique_lock<std::mutex> lock(mutex);
            ended_changed.wait_for(lock, kServerWait, [&] { return ended; });
            if (ended) return;
        }
        write_file(stop, "");
    });
    served.reason = serve_until(server.value(), waiter, [&](std::vector<ReceivedFrame>& frames) {
        received.add(frames);
        return std::vector<bool>(frames.size(), true);
    });
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        ended_changed.notify_all();
    }
    client_thread.join();
    served.frames = received.frames();
    served.batches = received.batches();
    return served;
}

}  // namespace zib::test
