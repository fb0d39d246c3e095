// The frame server on Windows. The listener and every connection report to
// ONE event through WSAEventSelect (which also makes them non-blocking); the
// loop waits with WaitForMultipleObjects on that event and the handles the
// caller wakes on, then accepts what is pending and reads every connection
// until it would block. The wait wakes at the nearest connection deadline,
// or when the caller's time is up.
//
// The network event is reset before the sockets are looked at, so that
// anything arriving while they are read sets it again: a read re-enables the
// socket's FD_READ, and a connection not read to its end in one turn makes
// the next wait return at once.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/frame_server.h"
#include "base/frame_server_internal.h"
#include "base/fs_util.h"
#include "base/net_internal.h"
#include "base/random.h"
#include "base/unique_handle.h"
#include "base/watch.h"
#include "base/win_text.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace zib {
namespace {

using frame_detail::Clock;

Error wsa_error(const char* what, int code) {
    return Error{std::string(what) + ": " + system_error_text(static_cast<unsigned long>(code)),
                 ErrorCode::Io};
}

// One owned socket, closed when the object goes.
class Socket {
  public:
    Socket() = default;
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            s_ = std::exchange(other.s_, INVALID_SOCKET);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SOCKET get() const { return s_; }
    bool valid() const { return s_ != INVALID_SOCKET; }
    void reset() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

using Table = frame_detail::ConnectionTable<Socket>;

// Winsock started for the object's life (the system counts start-ups, so
// this one is independent of any other user's).
class WinsockSession {
  public:
    WinsockSession() {
        WSADATA data;
        error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() {
        if (error_ == 0) ::WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    int error() const { return error_; }

  private:
    int error_;
};

bool is_loopback_peer(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return false;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

// Writes all of `bytes` at once, without waiting (the socket is
// non-blocking); false when the socket would not take them.
bool send_now(SOCKET socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const int sent = ::send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads what connection `index` has, up to READ_PER_TURN; closes it at end
// of file or on an error (its frame incomplete). A hello is answered as
// soon as it is complete. True when it may have more to read in this
// turn's stead.
bool read_connection(Table& table, std::size_t index, std::vector<char>& chunk,
                     Clock::time_point now) {
    table.connections()[index].read_once = true;
    std::size_t taken = 0;
    while (taken < frame_detail::READ_PER_TURN) {
        auto& conn = table.connections()[index];
        const int want = static_cast<int>(conn.frame.wanted());
        const int got = ::recv(conn.socket.get(), chunk.data(), want, 0);
        if (got > 0) {
            taken += static_cast<std::size_t>(got);
            if (!table.take(index, std::string_view(chunk.data(), static_cast<std::size_t>(got)),
                            now)) {
                return false;
            }
            if (std::string& reply = table.connections()[index].reply; !reply.empty()) {
                if (!send_now(table.connections()[index].socket.get(), reply)) {
                    table.close(index);
                    return false;
                }
                reply.clear();
            }
            continue;
        }
        if (got == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) continue;
            if (error == WSAEWOULDBLOCK) return false;
        }
        table.close(index);  // end of file before the frame's end, or an error
        return false;
    }
    return true;
}

// Accepts every pending connection into the table; loopback peers only,
// each reporting reads and its close to `event`. When the system runs out
// of sockets the connection silent the longest makes room. False when the
// listener should be left alone for a moment. Each new connection is read
// at once; at the cap with no connection that may be closed, the rest wait
// in the system's queue for the next turn.
bool accept_pending(SOCKET listener, HANDLE event, Table& table, std::vector<char>& chunk,
                    Clock::time_point now) {
    while (table.has_room()) {
        sockaddr_storage peer{};
        int length = sizeof peer;
        Socket conn(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
        if (conn.valid()) {
            if (!is_loopback_peer(peer)) continue;
            // Accepted sockets may be inheritable; a child started meanwhile
            // must not hold a connection open.
            ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()), HANDLE_FLAG_INHERIT, 0);
            if (::WSAEventSelect(conn.get(), event, FD_READ | FD_CLOSE) != 0) continue;
            const std::size_t index = table.add(std::move(conn), now);
            // Read at once: a sender's whole frame is usually waiting.
            if (table.may_read()) (void)read_connection(table, index, chunk, now);
            continue;
        }
        switch (::WSAGetLastError()) {
            case WSAEWOULDBLOCK:
                return true;
            case WSAEMFILE:
            case WSAENOBUFS:
                if (!table.close_longest_silent()) return false;
                continue;
            case WSAEINTR:
            case WSAECONNRESET:
            case WSAECONNABORTED:
            case WSAENETDOWN:
                continue;
            default:
                return false;
        }
    }
    return true;
}

void clear_network_records(SOCKET listener, Table& table) {
    WSANETWORKEVENTS seen;
    (void)::WSAEnumNetworkEvents(listener, nullptr, &seen);
    for (auto& conn : table.connections()) {
        if (!conn.closed) (void)::WSAEnumNetworkEvents(conn.socket.get(), nullptr, &seen);
    }
}

bool signalled(HANDLE h) {
    return h != nullptr && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

}  // namespace

struct FrameServer::State {
    // Declared first, so Winsock ends after every socket is closed.
    WinsockSession winsock;
    Socket listener;
    std::array<unsigned char, FRAME_PROOF_KEY_BYTES> proof_key{};
    std::uint16_t port = 0;
    UniqueHandle network_event;  // manual reset: the listener's and every connection's
    std::optional<Table> table;
    std::vector<char> chunk;  // made by the first call, as serving begins
    std::optional<Clock::time_point> listener_paused_until;
    bool more_to_read = false;
    Clock::time_point last_event = Clock::now();
    std::vector<Socket> awaiting_ack;  // the connections of the last batch
};

FrameServer::FrameServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameServer::FrameServer(FrameServer&&) noexcept = default;
FrameServer& FrameServer::operator=(FrameServer&&) noexcept = default;
FrameServer::~FrameServer() = default;

Result<FrameServer, Error> FrameServer::bind_loopback(const FrameServerLimits& limits) {
    auto state = std::make_unique<State>();
    if (state->winsock.error() != 0) return wsa_error("WSAStartup", state->winsock.error());
    if (!fill_random(state->proof_key)) {
        return Error{"no random bytes for the proof key", ErrorCode::Io};
    }
    state->listener = Socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!state->listener.valid()) return wsa_error("socket", ::WSAGetLastError());
    const SOCKET listener = state->listener.get();
    sockaddr_storage storage;
    const std::optional<std::size_t> length =
        net_detail::to_sockaddr(SocketAddress{false, "127.0.0.1", 0}, storage);
    if (!length) return Error{"invalid loopback address", ErrorCode::Invalid};
    // No other program may bind the same port while this one listens.
    BOOL exclusive = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(*length)) !=
        0) {
        return wsa_error("bind", ::WSAGetLastError());
    }
    if (::listen(listener, SOMAXCONN) != 0) return wsa_error("listen", ::WSAGetLastError());
    int bound_length = sizeof storage;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &bound_length) != 0) {
        return wsa_error("getsockname", ::WSAGetLastError());
    }
    state->port = ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);

    state->network_event = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->network_event.valid()) {
        return wsa_error("CreateEvent", static_cast<int>(::GetLastError()));
    }
    if (::WSAEventSelect(listener, state->network_event.get(), FD_ACCEPT | FD_CLOSE) != 0) {
        return wsa_error("WSAEventSelect", ::WSAGetLastError());
    }
    state->table.emplace(limits, state->proof_key);
    return FrameServer(std::move(state));
}

std::string FrameServer::address() const {
    return "127.0.0.1:" + std::to_string(state_->port);
}

std::string FrameServer::proof_key_hex() const {
    return hex_text(state_->proof_key);
}

Result<std::vector<ReceivedFrame>, Error> FrameServer::next_batch(
    const std::vector<NativeWaitable>& wake_on, std::optional<std::chrono::milliseconds> at_most) {
    State& state = *state_;
    state.awaiting_ack.clear();
    if (!state.listener.valid()) return Error{"the frame server is closed", ErrorCode::Refused};
    Table& table = *state.table;
    if (state.chunk.empty()) state.chunk.resize(frame_detail::READ_CHUNK);

    std::vector<HANDLE> handles = {state.network_event.get()};
    for (const NativeWaitable handle : wake_on) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) handles.push_back(handle);
    }
    const std::optional<Clock::time_point> give_up =
        at_most ? std::optional(Clock::now() + *at_most) : std::nullopt;
    // A connection's arrival is signalled once; under Wine one that came in
    // a burst was seen not signalled at all, and sat unaccepted while the
    // loop waited for ever. For a while after the last event the loop looks
    // again every few milliseconds on its own; idle, it still only waits.
    constexpr auto kLookAgain = std::chrono::milliseconds(20);
    constexpr auto kLookAgainFor = std::chrono::seconds(2);
    while (true) {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wake = table.next_deadline();
        if (state.listener_paused_until && (!wake || *state.listener_paused_until < *wake)) {
            wake = state.listener_paused_until;
        }
        if (give_up && (!wake || *give_up < *wake)) wake = give_up;
        if (now - state.last_event < kLookAgainFor && (!wake || now + kLookAgain < *wake)) {
            wake = now + kLookAgain;
        }
        DWORD timeout = wake ? static_cast<DWORD>(frame_detail::wait_ms(
                                   wake, now, static_cast<long long>(INFINITE - 1)))
                             : INFINITE;
        if (state.more_to_read) timeout = 0;
        const DWORD waited = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                      handles.data(), FALSE, timeout);
        if (waited == WAIT_FAILED) {
            return wsa_error("WaitForMultipleObjects", static_cast<int>(::GetLastError()));
        }
        if (waited != WAIT_TIMEOUT) state.last_event = Clock::now();

        ::ResetEvent(state.network_event.get());
        // Each socket's record of the events it signalled is read and
        // cleared as well: a socket whose record still holds an event is not
        // signalled again (under Wine a connection that arrived later was
        // then never reported). Everything is accepted and read below anyway.
        clear_network_records(state.listener.get(), table);
        now = Clock::now();
        if (state.listener_paused_until && *state.listener_paused_until <= now) {
            state.listener_paused_until.reset();
        }
        if (!state.listener_paused_until &&
            !accept_pending(state.listener.get(), state.network_event.get(), table, state.chunk,
                            now)) {
            state.listener_paused_until = now + std::chrono::milliseconds(100);
        }
        // Every connection is tried: a socket with nothing to read says so.
        state.more_to_read = false;
        for (std::size_t i = 0; i < table.connections().size(); ++i) {
            if (table.connections()[i].closed) continue;
            if (!table.may_read()) {
                state.more_to_read = true;
                break;
            }
            if (read_connection(table, i, state.chunk, now)) state.more_to_read = true;
        }
        const bool woken = std::any_of(handles.begin() + 1, handles.end(), signalled);
        if (auto batch = frame_detail::end_turn(table, state.awaiting_ack, woken, give_up, now)) {
            return std::move(*batch);
        }
    }
}

void FrameServer::acknowledge(const std::vector<bool>& stored) {
    frame_detail::acknowledge_batch(state_->awaiting_ack, stored, [](const Socket& socket) {
        (void)send_now(socket.get(), frame_detail::ACK);
    });
}

void FrameServer::close() {
    State& state = *state_;
    state.listener.reset();
    frame_detail::close_connections(state.table, state.awaiting_ack);
}

}  // namespace zib
