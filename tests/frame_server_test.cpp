// The loopback frame server: frames from several senders arrive byte-exact;
// over-long, truncated and late frames are dropped; silent and greedy
// connections cannot keep a sender out, and what the server holds stays
// within its cap as allocated; it serves until it is told to stop, and
// acknowledges only what it is told is stored.

#include "base/frame_server.h"

#include "base/frame_server_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/frame_server_harness.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::ClientSide;
using test::frame_bytes;
using test::frame_prefix;
using test::serve;
using test::Served;

// A payload of `size` bytes in which every byte value occurs.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

std::vector<std::string> sorted(std::vector<std::string> frames) {
    std::sort(frames.begin(), frames.end());
    return frames;
}

TEST(FrameServer, BindsLoopbackWithASystemPort) {
    Result<FrameServer, Error> server = FrameServer::bind_loopback();
    ASSERT_TRUE(server.is_ok()) << server.error().message;
    const std::optional<SocketAddress> address = parse_socket_address(server.value().address());
    ASSERT_TRUE(address.has_value()) << server.value().address();
    EXPECT_EQ(address->host, "127.0.0.1");
    EXPECT_NE(address->port, 0);
}

TEST(FrameServer, FramesFromSeveralSendersArriveByteExact) {
    const std::vector<std::string> payloads = {
        "",
        "hello",
        std::string("before\0after", 12),
        std::string(1, '\0'),
        patterned(5u * 1024u * 1024u + 3u),
    };
    const Served served = serve({}, [&](const ClientSide& side) {
        std::vector<std::thread> senders;
        for (const std::string& payload : payloads) {
            senders.emplace_back([&] { side.send_bytes(frame_bytes(payload)); });
        }
        for (std::thread& t : senders) t.join();
        EXPECT_TRUE(side.received.wait_for(payloads.size()));
    });
    EXPECT_EQ(served.reason, StopReason::StopFile);
    ASSERT_EQ(served.frames.size(), payloads.size());
    EXPECT_EQ(sorted(served.frames), sorted(payloads));
    EXPECT_GE(served.batches, 1u);
    EXPECT_LE(served.batches, payloads.size());
}

// How a sender may deliver one frame other than in one write followed by a
// close; each must arrive as the plain payload.
TEST(FrameServer, FrameIsCompleteAtItsLastByteHoweverItIsSent) {
    const std::string payload = std::string("split\0payload", 13) + patterned(200000);
    struct Case {
        const char* name;
        std::string expected;
        std::function<void(const ClientSide&)> send;
    };
    const std::vector<Case> cases = {
        {"byte by byte", payload.substr(0, 64),
         [&](const ClientSide& side) {
             TcpStream stream = side.proven();
             for (char c : frame_bytes(payload.substr(0, 64))) {
                 test::write_to(stream, std::string(1, c));
             }
         }},
        {"kept open after the frame", payload,
         [&](const ClientSide& side) {
             TcpStream stream = side.proven();
             test::write_to(stream, frame_bytes(payload));
             // Not closed until the frame has arrived.
             EXPECT_TRUE(side.received.wait_for(1));
         }},
        {"bytes past the frame", payload,
         [&](const ClientSide& side) {
             TcpStream stream = side.proven();
             test::write_to(stream, frame_bytes(payload) + frame_bytes("next"));
             EXPECT_TRUE(side.received.wait_for(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = serve({}, [&](const ClientSide& side) {
            c.send(side);
            EXPECT_TRUE(side.received.wait_for(1));
        });
        EXPECT_EQ(served.reason, StopReason::StopFile);
        EXPECT_EQ(served.frames, std::vector<std::string>{c.expected});
    }
}

// Frames that must never be handed over, each from a sender that proved
// itself. Each is sent (and its connection closed) before a good frame is; once that has arrived
// the bad ones have been read to their end, so they would have come with or before it.
TEST(FrameServer, DropsOverlongAndTruncatedFrames) {
    FrameServerLimits limits;
    limits.max_frame_bytes = 16;
    const std::string at_limit = "sixteen bytes ok";
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"one byte over the limit", frame_bytes(std::string(17, 'x'))},
        {"largest length", frame_prefix(0xFFFFFFFFu) + std::string(64, 'y')},
        {"payload cut short", frame_prefix(10) + "12345"},
        {"prefix cut short", std::string("\0\0", 2)},
        {"prefix only", frame_prefix(3)},
    };
    const Served served = serve(limits, [&](const ClientSide& side) {
        for (const auto& [name, bytes] : bad) {
            SCOPED_TRACE(name);
            TcpStream stream = side.proven();
            // A write may fail once the server has closed the connection.
            (void)stream.write_all(bytes);
        }
        side.send_bytes(frame_bytes(at_limit));
        EXPECT_TRUE(side.received.wait_for(1));
    });
    EXPECT_EQ(served.reason, StopReason::StopFile);
    EXPECT_EQ(served.frames, std::vector<std::string>{at_limit});
}

// Connections that never finish their frame are held open while a sender
// comes: the server must still take its frame, whether the silent ones are
// ended by their deadline or make room at the connection cap. Some say
// nothing, some stop after their hello, some prove themselves and stall in
// their frame.
TEST(FrameServer, SilentConnectionsDoNotKeepASenderOut) {
    struct Case {
        const char* name;
        FrameServerLimits limits;
        int silent;
    };
    FrameServerLimits short_deadline;
    short_deadline.read_deadline = 200ms;
    FrameServerLimits few_connections;
    few_connections.max_connections = 4;
    few_connections.read_deadline = 10min;
    const std::vector<Case> cases = {
        {"short read deadline", short_deadline, 1},
        {"connection cap", few_connections, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = serve(c.limits, [&](const ClientSide& side) {
            std::vector<TcpStream> silent;
            for (int i = 0; i < c.silent; ++i) {
                switch (i % 3) {
                    case 0:
                        silent.push_back(test::connect_to(side.address));
                        break;
                    case 1:
                        silent.push_back(test::connect_to(side.address));
                        test::write_to(silent.back(), std::string(FRAME_HELLO_MAGIC.begin(),
                                                                  FRAME_HELLO_MAGIC.end()) +
                                                          std::string(FRAME_NONCE_BYTES, 'n'));
                        break;
                    default:
                        silent.push_back(side.proven());
                        test::write_to(silent.back(), frame_prefix(100) + "st");
                        break;
                }
            }
            side.send_bytes(frame_bytes("through"));
            EXPECT_TRUE(side.received.wait_for(1));
        });
        EXPECT_EQ(served.reason, StopReason::StopFile);
        EXPECT_EQ(served.frames, std::vector<std::string>{"through"});
    }
}

// The connection table on its own, fed in a fixed order (over real
// sockets the order in which bytes arrive is the system's): a connection
// proves itself with the table's own challenge.
class TableFeed {
  public:
    struct NoSocket {};
    using Table = frame_detail::ConnectionTable<NoSocket>;

    explicit TableFeed(const FrameServerLimits& limits) : table_(limits, key_) {}

    Table& table() { return table_; }

    // A connection past the challenge and response; its index.
    std::size_t proven(frame_detail::Clock::time_point at) {
        const std::size_t index = table_.add(NoSocket{}, at);
        EXPECT_TRUE(feed(index,
                         std::string(FRAME_HELLO_MAGIC.begin(), FRAME_HELLO_MAGIC.end()) +
                             std::string(FRAME_NONCE_BYTES, 'n'),
                         at));
        const std::string reply = table_.connections()[index].reply;
        EXPECT_EQ(reply.size(), FRAME_PROOF_BYTES + FRAME_NONCE_BYTES);
        const std::string challenge = reply.substr(FRAME_PROOF_BYTES);
        const Sha256Digest answer = frame_sender_proof(
            key_, std::span<const unsigned char>(
                      reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size()));
        EXPECT_TRUE(feed(
            index,
            std::string(answer.begin(), answer.end()) + std::string(FRAME_MESSAGE_KEY_BYTES, 'k'),
            at));
        EXPECT_TRUE(table_.connections()[index].proven);
        return index;
    }

    // Feeds bytes as reads would take them, at most what the frame wants at
    // a time; false once the connection is closed. After each read, the
    // bytes held as allocated are checked against the cap.
    bool feed(std::size_t index, const std::string& bytes, frame_detail::Clock::time_point at) {
        bool open = true;
        for (std::size_t done = 0; open && done < bytes.size();) {
            const std::size_t n =
                std::min(table_.connections()[index].frame.wanted(), bytes.size() - done);
            open = table_.take(index, std::string_view(bytes).substr(done, n), at);
            done += n;
            EXPECT_LE(held(), limit_) << "after " << done << " bytes";
        }
        return open;
    }

    // What the open connections' frames and the complete frames hold, by
    // the capacity of their payloads.
    std::size_t held() {
        std::size_t total = 0;
        for (const auto& c : table_.connections()) {
            if (!c.closed) total += c.frame.allocated();
        }
        for (const auto& done : table_.batch()) total += done.frame.payload.capacity();
        return total;
    }

    std::vector<std::string> take_batch() {
        std::vector<std::string> payloads;
        for (auto& done : table_.take_batch()) payloads.push_back(std::move(done.frame.payload));
        return payloads;
    }

    // The most held() may be after any read.
    void set_limit(std::size_t limit) { limit_ = limit; }

  private:
    std::array<unsigned char, FRAME_PROOF_KEY_BYTES> key_{1, 2, 3, 4, 5, 6, 7, 8};
    Table table_;
    std::size_t limit_ = SIZE_MAX;
};

// A partial frame that stalls, then a whole frame: together they pass the
// cap of buffered bytes, so the stalled one (holding as much, and silent
// longer) is dropped and the whole one completes.
TEST(FrameServer, BufferedBytesOverTheCapDropTheLargestPartialFrame) {
    FrameServerLimits limits;
    limits.max_buffered_bytes = 1024 * 1024;
    const std::uint32_t length = 1000000;
    TableFeed feed(limits);
    const auto now = frame_detail::Clock::now();
    const std::size_t stalled = feed.proven(now);
    EXPECT_TRUE(
        feed.feed(stalled, frame_prefix(length) + patterned(length).substr(0, 900000), now));
    const std::size_t whole = feed.proven(now + 1ms);
    EXPECT_FALSE(feed.feed(whole, frame_bytes(std::string(length, 'w')), now + 1ms));
    EXPECT_TRUE(feed.table().connections()[stalled].closed);
    EXPECT_EQ(feed.take_batch(), std::vector<std::string>{std::string(length, 'w')});
}

// Frames whose first bytes have come hold their whole announced length
// from then on: the table counts what is allocated, so it never holds more
// than its cap however little of each frame has arrived. Four frames of
// 300,000 bytes begin one after the other under a cap of 1 MiB: the fourth
// makes the one silent the longest go, and the other three complete.
TEST(FrameServer, BufferedBytesStayWithinTheCapAsAllocated) {
    FrameServerLimits limits;
    limits.max_buffered_bytes = 1024 * 1024;
    const std::uint32_t length = 300000;
    TableFeed feed(limits);
    feed.set_limit(limits.max_buffered_bytes);
    const auto start = frame_detail::Clock::now();
    std::vector<std::size_t> conns;
    std::vector<std::string> payloads;
    for (int i = 0; i < 4; ++i) {
        const auto at = start + std::chrono::milliseconds(i);
        conns.push_back(feed.proven(at));
        payloads.push_back(std::string(length, static_cast<char>('a' + i)));
        feed.feed(conns.back(), frame_prefix(length) + payloads.back().substr(0, 1), at);
    }
    EXPECT_TRUE(feed.table().connections()[conns[0]].closed);
    for (int i = 1; i < 4; ++i) {
        const auto at = start + std::chrono::milliseconds(10 + i);
        EXPECT_FALSE(feed.feed(conns[i], payloads[i].substr(1), at));
    }
    EXPECT_EQ(feed.take_batch(), (std::vector<std::string>{payloads[1], payloads[2], payloads[3]}));
}

// Over real sockets: a connection holding more than the cap of buffered
// bytes is dropped, its frame never made, and the server goes on serving.
TEST(FrameServer, AConnectionOverTheCapIsDroppedAndTheServerGoesOn) {
    FrameServerLimits limits;
    limits.max_buffered_bytes = 256 * 1024;
    const std::uint32_t length = 1000000;
    const std::string payload = patterned(length);
    const Served served = serve(limits, [&](const ClientSide& side) {
        TcpStream greedy = side.proven();
        // A write may fail: the server has closed the connection.
        (void)greedy.write_all(frame_prefix(length) + payload);
        side.send_bytes(frame_bytes("after"));
        EXPECT_TRUE(side.received.wait_for(1));
    });
    EXPECT_EQ(served.reason, StopReason::StopFile);
    EXPECT_EQ(served.frames, std::vector<std::string>{"after"});
}

// Calls next_batch() until it hands over frames, for at most kServerWait;
// the frames, or none.
std::vector<ReceivedFrame> next_frames(FrameServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + test::kServerWait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto batch = server.next_batch({}, 100ms);
        if (batch.is_err()) {
            ADD_FAILURE() << batch.error().message;
            return {};
        }
        if (!batch.value().empty()) return std::move(batch).value();
    }
    ADD_FAILURE() << "no frame came";
    return {};
}

// The server serves until it is told to stop, and no longer: a ready handle
// ends a call with no frames and is left as it is, the time given ends one
// too, and a connection half-way through its frame is still there at the
// next call, whose batch gets its frame.
TEST(FrameServer, ACallEndsWhenToldAndConnectionsOutliveIt) {
    Result<FrameServer, Error> server = FrameServer::bind_loopback();
    ASSERT_TRUE(server.is_ok()) << server.error().message;
    const std::optional<SocketAddress> address = parse_socket_address(server.value().address());
    ASSERT_TRUE(address);
    std::optional<Wakeup> wake = Wakeup::create();
    ASSERT_TRUE(wake);

    auto timed_out = server.value().next_batch({}, 10ms);
    ASSERT_TRUE(timed_out.is_ok()) << timed_out.error().message;
    EXPECT_TRUE(timed_out.value().empty());

    // The client's hello needs a server that serves: it runs on a thread.
    const std::string frame = frame_bytes("split across calls");
    std::promise<void> partial_sent;
    std::promise<void> rest_may_go;
    std::optional<std::string> written_back;
    std::thread client([&] {
        TcpStream stream = test::connect_proven(*address, server.value().proof_key_hex());
        test::write_to(stream, frame.substr(0, 10));
        partial_sent.set_value();
        rest_may_go.get_future().wait();
        test::write_to(stream, frame.substr(10));
        written_back = test::read_until_closed(stream);
    });
    const std::future<void> sent = partial_sent.get_future();
    while (sent.wait_for(0s) != std::future_status::ready) {
        auto batch = server.value().next_batch({}, 10ms);
        ASSERT_TRUE(batch.is_ok()) << batch.error().message;
        EXPECT_TRUE(batch.value().empty());
    }
    wake->raise();
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        auto woken = server.value().next_batch({wake->native()});
        ASSERT_TRUE(woken.is_ok()) << woken.error().message;
        EXPECT_TRUE(woken.value().empty());
    }
    EXPECT_TRUE(wake->raised());

    rest_may_go.set_value();
    const std::vector<ReceivedFrame> frames = next_frames(server.value());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "split across calls");
    server.value().acknowledge({true});
    client.join();
    EXPECT_EQ(written_back,
              std::optional<std::string>(std::string(1, static_cast<char>(FRAME_ACK_BYTE))));

    server.value().close();
    EXPECT_TRUE(server.value().next_batch({}, 10ms).is_err());
}

// A frame is acknowledged only as the caller says, once it says so: one
// flagged not stored, one without a flag, and one of a batch the caller
// went on from without a word are closed without the byte.
TEST(FrameServer, OnlyFramesSaidStoredAreAcknowledged) {
    const std::string ack(1, static_cast<char>(FRAME_ACK_BYTE));
    struct Case {
        const char* name;
        std::optional<std::vector<bool>> stored;  // nothing: not acknowledged at all
        std::string written_back;
    };
    const std::vector<Case> cases = {
        {"stored", std::vector<bool>{true}, ack},
        {"not stored", std::vector<bool>{false}, ""},
        {"no flag for it", std::vector<bool>{}, ""},
        {"never acknowledged", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<FrameServer, Error> server = FrameServer::bind_loopback();
        ASSERT_TRUE(server.is_ok()) << server.error().message;
        const std::optional<SocketAddress> address = parse_socket_address(server.value().address());
        ASSERT_TRUE(address);
        std::optional<std::string> written_back;
        std::thread client([&] {
            TcpStream stream = test::connect_proven(*address, server.value().proof_key_hex());
            test::write_to(stream, frame_bytes("a frame"));
            written_back = test::read_until_closed(stream);
        });
        EXPECT_EQ(next_frames(server.value()).size(), 1u);
        if (c.stored) {
            server.value().acknowledge(*c.stored);
        } else {
            EXPECT_TRUE(server.value().next_batch({}, 10ms).is_ok());
        }
        client.join();
        EXPECT_EQ(written_back, std::optional<std::string>(c.written_back));
    }
}

}  // namespace
}  // namespace zib
