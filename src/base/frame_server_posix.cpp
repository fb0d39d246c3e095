// The frame server on POSIX systems: one poll(2) over the non-blocking
// listener, the connections and the handles the caller wakes on. The poll
// wakes at the nearest connection deadline, or when the caller's time is
// up. All descriptors are close-on-exec.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/frame_server.h"
#include "base/frame_server_internal.h"
#include "base/net_internal.h"
#include "base/random.h"
#include "base/unique_handle.h"
#include "base/watch.h"

namespace zib {
namespace {

using frame_detail::Clock;
using Table = frame_detail::ConnectionTable<UniqueFd>;

Error os_error(const char* what, int code) {
    return Error{std::string(what) + ": " + std::generic_category().message(code), ErrorCode::Io};
}

bool is_loopback_peer(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return false;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

// Writes all of `bytes` at once, without waiting; false when the socket
// would not take them (a peer that does not read its answer is not waited
// for).
bool send_now(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads what connection `index` has, up to READ_PER_TURN; closes it at end
// of file or on an error (its frame incomplete). A hello is answered as
// soon as it is complete.
void read_connection(Table& table, std::size_t index, std::vector<char>& chunk,
                     Clock::time_point now) {
    table.connections()[index].read_once = true;
    std::size_t taken = 0;
    while (taken < frame_detail::READ_PER_TURN) {
        auto& conn = table.connections()[index];
        const std::size_t want = conn.frame.wanted();
        const ssize_t got = ::recv(conn.socket.get(), chunk.data(), want, 0);
        if (got > 0) {
            taken += static_cast<std::size_t>(got);
            if (!table.take(index, std::string_view(chunk.data(), static_cast<std::size_t>(got)),
                            now)) {
                return;
            }
            if (std::string& reply = table.connections()[index].reply; !reply.empty()) {
                if (!send_now(table.connections()[index].socket.get(), reply)) {
                    table.close(index);
                    return;
                }
                reply.clear();
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        table.close(index);  // end of file before the frame's end, or an error
        return;
    }
}

// Accepts every pending connection into the table; loopback peers only.
// When the process runs out of descriptors the connection silent the longest
// makes room. False when the listener should be left alone for a moment: no
// connection was left to close, or accepting fails for a reason that a
// retry at once would not change. Each new connection is read at once (a
// sender's whole frame is usually waiting); at the cap with no connection
// that may be closed, the rest wait in the system's queue for the next turn.
bool accept_pending(int listener, Table& table, std::vector<char>& chunk, Clock::time_point now) {
    while (table.has_room()) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd conn(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (conn.valid()) {
            if (!is_loopback_peer(peer)) continue;
            const std::size_t index = table.add(std::move(conn), now);
            if (table.may_read()) {
                table.connections()[index].ready = false;
                read_connection(table, index, chunk, now);
            }
            continue;
        }
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return true;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                if (!table.close_longest_silent()) return false;
                continue;
            // The peer gave up before the accept, an interruption, or a
            // network error pending on that one connection: go on with the
            // next one.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ENONET:
            case ENOPROTOOPT:
            case EOPNOTSUPP:
                continue;
            default:
                return false;
        }
    }
    // At the cap with no connection to close: the rest wait in the
    // system's queue for the next turn.
    return true;
}

}  // namespace

struct FrameServer::State {
    UniqueFd listener;
    std::array<unsigned char, FRAME_PROOF_KEY_BYTES> proof_key{};
    std::uint16_t port = 0;
    std::optional<Table> table;
    std::vector<char> chunk;  // made by the first call, as serving begins
    std::optional<Clock::time_point> listener_paused_until;
    std::vector<UniqueFd> awaiting_ack;  // the connections of the last batch
};

FrameServer::FrameServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameServer::FrameServer(FrameServer&&) noexcept = default;
FrameServer& FrameServer::operator=(FrameServer&&) noexcept = default;
FrameServer::~FrameServer() = default;

Result<FrameServer, Error> FrameServer::bind_loopback(const FrameServerLimits& limits) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return os_error("socket", errno);
    sockaddr_storage storage;
    const std::optional<std::size_t> length =
        net_detail::to_sockaddr(SocketAddress{false, "127.0.0.1", 0}, storage);
    if (!length) return Error{"invalid loopback address", ErrorCode::Invalid};
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&storage),
               static_cast<socklen_t>(*length)) != 0) {
        return os_error("bind", errno);
    }
    if (::listen(listener.get(), SOMAXCONN) != 0) return os_error("listen", errno);
    socklen_t bound_length = sizeof storage;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &bound_length) != 0) {
        return os_error("getsockname", errno);
    }

    auto state = std::make_unique<State>();
    if (!fill_random(state->proof_key))
        return Error{"no random bytes for the proof key", ErrorCode::Io};
    state->table.emplace(limits, state->proof_key);
    state->listener = std::move(listener);
    state->port = ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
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
    const std::optional<Clock::time_point> give_up =
        at_most ? std::optional(Clock::now() + *at_most) : std::nullopt;
    std::vector<pollfd> fds;
    while (true) {
        // The fixed entries first, then one per connection in table order.
        fds.clear();
        Clock::time_point now = Clock::now();
        if (state.listener_paused_until && *state.listener_paused_until <= now) {
            state.listener_paused_until.reset();
        }
        fds.push_back({state.listener_paused_until ? -1 : state.listener.get(), POLLIN, 0});
        for (const NativeWaitable handle : wake_on) fds.push_back({handle, POLLIN, 0});
        const std::size_t fixed = fds.size();
        for (const auto& conn : table.connections()) fds.push_back({conn.socket.get(), POLLIN, 0});

        std::optional<Clock::time_point> wake = table.next_deadline();
        if (state.listener_paused_until && (!wake || *state.listener_paused_until < *wake)) {
            wake = state.listener_paused_until;
        }
        if (give_up && (!wake || *give_up < *wake)) wake = give_up;
        const int timeout = wake ? static_cast<int>(frame_detail::wait_ms(wake, now, INT_MAX)) : -1;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_error("poll", errno);
        }

        now = Clock::now();
        for (std::size_t i = 0; i < table.connections().size(); ++i) {
            table.connections()[i].ready = fds[fixed + i].revents != 0;
        }
        if (fds[0].revents != 0 && !accept_pending(state.listener.get(), table, state.chunk, now)) {
            state.listener_paused_until = now + std::chrono::milliseconds(100);
        }
        for (std::size_t i = 0; i < table.connections().size() && table.may_read(); ++i) {
            auto& conn = table.connections()[i];
            if (conn.closed || !conn.ready) continue;
            conn.ready = false;
            read_connection(table, i, state.chunk, now);
        }
        const bool woken =
            std::any_of(fds.begin() + 1, fds.begin() + static_cast<std::ptrdiff_t>(fixed),
                        [](const pollfd& fd) { return fd.revents != 0; });
        if (auto batch = frame_detail::end_turn(table, state.awaiting_ack, woken, give_up, now)) {
            return std::move(*batch);
        }
    }
}

void FrameServer::acknowledge(const std::vector<bool>& stored) {
    frame_detail::acknowledge_batch(state_->awaiting_ack, stored, [](const UniqueFd& socket) {
        (void)send_now(socket.get(), frame_detail::ACK);
    });
}

void FrameServer::close() {
    State& state = *state_;
    state.listener = UniqueFd();
    frame_detail::close_connections(state.table, state.awaiting_ack);
}

}  // namespace zib
