#pragma once
// What the two platform files of the frame server share: assembling one
// connection's frame from the bytes as they arrive, and the table of open
// connections with its limits (deadlines, the connection cap, the cap on
// buffered bytes). The platform files only move bytes and sockets; every
// decision about which connection to keep is made here.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/frame_server.h"
#include "base/fs_util.h"
#include "base/watch.h"

namespace zib::frame_detail {

using Clock = std::chrono::steady_clock;

// The most one read takes from a connection.
inline constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;
// The most one connection is read in one turn of the loop, so that one fast
// sender does not hold the others back.
inline constexpr std::size_t READ_PER_TURN = 16 * READ_CHUNK;

// One connection's frame so far: an optional hello (the magic, then the
// nonce), the length prefix, then the payload. The payload grows as its
// bytes arrive; the announced length is never reserved up front.
class FrameAssembly {
  public:
    enum class Step { More, Hello, Complete, TooLong };

    // How many bytes the next read may take: the rest of the part being
    // read (the prefix, the hello's nonce, the payload), at most READ_CHUNK.
    // Bytes past the frame are never read.
    std::size_t wanted() const {
        if (in_hello_) return nonce_.size() - nonce_got_;
        if (prefix_got_ < prefix_.size()) return prefix_.size() - prefix_got_;
        return std::min<std::size_t>(length_ - payload_.size(), READ_CHUNK);
    }

    // Takes bytes just read (at most wanted()). Hello once a hello's nonce
    // is complete (only when `hello_allowed`, and only first on the
    // connection); TooLong as soon as the prefix announces more than
    // `max_frame_bytes`.
    Step take(std::string_view bytes, std::uint32_t max_frame_bytes, bool hello_allowed) {
        if (in_hello_) {
            const std::size_t n = std::min(bytes.size(), nonce_.size() - nonce_got_);
            for (std::size_t i = 0; i < n; ++i) {
                nonce_[nonce_got_++] = static_cast<unsigned char>(bytes[i]);
            }
            if (nonce_got_ < nonce_.size()) return Step::More;
            in_hello_ = false;
            return Step::Hello;
        }
        if (prefix_got_ < prefix_.size()) {
            const std::size_t n = std::min(bytes.size(), prefix_.size() - prefix_got_);
            for (std::size_t i = 0; i < n; ++i) {
                prefix_[prefix_got_++] = static_cast<unsigned char>(bytes[i]);
            }
            bytes.remove_prefix(n);
            if (prefix_got_ < prefix_.size()) return Step::More;
            if (hello_allowed && !hello_seen_ && prefix_ == FRAME_HELLO_MAGIC) {
                hello_seen_ = true;
                in_hello_ = true;
                prefix_got_ = 0;
                return Step::More;
            }
            length_ = frame_length_from_prefix(prefix_);
            if (length_ > max_frame_bytes) return Step::TooLong;
        }
        const std::size_t n = std::min<std::size_t>(bytes.size(), length_ - payload_.size());
        payload_.append(bytes.data(), n);
        return payload_.size() == length_ ? Step::Complete : Step::More;
    }

    std::size_t buffered() const { return prefix_got_ + nonce_got_ + payload_.size(); }
    std::string release_payload() { return std::exchange(payload_, std::string()); }
    const std::array<unsigned char, FRAME_HELLO_NONCE_BYTES>& nonce() const { return nonce_; }

  private:
    FrameLengthPrefix prefix_{};
    std::size_t prefix_got_ = 0;
    std::uint32_t length_ = 0;
    std::string payload_;
    std::array<unsigned char, FRAME_HELLO_NONCE_BYTES> nonce_{};
    std::size_t nonce_got_ = 0;
    bool in_hello_ = false;
    bool hello_seen_ = false;
};

// A frame completed in this turn. The connection of a frame that came with
// a hello travels with it, to take the acknowledgement once the frame is
// stored; a default socket otherwise.
template <class Socket>
struct CompletedFrame {
    ReceivedFrame frame;
    Socket socket;
};

// One accepted connection. `Socket` is the platform's owning socket guard,
// which closes the socket when it goes (a default one holds none).
template <class Socket>
struct Connection {
    Socket socket;
    FrameAssembly frame;
    Clock::time_point deadline;    // the frame must be complete by then
    Clock::time_point last_heard;  // accept, or the last byte read
    bool ready = false;            // to be read in this turn
    // Had its first read: only such connections are closed to make room, so
    // that a frame that was waiting in the system's queue is never dropped
    // unread.
    bool read_once = false;
    bool closed = false;  // removed from the table at the end of the turn
    // The hello's proof, to be written to the peer before anything more is
    // read; empty when there is nothing to write.
    std::string reply;
    std::string nonce_hex;  // the hello's nonce, once one came
    Clock::time_point hello_at{};
};

// The open connections and the frames completed in the current turn. A
// connection closed during a turn keeps its place (so indices stay valid)
// until sweep().
template <class Socket>
class ConnectionTable {
  public:
    // With no proof key, hellos are not recognised: their bytes are taken
    // for a frame's length (and refused as too long).
    ConnectionTable(const FrameServerLimits& limits, std::span<const unsigned char> proof_key)
        : limits_(limits), proof_key_(proof_key.begin(), proof_key.end()) {}

    std::vector<Connection<Socket>>& connections() { return connections_; }
    std::size_t open_count() const { return open_; }

    // Whether a connection may be accepted now: below the cap, or at it
    // with a connection that can be closed to make room.
    bool has_room() const {
        const std::size_t cap = std::max<std::size_t>(limits_.max_connections, 1);
        if (open_ < cap) return true;
        return std::any_of(connections_.begin(), connections_.end(),
                           [](const Connection<Socket>& c) { return !c.closed && c.read_once; });
    }

    // Adds a connection just accepted and returns its index; the caller
    // reads it at once (a sender's whole frame is usually waiting). At the
    // cap, the connection silent the longest is closed first, so that silent
    // connections cannot keep a sender out.
    std::size_t add(Socket socket, Clock::time_point now) {
        const std::size_t cap = std::max<std::size_t>(limits_.max_connections, 1);
        while (open_ >= cap && close_longest_silent()) {
        }
        Connection<Socket> conn;
        conn.socket = std::move(socket);
        conn.deadline = now + limits_.read_deadline;
        conn.last_heard = now;
        conn.ready = true;
        connections_.push_back(std::move(conn));
        ++open_;
        return connections_.size() - 1;
    }

    // Closes the open connection silent the longest among those read at
    // least once; false when there is none.
    bool close_longest_silent() {
        std::optional<std::size_t> oldest;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].closed || !connections_[i].read_once) continue;
            if (!oldest || connections_[i].last_heard < connections_[*oldest].last_heard) {
                oldest = i;
            }
        }
        if (!oldest) return false;
        close(*oldest);
        return true;
    }

    // Whether reading more in this turn is allowed: not while the frames of
    // this turn and the partial frames together hold the cap of buffered
    // bytes. The frames are handed over first and reading goes on in the next
    // turn. With no frame waiting, reading is always allowed (take() keeps
    // the partial frames under the cap).
    bool may_read() const {
        return batch_bytes_ == 0 || batch_bytes_ + buffered() < limits_.max_buffered_bytes;
    }

    // Takes the bytes just read from connection `index`; false when the
    // connection is closed now: its frame complete (a frame that came with
    // a hello keeps its socket in the batch), refused as too long, or
    // dropped to keep the buffered bytes under their cap (which may close
    // other connections too: the ones holding the most). After a hello the
    // connection's reply holds the proof, for the caller to write.
    bool take(std::size_t index, std::string_view bytes, Clock::time_point now) {
        Connection<Socket>& conn = connections_[index];
        conn.last_heard = now;
        switch (conn.frame.take(bytes, limits_.max_frame_bytes, !proof_key_.empty())) {
            case FrameAssembly::Step::TooLong:
                close(index);
                return false;
            case FrameAssembly::Step::Hello: {
                const Sha256Digest proof = frame_hello_proof(proof_key_, conn.frame.nonce());
                conn.reply.assign(proof.begin(), proof.end());
                conn.nonce_hex = hex_text(conn.frame.nonce());
                conn.hello_at = now;
                break;
            }
            case FrameAssembly::Step::Complete: {
                batch_bytes_ += conn.frame.buffered();
                CompletedFrame<Socket> done;
                done.frame.payload = conn.frame.release_payload();
                done.frame.hello_at = conn.hello_at;
                if (!conn.nonce_hex.empty()) {
                    done.frame.nonce = std::move(conn.nonce_hex);
                    done.socket = std::move(conn.socket);
                }
                batch_.push_back(std::move(done));
                close(index);
                return false;
            }
            case FrameAssembly::Step::More:
                break;
        }
        while (buffered() > limits_.max_buffered_bytes) close(largest_buffer());
        return !conn.closed;
    }

    // Closes connection `index`: its frame is dropped.
    void close(std::size_t index) {
        Connection<Socket>& conn = connections_[index];
        if (conn.closed) return;
        conn.socket = Socket();
        conn.frame = FrameAssembly();
        conn.closed = true;
        --open_;
    }

    // Closes every connection whose frame is not complete by its deadline.
    void close_late(Clock::time_point now) {
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (!connections_[i].closed && connections_[i].deadline <= now) close(i);
        }
    }

    // Removes the closed connections.
    void sweep() {
        std::erase_if(connections_, [](const auto& c) { return c.closed; });
    }

    // The nearest deadline of an open connection.
    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        for (const auto& c : connections_) {
            if (!c.closed && (!next || c.deadline < *next)) next = c.deadline;
        }
        return next;
    }

    // The frames completed in this turn, in the order they completed; the
    // table starts the next batch empty.
    std::vector<CompletedFrame<Socket>> take_batch() {
        batch_bytes_ = 0;
        return std::exchange(batch_, std::vector<CompletedFrame<Socket>>());
    }

  private:
    std::size_t buffered() const {
        std::size_t total = 0;
        for (const auto& c : connections_) total += c.frame.buffered();
        return total;
    }

    // The open connection holding the most bytes (called only while some
    // are held).
    std::size_t largest_buffer() const {
        std::size_t largest = 0;
        for (std::size_t i = 1; i < connections_.size(); ++i) {
            if (connections_[i].frame.buffered() > connections_[largest].frame.buffered()) {
                largest = i;
            }
        }
        return largest;
    }

    FrameServerLimits limits_;
    std::vector<unsigned char> proof_key_;
    std::vector<Connection<Socket>> connections_;
    std::size_t open_ = 0;
    std::vector<CompletedFrame<Socket>> batch_;
    std::size_t batch_bytes_ = 0;
};

// The watches of a serve's stops. Each is opened before its condition is
// checked, so that nothing that happens in between is missed.
struct StopWatches {
    std::optional<DirWatch> dir;
    std::optional<ProcessWatch> process;
    bool process_notifies = false;
    // Without a notification a stop is probed at least once a second.
    bool probing = false;
};

// Opens the watches of `stops` into `watches`; a stop that holds already
// (the stop file is there, the stop was raised, the watched process is
// gone) comes back instead.
inline std::optional<StopReason> open_stop_watches(const FrameServerStops& stops,
                                                   StopWatches& watches) {
    if (stops.stop_file) {
        std::filesystem::path dir = stops.stop_file->parent_path();
        watches.dir = DirWatch::open(dir.empty() ? std::filesystem::path(".") : dir,
                                     stops.stop_file->filename());
        if (path_exists(*stops.stop_file)) return StopReason::StopFile;
    }
    if (stops.stop != nullptr && stops.stop->raised()) return StopReason::Requested;
    if (stops.watch_pid) {
        watches.process = ProcessWatch::open(*stops.watch_pid);
        if (!watches.process || watches.process->ended()) return StopReason::WatchedProcessEnded;
    }
    watches.process_notifies = watches.process && watches.process->has_notification();
    watches.probing =
        (stops.stop_file && !watches.dir) || (watches.process && !watches.process_notifies);
    return std::nullopt;
}

// After a turn: whether the stop file came or the watched process ended,
// given whether their watches were signalled. Only a change of the stop
// file itself counts: the directory's other entries (the spool the frames
// go to) change all the time.
inline std::optional<StopReason> stop_after_turn(const FrameServerStops& stops,
                                                 StopWatches& watches, bool dir_signalled,
                                                 bool process_signalled) {
    if (stops.stop_file) {
        const bool changed = watches.dir && dir_signalled && watches.dir->drain();
        if ((changed || !watches.dir) && path_exists(*stops.stop_file)) {
            return StopReason::StopFile;
        }
    }
    if (watches.process && (!watches.process_notifies || process_signalled) &&
        watches.process->ended()) {
        return StopReason::WatchedProcessEnded;
    }
    return std::nullopt;
}

// Milliseconds from `now` until `deadline`, rounded up so that a wait never
// wakes before it; 0 once it has passed; at most `cap`.
inline long long wait_ms(std::optional<Clock::time_point> deadline, Clock::time_point now,
                         long long cap) {
    if (!deadline) return cap;
    if (*deadline <= now) return 0;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return std::min(left, cap);
}

// Hands a turn's frames to the handler and acknowledges the stored ones
// that came with a hello, through `send_ack` (a non-blocking write of the
// one byte to the frame's socket). Every socket of the batch closes when it
// returns.
template <class Socket, class SendAck>
void hand_over_batch(std::vector<CompletedFrame<Socket>>&& batch,
                     const FrameBatchHandler& on_frames, SendAck&& send_ack) {
    if (batch.empty()) return;
    std::vector<ReceivedFrame> frames;
    frames.reserve(batch.size());
    for (CompletedFrame<Socket>& done : batch) frames.push_back(std::move(done.frame));
    const std::vector<bool> stored = on_frames(frames);
    for (std::size_t i = 0; i < batch.size() && i < stored.size(); ++i) {
        if (stored[i] && batch[i].socket.valid()) send_ack(batch[i].socket);
    }
}

}  // namespace zib::frame_detail
