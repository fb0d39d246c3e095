// The TCP stream on Windows: a non-inheritable Winsock socket, a
// non-blocking connect bounded by select(), then writes through send(). The
// socket is blocking between calls; write_all makes it non-blocking for its
// run and waits for room with select() until the write deadline. Winsock is
// started once per process, on first use.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "base/net.h"
#include "base/net_internal.h"
#include "base/win_text.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace zib {
namespace {

// The system's text for a Winsock or Windows error code.
Error wsa_error(int code) {
    return Error{system_error_text(static_cast<unsigned long>(code)), ErrorCode::Io};
}

// Starts Winsock 2.2 the first time it is needed; 0 on success, else the
// error code of WSAStartup. Winsock stays started until the process ends.
int winsock_start_error() {
    static const int error = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

bool set_non_blocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// Makes the socket non-blocking for the object's life, then blocking again.
class NonBlocking {
  public:
    explicit NonBlocking(SOCKET s) : socket_(s), ok_(set_non_blocking(s, true)) {}
    ~NonBlocking() {
        if (ok_) set_non_blocking(socket_, false);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;
    bool ok() const { return ok_; }

  private:
    SOCKET socket_;
    bool ok_;
};

// Waits until `s` is writable or the deadline passes: a pending connect
// completed (or, with `report_failure`, failed), or there is room to send.
// Returns 0 when the socket became ready, WSAETIMEDOUT when the time ran
// out, or the error of select itself.
int wait_writable(SOCKET s, std::chrono::steady_clock::time_point deadline, bool report_failure) {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return WSAETIMEDOUT;
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
        timeval wait{};
        wait.tv_sec = static_cast<long>(std::min<long long>(left / 1000000, LONG_MAX));
        wait.tv_usec = static_cast<long>(left % 1000000);
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        if (report_failure) FD_SET(s, &failed);
        const int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready > 0) return 0;
        if (ready == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error != WSAEINTR) return error;
        }
    }
}

}  // namespace

Result<TcpStream, Error> TcpStream::connect(const SocketAddress& address,
                                            std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds write_timeout) {
    if (const int error = winsock_start_error(); error != 0) return wsa_error(error);
    sockaddr_storage storage;
    const std::optional<std::size_t> length = net_detail::to_sockaddr(address, storage);
    if (!length) return Error{"invalid socket address: " + address.host, ErrorCode::Invalid};
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));

    // The stream owns the socket from here on, so every way out closes it.
    TcpStream stream(
        static_cast<Handle>(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)),
        write_timeout);
    if (!stream.is_open()) return wsa_error(::WSAGetLastError());
    const SOCKET sock = static_cast<SOCKET>(stream.handle_);
    if (!set_non_blocking(sock, true)) return wsa_error(::WSAGetLastError());

    if (::connect(sock, reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(*length)) !=
        0) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) return wsa_error(error);
        if (const int waited = wait_writable(sock, deadline, true); waited != 0) {
            return wsa_error(waited);
        }
        int so_error = 0;
        int so_length = static_cast<int>(sizeof so_error);
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                         &so_length) != 0) {
            return wsa_error(::WSAGetLastError());
        }
        if (so_error != 0) return wsa_error(so_error);
    }

    if (!set_non_blocking(sock, false)) return wsa_error(::WSAGetLastError());
    return stream;
}

Result<Unit, Error> TcpStream::write_all(std::string_view bytes) {
    if (!is_open()) return wsa_error(WSAENOTCONN);
    const SOCKET s = static_cast<SOCKET>(handle_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(write_timeout_, std::chrono::milliseconds(0));
    const NonBlocking non_blocking(s);
    if (!non_blocking.ok()) return wsa_error(::WSAGetLastError());
    return write_all_through(
        bytes, [s, deadline](std::string_view rest) -> Result<PartialWrite, Error> {
            const int chunk = static_cast<int>(std::min<std::size_t>(rest.size(), INT_MAX));
            const int sent = ::send(s, rest.data(), chunk, 0);
            if (sent != SOCKET_ERROR) return PartialWrite{static_cast<std::size_t>(sent), false};
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) return PartialWrite{0, true};
            if (error != WSAEWOULDBLOCK) return wsa_error(error);
            // The socket buffer is full: wait for room, then send again.
            if (const int waited = wait_writable(s, deadline, false); waited != 0) {
                return wsa_error(waited);
            }
            return PartialWrite{0, true};
        });
}

Result<std::string, Error> TcpStream::read_exact(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
    if (!is_open()) return wsa_error(WSAENOTCONN);
    const SOCKET s = static_cast<SOCKET>(handle_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    const NonBlocking non_blocking(s);
    if (!non_blocking.ok()) return wsa_error(::WSAGetLastError());
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const int want = static_cast<int>(std::min<std::size_t>(count - got, INT_MAX));
        const int n = ::recv(s, bytes.data() + got, want, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Error{"the peer closed the connection", ErrorCode::Io};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return wsa_error(error);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return wsa_error(WSAETIMEDOUT);
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
        timeval wait{};
        wait.tv_sec = static_cast<long>(std::min<long long>(left / 1000000, LONG_MAX));
        wait.tv_usec = static_cast<long>(left % 1000000);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        if (::select(0, &readable, nullptr, nullptr, &wait) == SOCKET_ERROR &&
            ::WSAGetLastError() != WSAEINTR) {
            return wsa_error(::WSAGetLastError());
        }
    }
    return bytes;
}

void TcpStream::close() {
    if (handle_ == invalid_handle()) return;
    ::closesocket(static_cast<SOCKET>(std::exchange(handle_, invalid_handle())));
}

}  // namespace zib
