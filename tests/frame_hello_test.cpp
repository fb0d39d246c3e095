// The hello and the acknowledgement around a frame: a sender learns that
// the listener holds the advertised key before it writes its message, and
// that the message was stored before it says "sent". A sender that sends no
// hello gets nothing back, as before.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/frame_server.h"
#include "home/frame.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// A server serving on a thread of its own until the test ends; its handler
// records every frame and answers `store` for each.
class HelloServer {
  public:
    explicit HelloServer(bool store, bool acknowledging = true) : store_(store) {
        auto server = FrameServer::bind_loopback();
        if (server.is_err()) throw std::runtime_error(server.error().message);
        server_.emplace(std::move(server).value());
        address_ = *parse_socket_address(server_->address());
        key_ = server_->proof_key_hex();
        stop_ = Wakeup::create();
        FrameServerStops stops;
        stops.stop = &*stop_;
        thread_ = std::thread([this, stops, acknowledging] {
            if (acknowledging) {
                (void)server_->serve(stops, [this](std::vector<ReceivedFrame>& frames) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    for (const ReceivedFrame& f : frames) frames_.push_back(f);
                    came_.notify_all();
                    return std::vector<bool>(frames.size(), store_);
                });
            } else {
                (void)server_->run(stops, [this](std::vector<std::string>&& payloads) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    for (std::string& p : payloads) frames_.push_back({std::move(p), "", {}});
                    came_.notify_all();
                });
            }
        });
    }
    ~HelloServer() {
        stop_->raise();
        thread_.join();
    }
    HelloServer(const HelloServer&) = delete;
    HelloServer& operator=(const HelloServer&) = delete;

    TcpStream connect() const {
        auto stream = TcpStream::connect(address_, 2s);
        if (stream.is_err()) throw std::runtime_error(stream.error().message);
        return std::move(stream).value();
    }
    const std::string& key() const { return key_; }
    std::vector<ReceivedFrame> frames() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // The frames once `count` have come (bounded): a frame without a hello
    // is handed over after its connection was closed.
    std::vector<ReceivedFrame> frames_when(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        came_.wait_for(lock, 10s, [&] { return frames_.size() >= count; });
        return frames_;
    }

  private:
    bool store_;
    std::optional<FrameServer> server_;
    SocketAddress address_;
    std::string key_;
    std::optional<Wakeup> stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable came_;
    std::vector<ReceivedFrame> frames_;
    std::thread thread_;
};

TEST(FrameHello, TheSenderLearnsWhatBecameOfItsMessage) {
    const std::string message_key = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        bool store;
        bool acknowledging;
        bool right_key;
        HelloDelivery expected;
        bool text_reaches_server;
    };
    const Case cases[] = {
        {"stored and acknowledged", true, true, true, HelloDelivery::Stored, true},
        {"not stored", false, true, true, HelloDelivery::NotStored, true},
        {"a server that acknowledges nothing", true, false, true, HelloDelivery::NotStored, true},
        {"a listener without the key", true, true, false, HelloDelivery::NotProven, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelloServer server(c.store, c.acknowledging);
        TcpStream stream = server.connect();
        const std::string key = c.right_key ? server.key() : std::string(server.key().size(), '0');
        EXPECT_EQ(deliver_with_hello(stream, key, message_key, "beta", "hello there"), c.expected);
        stream.close();
        // Nothing more comes: by now the server handled whatever it was
        // given (the acknowledgement, if any, came after the handler).
        const std::vector<ReceivedFrame> frames = server.frames();
        if (c.text_reaches_server) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload, "__REPLY_TO__:beta\nhello there\n");
            if (c.acknowledging) {
                EXPECT_EQ(frames[0].nonce, message_key);
            }
        } else {
            for (const ReceivedFrame& f : frames) {
                EXPECT_EQ(f.payload.find("hello there"), std::string::npos) << f.payload;
            }
        }
    }
}

TEST(FrameHello, AFrameWithoutAHelloGetsNothingBack) {
    const HelloServer server(true);
    TcpStream stream = server.connect();
    ASSERT_TRUE(send_framed_message(stream, "beta", "plain").is_ok());
    // The server closes the connection without writing a byte.
    auto answer = stream.read_exact(1, 5s);
    EXPECT_TRUE(answer.is_err());
    const std::vector<ReceivedFrame> frames = server.frames_when(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "__REPLY_TO__:beta\nplain\n");
    EXPECT_TRUE(frames[0].nonce.empty());
}

TEST(FrameHello, EachServerHasItsOwnKey) {
    const HelloServer a(true);
    const HelloServer b(true);
    EXPECT_EQ(a.key().size(), 2 * FRAME_PROOF_KEY_BYTES);
    EXPECT_NE(a.key(), b.key());
    // b's key does not open a.
    TcpStream stream = a.connect();
    EXPECT_EQ(deliver_with_hello(stream, b.key(), "00112233445566778899aabbccddeeff", "x", "y"),
              HelloDelivery::NotProven);
}

}  // namespace
}  // namespace zib
