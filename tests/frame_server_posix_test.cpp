// The frame server on POSIX systems: SIGINT, SIGTERM and SIGHUP end run()
// and get their former handling back with the server; connections the
// server refuses are closed (seen from the peer), and nothing is ever
// written back.

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/frame_server.h"
#include "base/net_internal.h"
#include "base/unique_handle.h"
#include "support/frame_server_harness.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::ClientSide;
using test::frame_bytes;
using test::frame_prefix;
using test::serve;
using test::Served;

bool blocked_here(int signal) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// A signal sent to the serving thread (process-directed signals may be taken
// by any thread of the test program that does not block them).
TEST(FrameServerPosix, HeldSignalsEndRunAndAreReleasedWithTheServer) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        ASSERT_FALSE(blocked_here(signal));
        const pthread_t serving = ::pthread_self();
        const Served served = serve(
            {},
            [&](const ClientSide& side) {
                test::send_bytes(side.address, frame_bytes("before the signal"));
                EXPECT_TRUE(side.received.wait_for(1));
                ::pthread_kill(serving, signal);
            },
            /*client_stops=*/true);
        EXPECT_EQ(served.reason, StopReason::Signal);
        EXPECT_EQ(served.frames, std::vector<std::string>{"before the signal"});
        EXPECT_FALSE(blocked_here(signal));
    }
}

TEST(FrameServerPosix, MaskBlockedBeforeStaysBlocked) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    {
        Result<FrameServer, Error> server = FrameServer::bind_loopback();
        ASSERT_TRUE(server.is_ok()) << server.error().message;
        EXPECT_TRUE(blocked_here(SIGHUP));
    }
    EXPECT_TRUE(blocked_here(SIGTERM));
    EXPECT_FALSE(blocked_here(SIGHUP));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A plain socket connected to the server, so that the test can see the
// server close it.
UniqueFd connect_plain(const SocketAddress& address) {
    sockaddr_storage storage;
    const std::optional<std::size_t> length = net_detail::to_sockaddr(address, storage);
    if (!length) return UniqueFd();
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage),
                  static_cast<socklen_t>(*length)) != 0) {
        ADD_FAILURE() << "connect: " << errno;
        return UniqueFd();
    }
    return fd;
}

void send_plain(int fd, const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Waits (bounded) for the server to close the connection: true at end of
// file or a reset. Any byte read is a failure: the server never writes.
bool closed_by_server(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const int waited_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(test::kServerWait).count());
    if (::poll(&entry, 1, waited_ms) != 1) return false;
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    EXPECT_LE(got, 0) << "the server wrote to its peer";
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Each connection the server must close by itself, with what the peer sends
// before it waits.
TEST(FrameServerPosix, RefusedAndFinishedConnectionsAreClosed) {
    struct Case {
        const char* name;
        FrameServerLimits limits;
        std::string bytes;
    };
    FrameServerLimits patient;
    patient.read_deadline = 10min;
    FrameServerLimits hurried;
    hurried.read_deadline = 100ms;
    const std::vector<Case> cases = {
        {"largest length, closed before its payload", patient, frame_prefix(0xFFFFFFFFu)},
        {"frame complete, peer kept it open", patient, frame_bytes("done")},
        {"silent past the deadline", hurried, ""},
        {"partial frame past the deadline", hurried, frame_prefix(100) + "partial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.limits, [&](const ClientSide& side) {
            const UniqueFd fd = connect_plain(side.address);
            if (!c.bytes.empty()) send_plain(fd.get(), c.bytes);
            EXPECT_TRUE(closed_by_server(fd.get()));
        });
    }
}

// At the connection cap, the one silent the longest goes first.
TEST(FrameServerPosix, ConnectionCapClosesTheLongestSilent) {
    FrameServerLimits limits;
    limits.max_connections = 2;
    limits.read_deadline = 10min;
    serve(limits, [&](const ClientSide& side) {
        const UniqueFd first = connect_plain(side.address);
        const UniqueFd second = connect_plain(side.address);
        // The second speaks, so the first is the one silent the longest
        // whatever turn each was accepted in.
        send_plain(second.get(), frame_prefix(10));
        const UniqueFd third = connect_plain(side.address);
        EXPECT_TRUE(closed_by_server(first.get()));
        send_plain(second.get(), "0123456789");
        EXPECT_TRUE(side.received.wait_for(1));
    });
}

// Two partial frames over the cap of buffered bytes: the larger is closed.
TEST(FrameServerPosix, BufferedBytesCapClosesTheLargestBuffer) {
    FrameServerLimits limits;
    limits.max_buffered_bytes = 64 * 1024;
    limits.read_deadline = 10min;
    const Served served = serve(limits, [&](const ClientSide& side) {
        const UniqueFd large = connect_plain(side.address);
        send_plain(large.get(), frame_prefix(60000) + std::string(50000, 'l'));
        const UniqueFd small = connect_plain(side.address);
        send_plain(small.get(), frame_prefix(20000) + std::string(19999, 's'));
        EXPECT_TRUE(closed_by_server(large.get()));
        send_plain(small.get(), "s");
        EXPECT_TRUE(side.received.wait_for(1));
    });
    EXPECT_EQ(served.frames, std::vector<std::string>{std::string(20000, 's')});
}

}  // namespace
}  // namespace zib
