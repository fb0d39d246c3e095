// The TCP stream on POSIX systems: a close-on-exec socket, a non-blocking
// connect bounded by poll(2), then writes through send(2) with MSG_NOSIGNAL
// so that a peer that went away gives EPIPE, never SIGPIPE. The socket stays
// blocking; each send is made non-blocking on its own (MSG_DONTWAIT) and
// poll(2) waits for room until the write deadline.

#include <fcntl.h>
#include <netinet/in.h>  // IWYU pragma: keep
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/net.h"
#include "base/net_internal.h"

namespace zib {
namespace {

Error os_error(int code) {
    return Error{std::generic_category().message(code), ErrorCode::Io};
}

// Waits until `fd` is writable (a pending connect completed, or there is
// room to send) or the deadline passes. Returns 0 when the socket became
// writable (or failed), ETIMEDOUT when the time ran out, or the errno of poll
// itself.
int wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ETIMEDOUT;
        // Round up so that poll never wakes before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return errno;
    }
}

}  // namespace

Result<TcpStream, Error> TcpStream::connect(const SocketAddress& address,
                                            std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds write_timeout) {
    sockaddr_storage storage;
    const std::optional<std::size_t> length = net_detail::to_sockaddr(address, storage);
    if (!length) return Error{"invalid socket address: " + address.host, ErrorCode::Invalid};
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));

    // The stream owns the socket from here on, so every way out closes it.
    TcpStream stream(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0), write_timeout);
    if (!stream.is_open()) return os_error(errno);
    const int sock = stream.handle_;

    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0) return os_error(errno);
    if (::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return os_error(errno);

    if (::connect(sock, reinterpret_cast<const sockaddr*>(&storage),
                  static_cast<socklen_t>(*length)) != 0) {
        // An interrupted non-blocking connect goes on in the background, like
        // one in progress.
        if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
        if (const int waited = wait_writable(sock, deadline); waited != 0) {
            return os_error(waited);
        }
        int so_error = 0;
        socklen_t so_length = sizeof so_error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0) {
            return os_error(errno);
        }
        if (so_error != 0) return os_error(so_error);
    }

    if (::fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0) return os_error(errno);
    return stream;
}

Result<Unit, Error> TcpStream::write_all(std::string_view bytes) {
    if (!is_open()) return os_error(ENOTCONN);
    const int fd = handle_;
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(write_timeout_, std::chrono::milliseconds(0));
    return write_all_through(
        bytes, [fd, deadline](std::string_view rest) -> Result<PartialWrite, Error> {
            const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) return PartialWrite{static_cast<std::size_t>(sent), false};
            if (errno == EINTR) return PartialWrite{0, true};
            if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
            // The socket buffer is full: wait for room, then send again.
            if (const int waited = wait_writable(fd, deadline); waited != 0) {
                return os_error(waited);
            }
            return PartialWrite{0, true};
        });
}

Result<std::string, Error> TcpStream::read_exact(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
    if (!is_open()) return os_error(ENOTCONN);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(handle_, bytes.data() + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Error{"the peer closed the connection", ErrorCode::Io};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return os_error(ETIMEDOUT);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{handle_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return os_error(errno);
    }
    return bytes;
}

void TcpStream::close() {
    if (handle_ == invalid_handle()) return;
    // The descriptor is released even when close reports an error, so it is
    // never closed twice.
    ::close(std::exchange(handle_, invalid_handle()));
}

}  // namespace zib
