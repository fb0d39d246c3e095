// The frame server on POSIX systems: connections the server refuses are
// closed (seen from the peer), and nothing is written back but the proof,
// the challenge and, for a stored frame, its acknowledgement.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/frame_server.h"
#include "support/frame_server_harness.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::ClientSide;
using test::frame_bytes;
using test::frame_prefix;
using test::serve;
using test::Served;

// Each connection the server must close by itself, with what the peer sends
// before it waits, and what the server writes back before it closes.
TEST(FrameServerPosix, RefusedAndFinishedConnectionsAreClosed) {
    struct Case {
        const char* name;
        FrameServerLimits limits;
        bool proven;  // the peer proves itself first
        std::string bytes;
        std::string written_back;
    };
    FrameServerLimits patient;
    patient.read_deadline = 10min;
    FrameServerLimits hurried;
    hurried.read_deadline = 100ms;
    const std::string ack(1, static_cast<char>(FRAME_ACK_BYTE));
    const std::vector<Case> cases = {
        {"largest length, closed before its payload", patient, true, frame_prefix(0xFFFFFFFFu), ""},
        {"frame complete, peer kept it open", patient, true, frame_bytes("done"), ack},
        {"silent past the deadline", hurried, false, "", ""},
        {"proven, silent past the deadline", hurried, true, "", ""},
        {"partial frame past the deadline", hurried, true, frame_prefix(100) + "partial", ""},
        {"a frame without the challenge", patient, false, frame_bytes("done"), ""},
        {"an older hello", patient, false, std::string("ZIB\x01", 4) + std::string(16, 'n'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.limits, [&](const ClientSide& side) {
            TcpStream stream = c.proven ? side.proven() : test::connect_to(side.address);
            if (!c.bytes.empty()) test::write_to(stream, c.bytes);
            EXPECT_EQ(test::read_until_closed(stream), std::optional<std::string>(c.written_back));
        });
    }
}

// At the connection cap, the one silent the longest goes first, whether it
// proved itself or not.
TEST(FrameServerPosix, ConnectionCapClosesTheLongestSilent) {
    FrameServerLimits limits;
    limits.max_connections = 2;
    limits.read_deadline = 10min;
    const std::string hello = std::string(FRAME_HELLO_MAGIC.begin(), FRAME_HELLO_MAGIC.end()) +
                              std::string(FRAME_NONCE_BYTES, 'n');
    for (const bool first_proven : {false, true}) {
        SCOPED_TRACE(first_proven ? "the first proved itself, the second said hello"
                                  : "the first said nothing, the second proved itself");
        const Served served = serve(limits, [&](const ClientSide& side) {
            TcpStream first = first_proven ? side.proven() : test::connect_to(side.address);
            // The second speaks later, so the first is the one silent the
            // longest whatever turn each was accepted in (a moment later, so
            // that the server does not hear both in one turn: of two heard
            // as long ago, the one that has not proved itself would go).
            std::this_thread::sleep_for(20ms);
            TcpStream second = first_proven ? test::connect_to(side.address) : side.proven();
            if (first_proven) {
                test::write_to(second, hello);
                ASSERT_TRUE(second.read_exact(FRAME_PROOF_BYTES + FRAME_NONCE_BYTES, 10s).is_ok());
            } else {
                test::write_to(second, frame_prefix(10));
            }
            TcpStream third = test::connect_to(side.address);
            EXPECT_EQ(test::read_until_closed(first), std::optional<std::string>(""));
            if (!first_proven) {
                test::write_to(second, "0123456789");
                EXPECT_TRUE(side.received.wait_for(1));
            }
        });
        EXPECT_EQ(served.frames, first_proven ? std::vector<std::string>{}
                                              : std::vector<std::string>{"0123456789"});
    }
}

// Two partial frames over the cap of buffered bytes: the larger is closed.
TEST(FrameServerPosix, BufferedBytesCapClosesTheLargestBuffer) {
    FrameServerLimits limits;
    limits.max_buffered_bytes = 64 * 1024;
    limits.read_deadline = 10min;
    const Served served = serve(limits, [&](const ClientSide& side) {
        TcpStream large = side.proven();
        test::write_to(large, frame_prefix(60000) + std::string(50000, 'l'));
        TcpStream small = side.proven();
        test::write_to(small, frame_prefix(20000) + std::string(19999, 's'));
        EXPECT_EQ(test::read_until_closed(large), std::optional<std::string>(""));
        test::write_to(small, "s");
        EXPECT_TRUE(side.received.wait_for(1));
    });
    EXPECT_EQ(served.frames, std::vector<std::string>{std::string(20000, 's')});
}

}  // namespace
}  // namespace zib
