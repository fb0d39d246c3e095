// The frame server on POSIX systems: one thread, one poll(2) over the
// non-blocking listener, the connections, a signalfd for SIGINT, SIGTERM and
// SIGHUP, the stop file's directory watch and the watched process. The poll
// wakes at the nearest connection deadline, or within a second when a stop
// can only be probed. All descriptors are close-on-exec.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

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
#include "base/fs_util.h"
#include "base/net_internal.h"
#include "base/random.h"
#include "base/signal_drain_posix.h"
#include "base/unique_handle.h"
#include "base/watch.h"

namespace zib {
namespace {

using frame_detail::Clock;
using Table = frame_detail::ConnectionTable<UniqueFd>;

Error os_error(const char* what, int code) {
    return Error{std::string(what) + ": " + std::generic_category().message(code), ErrorCode::Io};
}

// The signals the server holds for run().
sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Blocks the held signals in the calling thread for the object's life, then
// gives the thread its former mask back.
class SignalBlock {
  public:
    SignalBlock() {
        const sigset_t set = held_signals();
        ok_ = ::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    }
    ~SignalBlock() {
        if (ok_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
    bool ok() const { return ok_; }

  private:
    sigset_t old_;
    bool ok_ = false;
};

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
    UniqueFd signals;  // a signalfd for the held signals
    sigset_t old_mask;
    ~State() {
        if (signals.valid()) discard_pending_signals(signals.get());
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

FrameServer::FrameServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameServer::FrameServer(FrameServer&&) noexcept = default;
FrameServer& FrameServer::operator=(FrameServer&&) noexcept = default;
FrameServer::~FrameServer() = default;

Result<FrameServer, Error> FrameServer::bind_loopback() {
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

    const sigset_t set = held_signals();
    UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals.valid()) return os_error("signalfd", errno);
    auto state = std::make_unique<State>();
    if (!fill_random(state->proof_key)) {
        return Error{"no random bytes for the proof key", ErrorCode::Io};
    }
    // Blocked last: from here on the state's destructor gives the mask back.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, &state->old_mask); error != 0) {
        // Nothing was blocked; the destructor sets the mask the thread has.
        ::pthread_sigmask(SIG_SETMASK, nullptr, &state->old_mask);
        return os_error("pthread_sigmask", error);
    }
    state->listener = std::move(listener);
    state->port = ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    state->signals = std::move(signals);
    return FrameServer(std::move(state));
}

std::string FrameServer::address() const {
    return "127.0.0.1:" + std::to_string(state_->port);
}

std::string FrameServer::proof_key_hex() const {
    return hex_text(state_->proof_key);
}

StopReason FrameServer::serve(const FrameServerStops& stops, const FrameBatchHandler& on_frames,
                              const FrameServerLimits& limits) {
    State& state = *state_;
    // However it ends, nothing is accepted any more: connections still
    // waiting in the system's queue are refused when the listener closes.
    struct CloseListener {
        UniqueFd& listener;
        ~CloseListener() { listener = UniqueFd(); }
    } close_listener{state.listener};
    if (!state.listener.valid()) return StopReason::Error;
    // The signalfd sees only signals blocked in the thread that reads it,
    // which need not be the one that bound the server.
    const SignalBlock block;
    if (!block.ok()) return StopReason::Error;

    frame_detail::StopWatches watches;
    if (const auto stopped = frame_detail::open_stop_watches(stops, watches)) return *stopped;

    Table table(limits, state.proof_key);
    std::vector<char> chunk(frame_detail::READ_CHUNK);
    std::vector<pollfd> fds;
    std::optional<Clock::time_point> listener_paused_until;
    while (true) {
        // The fixed entries first, then one per connection in table order.
        fds.clear();
        Clock::time_point now = Clock::now();
        if (listener_paused_until && *listener_paused_until <= now) listener_paused_until.reset();
        fds.push_back({listener_paused_until ? -1 : state.listener.get(), POLLIN, 0});
        fds.push_back({state.signals.get(), POLLIN, 0});
        fds.push_back({watches.dir ? watches.dir->native() : -1, POLLIN, 0});
        fds.push_back({watches.process_notifies ? watches.process->native() : -1, POLLIN, 0});
        fds.push_back({stops.stop != nullptr ? stops.stop->native() : -1, POLLIN, 0});
        constexpr std::size_t fixed = 5;
        for (const auto& conn : table.connections()) fds.push_back({conn.socket.get(), POLLIN, 0});

        std::optional<Clock::time_point> wake = table.next_deadline();
        if (listener_paused_until && (!wake || *listener_paused_until < *wake)) {
            wake = listener_paused_until;
        }
        const long long cap = watches.probing ? 1000 : INT_MAX;
        const int timeout = static_cast<int>(frame_detail::wait_ms(wake, now, cap));
        const int ready = ::poll(fds.data(), fds.size(), wake || watches.probing ? timeout : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return StopReason::Error;
        }

        now = Clock::now();
        for (std::size_t i = 0; i < table.connections().size(); ++i) {
            table.connections()[i].ready = fds[fixed + i].revents != 0;
        }
        if (fds[0].revents != 0 && !accept_pending(state.listener.get(), table, chunk, now)) {
            listener_paused_until = now + std::chrono::milliseconds(100);
        }
        for (std::size_t i = 0; i < table.connections().size() && table.may_read(); ++i) {
            auto& conn = table.connections()[i];
            if (conn.closed || !conn.ready) continue;
            conn.ready = false;
            read_connection(table, i, chunk, now);
        }
        table.close_late(now);
        table.sweep();
        frame_detail::hand_over_batch(table.take_batch(), on_frames, [](const UniqueFd& socket) {
            const char ack = static_cast<char>(FRAME_ACK_BYTE);
            (void)send_now(socket.get(), std::string_view(&ack, 1));
        });

        if (fds[4].revents != 0) return StopReason::Requested;
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            if (::read(state.signals.get(), &info, sizeof info) == sizeof info) {
                return StopReason::Signal;
            }
        }
        if (const auto stopped = frame_detail::stop_after_turn(stops, watches, fds[2].revents != 0,
                                                               fds[3].revents != 0)) {
            return *stopped;
        }
    }
}

}  // namespace zib
