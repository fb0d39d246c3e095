// The TCP stream against real loopback sockets: connecting, refusals and
// time-outs, writes to a peer that went away or never reads, and closing.

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "base/net.h"
#include "support/loopback_posix.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::LoopbackSocket;

std::string os_message(int code) {
    return std::generic_category().message(code);
}

std::set<int> open_fds() {
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::stoi(entry->d_name);
            if (fd != own) fds.insert(fd);
        }
        ::closedir(dir);
    }
    return fds;
}

// Keeps SIGPIPE at its default action (ending the process) while a test runs.
class DefaultSigpipe {
  public:
    DefaultSigpipe() { old_ = ::signal(SIGPIPE, SIG_DFL); }
    ~DefaultSigpipe() { ::signal(SIGPIPE, old_); }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

  private:
    sighandler_t old_;
};

TEST(TcpStreamPosix, ConnectsToALoopbackListenerAndDelivers) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 16);
    ASSERT_TRUE(listener.has_value());
    {
        Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 2000ms);
        ASSERT_TRUE(stream.is_ok()) << stream.error().message;
        EXPECT_TRUE(stream.value().is_open());
        ASSERT_TRUE(stream.value().write_all("hello").is_ok());
    }
    EXPECT_EQ(listener->accept_and_read_all(), "hello");
}

TEST(TcpStreamPosix, ConnectsOverIpv6Loopback) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(true, 16);
    if (!listener) GTEST_SKIP() << "no IPv6 loopback on this machine";
    std::optional<SocketAddress> address =
        parse_socket_address("[::1]:" + std::to_string(listener->address().port));
    ASSERT_TRUE(address.has_value());
    {
        Result<TcpStream, Error> stream = TcpStream::connect(*address, 2000ms);
        ASSERT_TRUE(stream.is_ok()) << stream.error().message;
        ASSERT_TRUE(stream.value().write_all("six").is_ok());
    }
    EXPECT_EQ(listener->accept_and_read_all(), "six");
}

TEST(TcpStreamPosix, TheSocketIsCloseOnExecAndClosesWithTheStream) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 16);
    ASSERT_TRUE(listener.has_value());
    const std::set<int> before = open_fds();
    Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 2000ms);
    ASSERT_TRUE(stream.is_ok()) << stream.error().message;
    std::set<int> added;
    for (int fd : open_fds()) {
        if (!before.count(fd)) added.insert(fd);
    }
    ASSERT_EQ(added.size(), 1u);
    const int fd = *added.begin();
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    const unsigned long bits = std::stoul(flags, nullptr, 8);
    EXPECT_NE(bits & O_CLOEXEC, 0u) << flags;
    EXPECT_EQ(bits & O_NONBLOCK, 0u) << "the stream must be blocking once connected";

    Fd peer = listener->accept();
    ASSERT_TRUE(peer.valid());
    stream.value().close();
    EXPECT_FALSE(stream.value().is_open());
    EXPECT_EQ(open_fds().count(fd), 0u);
    EXPECT_EQ(LoopbackSocket::read_to_end(peer.get()), "");
}

TEST(TcpStreamPosix, MovingHandsOverTheSocketAndAssignmentClosesTheOldOne) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 16);
    ASSERT_TRUE(listener.has_value());
    Result<TcpStream, Error> first = TcpStream::connect(listener->address(), 2000ms);
    Result<TcpStream, Error> second = TcpStream::connect(listener->address(), 2000ms);
    ASSERT_TRUE(first.is_ok() && second.is_ok());
    Fd first_peer = listener->accept();
    Fd second_peer = listener->accept();
    ASSERT_TRUE(first_peer.valid() && second_peer.valid());

    TcpStream moved(std::move(first.value()));
    EXPECT_FALSE(first.value().is_open());
    ASSERT_TRUE(moved.is_open());
    ASSERT_TRUE(moved.write_all("one").is_ok());

    moved = std::move(second.value());  // closes the first connection
    EXPECT_FALSE(second.value().is_open());
    EXPECT_EQ(LoopbackSocket::read_to_end(first_peer.get()), "one");
    ASSERT_TRUE(moved.write_all("two").is_ok());
    moved.close();
    EXPECT_EQ(LoopbackSocket::read_to_end(second_peer.get()), "two");
}

TEST(TcpStreamPosix, ARefusedConnectionFailsWithTheSystemMessage) {
    // A bound socket that does not listen answers connections with a reset.
    std::optional<LoopbackSocket> closed_port = LoopbackSocket::open(false, std::nullopt);
    ASSERT_TRUE(closed_port.has_value());
    Result<TcpStream, Error> refused = TcpStream::connect(closed_port->address(), 2000ms);
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().message, os_message(ECONNREFUSED));

    // The fallback address of unparsable registry entries never connects.
    std::optional<SocketAddress> nowhere = parse_socket_address("127.0.0.1:0");
    ASSERT_TRUE(nowhere.has_value());
    Result<TcpStream, Error> port_zero = TcpStream::connect(*nowhere, 200ms);
    ASSERT_TRUE(port_zero.is_err());
    EXPECT_EQ(port_zero.error().message, os_message(ECONNREFUSED));
}

TEST(TcpStreamPosix, AConnectThatGetsNoAnswerGivesUpAtTheTimeOut) {
    // A listener whose accept queue is full drops further connection requests
    // unanswered, so a connect to it waits until its time-out.
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 0);
    ASSERT_TRUE(listener.has_value());
    std::vector<TcpStream> queued;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 300ms);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (stream.is_ok()) {
            queued.push_back(std::move(stream.value()));
            continue;
        }
        EXPECT_EQ(stream.error().message, os_message(ETIMEDOUT));
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 10s);
        return;
    }
    GTEST_SKIP() << "the accept queue never filled up";
}

TEST(TcpStreamPosix, WritingToAPeerThatClosedFailsWithoutASignal) {
    DefaultSigpipe sigpipe_ends_the_process;
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 16);
    ASSERT_TRUE(listener.has_value());
    Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 2000ms);
    ASSERT_TRUE(stream.is_ok()) << stream.error().message;
    listener->accept().reset();

    // The first writes may still be accepted locally; once the peer's reset
    // arrives, every write fails (with EPIPE, which must not raise SIGPIPE).
    const std::string chunk(4096, 'x');
    std::optional<Error> failure;
    for (int i = 0; i < 1000 && !failure; ++i) {
        Result<Unit, Error> written = stream.value().write_all(chunk);
        if (written.is_err()) failure = written.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->message == os_message(EPIPE) || failure->message == os_message(ECONNRESET))
        << failure->message;
    Result<Unit, Error> again = stream.value().write_all(chunk);
    ASSERT_TRUE(again.is_err());
    EXPECT_EQ(again.error().message, os_message(EPIPE));
}

TEST(TcpStreamPosix, ALargeWriteWaitsForASlowReader) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 16);
    ASSERT_TRUE(listener.has_value());
    Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 2000ms);
    ASSERT_TRUE(stream.is_ok()) << stream.error().message;
    Fd peer = listener->accept();
    ASSERT_TRUE(peer.valid());

    // Far more than the socket buffers hold: a stream left non-blocking
    // would fail part-way instead of waiting for the reader.
    std::string big(32 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::optional<std::string> received;
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);
        received = LoopbackSocket::read_to_end(peer.get());
    });
    Result<Unit, Error> written = stream.value().write_all(big);
    stream.value().close();
    reader.join();
    ASSERT_TRUE(written.is_ok()) << written.error().message;
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == big);
}

// A peer that accepts and never reads fills the socket buffers; the write
// then gives up at the stream's deadline instead of waiting for ever. (Were
// it to wait, the peer starts reading after half a minute, so the test ends
// either way, with the write reported as a success.)
TEST(TcpStreamPosix, AWriteToAPeerThatNeverReadsFailsAtTheDeadline) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 16);
    ASSERT_TRUE(listener.has_value());
    Result<TcpStream, Error> connected = TcpStream::connect(listener->address(), 2000ms);
    ASSERT_TRUE(connected.is_ok()) << connected.error().message;
    EXPECT_EQ(connected.value().write_timeout(), DEFAULT_WRITE_TIMEOUT);
    EXPECT_EQ(DEFAULT_WRITE_TIMEOUT, 10s);
    Fd peer = listener->accept();
    ASSERT_TRUE(peer.valid());

    // The limit travels with the stream when it moves.
    Result<TcpStream, Error> short_limit = TcpStream::connect(listener->address(), 2000ms, 300ms);
    ASSERT_TRUE(short_limit.is_ok()) << short_limit.error().message;
    Fd short_peer = listener->accept();
    ASSERT_TRUE(short_peer.valid());
    TcpStream stream(std::move(short_limit.value()));
    ASSERT_EQ(stream.write_timeout(), 300ms);

    // Far more than the send and receive buffers of a connection hold.
    const std::string big(64 << 20, 'x');
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread rescue([&] {
        if (done.wait_for(30s) == std::future_status::timeout) {
            (void)LoopbackSocket::read_to_end(short_peer.get());
        }
    });
    const Result<Unit, Error> written = stream.write_all(big);
    finished.set_value();
    stream.close();
    rescue.join();
    ASSERT_TRUE(written.is_err()) << "the write waited for the reader";
    EXPECT_EQ(written.error().message, os_message(ETIMEDOUT));

    // The other stream keeps its ten seconds and still delivers.
    ASSERT_TRUE(connected.value().write_all("still here").is_ok());
    connected.value().close();
    EXPECT_EQ(LoopbackSocket::read_to_end(peer.get()), "still here");
}

}  // namespace
}  // namespace zib
