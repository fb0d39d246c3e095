#pragma once
// A small TCP client: numeric socket addresses and a connect with a time-out.
// The socket is closed when the stream goes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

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

// An operating-system I/O error: its message text.
struct IoError {
    std::string message;
    friend bool operator==(const IoError&, const IoError&) = default;
};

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
    static Result<TcpStream, IoError> connect(const SocketAddress& address,
                                              std::chrono::milliseconds timeout);

    // Writes all bytes: retries after interruptions; a write that accepts
    // nothing fails with "failed to write whole buffer". A peer that closed
    // gives an error, never a signal.
    Result<Unit, IoError> write_all(std::string_view bytes);

    bool is_open() const;
    void close();

  private:
#ifdef _WIN32
    using Handle = unsigned long long;  // SOCKET
#else
    using Handle = int;
#endif
    explicit TcpStream(Handle h) : handle_(h) {}
    Handle handle_ = invalid_handle();
    static constexpr Handle invalid_handle() {
        return static_cast<Handle>(-1);
    }
};

}  // namespace zib
