// The loopback frame server: frames from several senders arrive byte-exact;
// over-long, truncated and late frames are dropped; silent and greedy
// connections cannot keep a sender out; each stop ends run() with its
// reason.

#include "base/frame_server.h"

#include "base/frame_server_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/frame_server_harness.h"
#include "support/test_support.h"

#ifdef _WIN32
#include "support/win_support.h"
#else
#include <signal.h>

#include "support/posix_fixtures.h"
#endif

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::ClientSide;
using test::frame_bytes;
using test::frame_prefix;
using test::send_bytes;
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
            senders.emplace_back([&] { send_bytes(side.address, frame_bytes(payload)); });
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
        std::function<void(const SocketAddress&, test::Received&)> send;
    };
    const std::vector<Case> cases = {
        {"byte by byte", payload.substr(0, 64),
         [&](const SocketAddress& address, test::Received&) {
             TcpStream stream = test::connect_to(address);
             for (char c : frame_bytes(payload.substr(0, 64))) {
                 test::write_to(stream, std::string(1, c));
             }
         }},
        {"kept open after the frame", payload,
         [&](const SocketAddress& address, test::Received& received) {
             TcpStream stream = test::connect_to(address);
             test::write_to(stream, frame_bytes(payload));
             // Not closed until the frame has arrived.
             EXPECT_TRUE(received.wait_for(1));
         }},
        {"bytes past the frame", payload,
         [&](const SocketAddress& address, test::Received& received) {
             TcpStream stream = test::connect_to(address);
             test::write_to(stream, frame_bytes(payload) + frame_bytes("next"));
             EXPECT_TRUE(received.wait_for(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = serve({}, [&](const ClientSide& side) {
            c.send(side.address, side.received);
            EXPECT_TRUE(side.received.wait_for(1));
        });
        EXPECT_EQ(served.reason, StopReason::StopFile);
        EXPECT_EQ(served.frames, std::vector<std::string>{c.expected});
    }
}

// Frames that must never be handed over. Each is sent (and its connection
// closed) before a good frame is; once that has arrived the bad ones have
// been read to their end, so they would have come with or before it.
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
            TcpStream stream = test::connect_to(side.address);
            // A write may fail once the server has closed the connection.
            (void)stream.write_all(bytes);
        }
        send_bytes(side.address, frame_bytes(at_limit));
        EXPECT_TRUE(side.received.wait_for(1));
    });
    EXPECT_EQ(served.reason, StopReason::StopFile);
    EXPECT_EQ(served.frames, std::vector<std::string>{at_limit});
}

// Connections that never finish their frame are held open while a sender
// comes: the server must still take its frame, whether the silent ones are
// ended by their deadline or make room at the connection cap.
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
                silent.push_back(test::connect_to(side.address));
                // Some say nothing, some start a frame and stall.
                if (i % 2 == 1) test::write_to(silent.back(), frame_prefix(100) + "st");
            }
            send_bytes(side.address, frame_bytes("through"));
            EXPECT_TRUE(side.received.wait_for(1));
        });
        EXPECT_EQ(served.reason, StopReason::StopFile);
        EXPECT_EQ(served.frames, std::vector<std::string>{"through"});
    }
}

// A partial frame that stalls, then a whole frame: together they pass the
// cap of buffered bytes, so the stalled one (holding more by then) is
// dropped and the whole one completes. The table decides this alone; over
// real sockets the order in which the two arrive is the system's, so the
// bytes are handed to the table in a fixed order here.
TEST(FrameServer, BufferedBytesOverTheCapDropTheLargestPartialFrame) {
    struct NoSocket {};
    FrameServerLimits limits;
    limits.max_buffered_bytes = 1024 * 1024;
    const std::uint32_t length = 1000000;
    frame_detail::ConnectionTable<NoSocket> table(limits, {});
    const auto now = frame_detail::Clock::now();
    const auto feed = [&](std::size_t index, const std::string& bytes) {
        bool open = true;
        for (std::size_t at = 0; open && at < bytes.size();) {
            const std::size_t n =
                std::min(table.connections()[index].frame.wanted(), bytes.size() - at);
            open = table.take(index, std::string_view(bytes).substr(at, n), now);
            at += n;
        }
        return open;
    };
    const std::size_t stalled = table.add(NoSocket{}, now);
    EXPECT_TRUE(feed(stalled, frame_prefix(length) + patterned(length).substr(0, 900000)));
    const std::size_t whole = table.add(NoSocket{}, now);
    EXPECT_FALSE(feed(whole, frame_bytes(std::string(length, 'w'))));
    EXPECT_TRUE(table.connections()[stalled].closed);
    const auto batch = table.take_batch();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].frame.payload, std::string(length, 'w'));
}

// Over real sockets: a connection holding more than the cap of buffered
// bytes is dropped, its frame never made, and the server goes on serving.
TEST(FrameServer, AConnectionOverTheCapIsDroppedAndTheServerGoesOn) {
    FrameServerLimits limits;
    limits.max_buffered_bytes = 256 * 1024;
    const std::uint32_t length = 1000000;
    const std::string payload = patterned(length);
    const Served served = serve(limits, [&](const ClientSide& side) {
        TcpStream greedy = test::connect_to(side.address);
        // A write may fail: the server has closed the connection.
        (void)greedy.write_all(frame_prefix(length) + payload);
        send_bytes(side.address, frame_bytes("after"));
        EXPECT_TRUE(side.received.wait_for(1));
    });
    EXPECT_EQ(served.reason, StopReason::StopFile);
    EXPECT_EQ(served.frames, std::vector<std::string>{"after"});
}

TEST(FrameServer, StopsAtOnceWhenTheStopAlreadyHolds) {
    test::TempDir dir;
    const std::filesystem::path stop = dir.path() / "stop";
    test::write_file(stop, "");
#ifdef _WIN32
    const std::uint32_t gone = 0xFFFFFFF0u;
#else
    const std::uint32_t gone = test::reaped_pid();
#endif
    struct Case {
        const char* name;
        FrameServerStops stops;
        StopReason expected;
    };
    const std::vector<Case> cases = {
        {"stop file there", {stop, std::nullopt}, StopReason::StopFile},
        {"watched process gone", {std::nullopt, gone}, StopReason::WatchedProcessEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<FrameServer, Error> server = FrameServer::bind_loopback();
        ASSERT_TRUE(server.is_ok()) << server.error().message;
        bool called = false;
        EXPECT_EQ(server.value().run(c.stops, [&](std::vector<std::string>&&) { called = true; }),
                  c.expected);
        EXPECT_FALSE(called);
    }
}

// Another thread ends run() by raising its wakeup, whether it was raised
// before run() began or while it waits.
TEST(FrameServer, StopsWhenAnotherThreadAsks) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "raised before run" : "raised while running");
        std::optional<Wakeup> stop = Wakeup::create();
        ASSERT_TRUE(stop);
        Result<FrameServer, Error> server = FrameServer::bind_loopback();
        ASSERT_TRUE(server.is_ok()) << server.error().message;
        if (before) stop->raise();
        std::thread raiser([&] {
            if (!before) stop->raise();
        });
        FrameServerStops stops;
        stops.stop = &*stop;
        EXPECT_EQ(server.value().run(stops, [](auto&&) {}), StopReason::Requested);
        raiser.join();
    }
}

// The stop file's directory does not exist yet when run() starts: the file
// is found once it is made all the same.
TEST(FrameServer, StopFileInADirectoryMadeLater) {
    test::TempDir dir;
    const std::filesystem::path later = dir.path() / "later";
    const std::filesystem::path stop = later / "stop";
    Result<FrameServer, Error> server = FrameServer::bind_loopback();
    ASSERT_TRUE(server.is_ok()) << server.error().message;
    std::thread maker([&] {
        std::filesystem::create_directory(later);
        test::write_file(stop, "");
    });
    const StopReason reason = server.value().run({stop, std::nullopt}, [](auto&&) {});
    maker.join();
    EXPECT_EQ(reason, StopReason::StopFile);
}

TEST(FrameServer, StopsWhenTheWatchedProcessEnds) {
#ifdef _WIN32
    test::WinChild child = test::WinChild::start(test::test_child_exe(), {"sleep", "600000"});
#else
    test::SleepingChild child;
#endif
    const Served served = serve(
        {},
        [&](const ClientSide& side) {
            send_bytes(side.address, frame_bytes("before the end"));
            EXPECT_TRUE(side.received.wait_for(1));
#ifdef _WIN32
            child.release();
#else
            ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
            EXPECT_TRUE(child.wait_killed(30000));
#endif
        },
        /*client_stops=*/true, child.pid());
    EXPECT_EQ(served.reason, StopReason::WatchedProcessEnded);
    EXPECT_EQ(served.frames, std::vector<std::string>{"before the end"});
}

}  // namespace
}  // namespace zib
