#pragma once
// A loopback TCP listener for tests on POSIX systems: it binds 127.0.0.1 or
// ::1 on a free port and reads what a client sends. Only loopback addresses
// are ever used.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/net.h"
#include "base/unique_handle.h"

namespace zib::test {

// An owned file descriptor.
using Fd = UniqueFd;

// A TCP socket bound to a free loopback port; listening when `backlog` is
// given, else only bound (so connections to it are refused).
class LoopbackSocket {
  public:
    static std::optional<LoopbackSocket> open(bool ipv6, std::optional<int> backlog) {
        Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return std::nullopt;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (ipv6) {
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            std::memcpy(&storage, &v6, sizeof v6);
            length = sizeof v6;
        } else {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::memcpy(&storage, &v4, sizeof v4);
            length = sizeof v4;
        }
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
            return std::nullopt;
        }
        if (backlog && ::listen(fd.get(), *backlog) != 0) return std::nullopt;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            return std::nullopt;
        }
        std::uint16_t port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        return LoopbackSocket(std::move(fd), SocketAddress{ipv6, ipv6 ? "::1" : "127.0.0.1", port});
    }

    const SocketAddress& address() const { return address_; }
    int fd() const { return fd_.get(); }

    // Accepts one pending connection, waiting at most `wait`; invalid on
    // time-out or failure.
    Fd accept(std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) return Fd();
        Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.valid()) {
            // A client that stops writing without closing must not hang the test.
            timeval limit{5, 0};
            ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        return conn;
    }

    // Accepts one connection and reads it until the client closes it;
    // nothing when no connection came or a read failed.
    std::optional<std::string> accept_and_read_all() const {
        Fd conn = accept();
        if (!conn.valid()) return std::nullopt;
        return read_to_end(conn.get());
    }

    static std::optional<std::string> read_to_end(int fd) {
        std::string bytes;
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) return bytes;
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    LoopbackSocket(Fd fd, SocketAddress address)
        : fd_(std::move(fd)), address_(std::move(address)) {}
    Fd fd_;
    SocketAddress address_;
};

}  // namespace zib::test
