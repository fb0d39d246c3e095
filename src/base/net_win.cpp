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

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace zib {
namespace {

// The system's text for a Winsock or Windows error code, as UTF-8.
IoError wsa_error(int code) {
    wchar_t* wide = nullptr;
    const DWORD wide_length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (wide_length != 0 && wide != nullptr) {
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wide_length),
                                                 nullptr, 0, nullptr, nullptr);
        if (length > 0) {
            text.resize(static_cast<std::size_t>(length));
            ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wide_length), text.data(),
                                  length, nullptr, nullptr);
        }
    }
    if (wide != nullptr) ::LocalFree(wide);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "Windows socket error " + std::to_string(code);
    return IoError{text};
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

// Owns a socket until it is handed to a stream.
class SocketGuard {
  public:
    explicit SocketGuard(SOCKET s) : socket_(s) {}
    ~SocketGuard() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    SOCKET get() const { return socket_; }
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

  private:
    SOCKET socket_;
};

// The operating-system form of an address; false when the host text is not
// a numeric address of the stated family.
bool to_sockaddr(const SocketAddress& address, sockaddr_storage& storage, int& length) {
    std::memset(&storage, 0, sizeof storage);
    if (address.ipv6) {
        std::optional<std::array<std::uint8_t, 16>> octets = parse_ipv6_octets(address.host);
        if (!octets) return false;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = ::htons(address.port);
        std::memcpy(&v6.sin6_addr, octets->data(), octets->size());
        std::memcpy(&storage, &v6, sizeof v6);
        length = static_cast<int>(sizeof v6);
    } else {
        std::optional<std::array<std::uint8_t, 4>> octets = parse_ipv4_octets(address.host);
        if (!octets) return false;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = ::htons(address.port);
        std::memcpy(&v4.sin_addr, octets->data(), octets->size());
        std::memcpy(&storage, &v4, sizeof v4);
        length = static_cast<int>(sizeof v4);
    }
    return true;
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

Result<TcpStream, IoError> TcpStream::connect(const SocketAddress& address,
                                              std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds write_timeout) {
    if (const int error = winsock_start_error(); error != 0) return wsa_error(error);
    sockaddr_storage storage;
    int length = 0;
    if (!to_sockaddr(address, storage, length)) {
        return IoError{"invalid socket address: " + address.host};
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));

    SocketGuard sock(::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (sock.get() == INVALID_SOCKET) return wsa_error(::WSAGetLastError());
    if (!set_non_blocking(sock.get(), true)) return wsa_error(::WSAGetLastError());

    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) return wsa_error(error);
        if (const int waited = wait_writable(sock.get(), deadline, true); waited != 0) {
            return wsa_error(waited);
        }
        int so_error = 0;
        int so_length = static_cast<int>(sizeof so_error);
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                         &so_length) != 0) {
            return wsa_error(::WSAGetLastError());
        }
        if (so_error != 0) return wsa_error(so_error);
    }

    if (!set_non_blocking(sock.get(), false)) return wsa_error(::WSAGetLastError());
    return TcpStream(static_cast<Handle>(sock.release()), write_timeout);
}

Result<Unit, IoError> TcpStream::write_all(std::string_view bytes) {
    if (!is_open()) return wsa_error(WSAENOTCONN);
    const SOCKET s = static_cast<SOCKET>(handle_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(write_timeout_, std::chrono::milliseconds(0));
    const NonBlocking non_blocking(s);
    if (!non_blocking.ok()) return wsa_error(::WSAGetLastError());
    return write_all_through(
        bytes, [s, deadline](std::string_view rest) -> Result<PartialWrite, IoError> {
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

void TcpStream::close() {
    if (handle_ == invalid_handle()) return;
    ::closesocket(static_cast<SOCKET>(std::exchange(handle_, invalid_handle())));
}

}  // namespace zib
