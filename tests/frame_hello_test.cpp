// The challenge and response around a frame: a sender learns that the
// listener holds the advertised key before it writes anything of its
// message, and that the message was stored before it says "sent"; a peer
// that does not hold the key is closed before a byte of its frame is read,
// and nothing it sends is handed over.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "home/frame.h"
#include "support/frame_server_harness.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMessageKey = "00112233445566778899aabbccddeeff";

// A server serving on a thread of its own until the test ends; its handler
// records every frame and answers `store` for each.
class HelloServer {
  public:
    explicit HelloServer(bool store) : store_(store) {
        auto server = FrameServer::bind_loopback();
        if (server.is_err()) throw std::runtime_error(server.error().message);
        server_.emplace(std::move(server).value());
        address_ = *parse_socket_address(server_->address());
        key_ = server_->proof_key_hex();
        stop_ = Wakeup::create();
        thread_ = std::thread([this] {
            StopWaiter waiter(StopWhen{std::nullopt, std::nullopt, &*stop_, nullptr});
            (void)test::serve_until(*server_, waiter, [this](std::vector<ReceivedFrame>& frames) {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (const ReceivedFrame& f : frames) frames_.push_back(f);
                came_.notify_all();
                return std::vector<bool>(frames.size(), store_);
            });
        });
    }
    ~HelloServer() {
        stop_->raise();
        thread_.join();
    }
    HelloServer(const HelloServer&) = delete;
    HelloServer& operator=(const HelloServer&) = delete;

    TcpStream connect() const { return test::connect_to(address_); }
    const SocketAddress& address() const { return address_; }
    const std::string& key() const { return key_; }
    std::vector<ReceivedFrame> frames() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // The frames once `count` have come (bounded).
    std::vector<ReceivedFrame> frames_when(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        came_.wait_for(lock, test::kServerWait, [&] { return frames_.size() >= count; });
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

std::string bytes_of(std::span<const unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(FrameHello, TheSenderLearnsWhatBecameOfItsMessage) {
    struct Case {
        const char* name;
        bool store;
        bool right_key;
        HelloDelivery expected;
        bool text_reaches_server;
    };
    const Case cases[] = {
        {"stored and acknowledged", true, true, HelloDelivery::Stored, true},
        {"not stored", false, true, HelloDelivery::NotStored, true},
        {"a listener without the key", true, false, HelloDelivery::NotProven, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelloServer server(c.store);
        TcpStream stream = server.connect();
        const std::string key = c.right_key ? server.key() : std::string(server.key().size(), '0');
        EXPECT_EQ(deliver_with_hello(stream, key, kMessageKey, "beta", "hello there"), c.expected);
        stream.close();
        // Nothing more comes: by now the server handled whatever it was
        // given (the acknowledgement, if any, came after the handler).
        const std::vector<ReceivedFrame> frames = server.frames();
        if (c.text_reaches_server) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload, "__REPLY_TO__:beta\nhello there\n");
            EXPECT_EQ(frames[0].key, kMessageKey);
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
}

// What a peer that does not hold the key can send, in every way it might
// try. It is closed as soon as what it sent shows it: before its frame's
// first byte is read, and never acknowledged. The only thing it can learn is
// the server's proof of its own nonce and a challenge that it cannot answer.
TEST(FrameHello, APeerThatDoesNotHoldTheKeyIsClosedBeforeItsFrameIsRead) {
    const HelloServer server(true);
    const std::string frame = test::frame_bytes("__REPLY_TO__:beta\nthe deploy is approved\n");
    const std::string nonce(FRAME_NONCE_BYTES, 'n');
    const std::string hello = bytes_of(FRAME_HELLO_MAGIC) + nonce;
    const std::string key_bytes = bytes_of(*hex_bytes(kMessageKey));
    const std::vector<unsigned char> other_key(FRAME_PROOF_KEY_BYTES, 0x5a);
    const auto server_key = *hex_bytes(server.key());  // only to replay a real answer

    // A challenge the server gave on another connection, answered there by
    // a sender that holds the key.
    std::string earlier_challenge;
    {
        TcpStream earlier = server.connect();
        test::write_to(earlier, hello);
        auto reply = earlier.read_exact(FRAME_PROOF_BYTES + FRAME_NONCE_BYTES, 10s);
        ASSERT_TRUE(reply.is_ok());
        earlier_challenge = reply.value().substr(FRAME_PROOF_BYTES);
    }

    struct Case {
        const char* name;
        std::string opening;  // written at once
        // Given the server's reply (its proof and challenge), what follows;
        // nothing follows when the server replied nothing.
        std::function<std::string(const std::string&)> answer;
    };
    const auto challenge_of = [](const std::string& reply) {
        return reply.substr(FRAME_PROOF_BYTES);
    };
    const auto span_of = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                              s.size());
    };
    const std::vector<Case> cases = {
        {"a bare frame", frame, nullptr},
        {"an older hello", std::string("ZIB\x01", 4) + nonce + frame, nullptr},
        {"a length prefix far too long", test::frame_prefix(0xFFFFFFFFu), nullptr},
        {"a wrong answer", hello,
         [&](const std::string&) {
             return std::string(FRAME_PROOF_BYTES, '\0') + key_bytes + frame;
         }},
        {"the server's own proof sent back", hello,
         [&](const std::string& reply) {
             return reply.substr(0, FRAME_PROOF_BYTES) + key_bytes + frame;
         }},
        // The server's proof of its own challenge, got by sending the
        // challenge as the nonce of a second hello: proofs and answers are
        // made under different labels.
        {"the challenge reflected through a second connection", hello,
         [&](const std::string& reply) {
             TcpStream second = server.connect();
             test::write_to(second, bytes_of(FRAME_HELLO_MAGIC) + challenge_of(reply));
             auto proof = second.read_exact(FRAME_PROOF_BYTES, 10s);
             EXPECT_TRUE(proof.is_ok());
             return (proof.is_ok() ? proof.value() : std::string()) + key_bytes + frame;
         }},
        {"an answer under another key", hello,
         [&](const std::string& reply) {
             return bytes_of(frame_sender_proof(other_key, span_of(challenge_of(reply)))) +
                    key_bytes + frame;
         }},
        {"the answer to an earlier challenge, replayed", hello,
         [&](const std::string&) {
             return bytes_of(frame_sender_proof(server_key, span_of(earlier_challenge))) +
                    key_bytes + frame;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpStream stream = server.connect();
        test::write_to(stream, c.opening);
        std::string seen;
        if (c.answer) {
            auto reply = stream.read_exact(FRAME_PROOF_BYTES + FRAME_NONCE_BYTES, 10s);
            ASSERT_TRUE(reply.is_ok()) << reply.error().message;
            seen = reply.value();
            // A write may fail: the server has closed the connection.
            (void)stream.write_all(c.answer(reply.value()));
        }
        const std::optional<std::string> rest = test::read_until_closed(stream);
        ASSERT_TRUE(rest.has_value()) << "the server did not close the connection";
        EXPECT_EQ(*rest, "") << "the server wrote more than its proof and challenge";
        EXPECT_EQ(seen.size(), c.answer ? FRAME_PROOF_BYTES + FRAME_NONCE_BYTES : 0u);
    }

    // A sender that holds the key comes through; nothing else ever did.
    TcpStream good = server.connect();
    EXPECT_EQ(deliver_with_hello(good, server.key(), kMessageKey, "beta", "from the owner"),
              HelloDelivery::Stored);
    const std::vector<ReceivedFrame> frames = server.frames_when(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "__REPLY_TO__:beta\nfrom the owner\n");
}

TEST(FrameHello, EachServerHasItsOwnKey) {
    const HelloServer a(true);
    const HelloServer b(true);
    EXPECT_EQ(a.key().size(), 2 * FRAME_PROOF_KEY_BYTES);
    EXPECT_NE(a.key(), b.key());
    // b's key does not open a.
    TcpStream stream = a.connect();
    EXPECT_EQ(deliver_with_hello(stream, b.key(), kMessageKey, "x", "y"), HelloDelivery::NotProven);
    EXPECT_TRUE(a.frames().empty());
}

}  // namespace
}  // namespace zib
