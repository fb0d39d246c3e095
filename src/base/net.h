#pragma once
// A small TCP client: numeric socket addresses, a connect with a time-out and
// writes with a deadline. The socket is closed when the stream goes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zib {

// A parsed numeric socket address: "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
    bool ipv6 = false;
    std::string host;  // the address text without brackets
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Parses exactly "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The four bytes of a dotted-quad IPv4 address "a.b.c.d": decimal parts of
// 0..255 each, no sign, no leading zero in a part of several digits.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_octets(std::string_view text);

// The sixteen bytes of an IPv6 address in its text form: up to eight groups
// of one to four hex digits, at most one "::", optionally ending in a
// dotted-quad IPv4 address. No zone suffix.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_octets(std::string_view text);

// The error text of a write that accepted no bytes.
inline constexpr std::string_view WRITE_ZERO_MESSAGE = "failed to write whole buffer";

// How long one write_all may take unless the stream is given another limit:
// a peer that accepts the connection but never reads must not hold the
// writer for ever.
inline constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT{10000};

// What one low-level write call did: the number of bytes it accepted, or an
// interruption by the operating system that asks for the same write again.
struct PartialWrite {
    std::size_t accepted = 0;
    bool interrupted = false;
};

// Writes all bytes through `write_some`, a callable taking the remaining
// bytes and returning Result<PartialWrite, Error>: interrupted writes are
// retried, a write that accepts nothing fails with WRITE_ZERO_MESSAGE, and the
// first error is returned unchanged.
template <class WriteSome>
Result<Unit, Error> write_all_through(std::string_view bytes, WriteSome&& write_some) {
    while (!bytes.empty()) {
        Result<PartialWrite, Error> step = write_some(bytes);
        if (step.is_err()) return std::move(step).error();
        const PartialWrite& done = step.value();
        if (done.interrupted) continue;
        if (done.accepted == 0) return Error{std::string(WRITE_ZERO_MESSAGE), ErrorCode::Io};
        bytes.remove_prefix(done.accepted < bytes.size() ? done.accepted : bytes.size());
    }
    return Unit{};
}

// A connected TCP stream (RAII: the socket closes with the object).
class TcpStream {
  public:
    TcpStream() = default;
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Connects with a time-out (non-blocking connect, then wait); the stream
    // is blocking again once connected. No other socket option is changed.
    // Each write_all on the stream may take at most `write_timeout`.
    static Result<TcpStream, Error> connect(
        const SocketAddress& address, std::chrono::milliseconds timeout,
        std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT);

    // Writes all bytes: retries after interruptions; a write that accepts
    // nothing fails with "failed to write whole buffer". A peer that closed
    // gives an error, never a signal. When the bytes are not all taken
    // within the write time-out (the peer stopped reading and the socket
    // buffers are full), it fails with the system's time-out error; how much
    // of the bytes went out is then unknown.
    Result<Unit, Error> write_all(std::string_view bytes);

    // The limit for each later write_all. With zero or less, write_all fails
    // as soon as the socket takes no more bytes without waiting.
    void set_write_timeout(std::chrono::milliseconds write_timeout) {
        write_timeout_ = write_timeout;
    }
    std::chrono::milliseconds write_timeout() const { return write_timeout_; }

    // Reads exactly `count` bytes, waiting at most `timeout` for all of
    // them. The peer closing first, the time running out ("timed out") and
    // any other failure are errors.
    Result<std::string, Error> read_exact(std::size_t count, std::chrono::milliseconds timeout);

    bool is_open() const;
    void close();

  private:
#ifdef _WIN32
    using Handle = unsigned long long;  // SOCKET
#else
    using Handle = int;
#endif
    TcpStream(Handle h, std::chrono::milliseconds write_timeout)
        : handle_(h), write_timeout_(write_timeout) {}
    Handle handle_ = invalid_handle();
    std::chrono::milliseconds write_timeout_ = DEFAULT_WRITE_TIMEOUT;
    static constexpr Handle invalid_handle() {
        return static_cast<Handle>(-1);
    }
};

}  // namespace zib
