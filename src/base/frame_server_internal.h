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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "base/fs_util.h"
#include "base/random.h"

namespace zib::frame_detail {

using Clock = std::chrono::steady_clock;

// The most one read takes from a connection.
inline constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;
// The most one connection is read in one turn of the loop, so that one fast
// sender does not hold the others back.
inline constexpr std::size_t READ_PER_TURN = 16 * READ_CHUNK;

// One connection's exchange so far, part by part: the hello (the magic,
// then the sender's nonce), the sender's answer to the server's challenge,
// the message's key, the frame's length prefix, then the payload. The
// fixed-size parts are held in the object; nothing past the answer is read
// before the answer has been checked, and the payload is made whole, at the
// announced length, when its first byte comes (only a sender that proved
// itself gets that far).
class FrameAssembly {
  public:
    enum class Step {
        More,      // the part being read is not complete yet
        Hello,     // the hello is complete: the caller sets the answer it expects
        Proven,    // the answer is the one expected
        Complete,  // the frame's last byte
        Refused,   // not a hello, or not the expected answer
        TooLong,   // the prefix announces more than the limit
    };

    // How many bytes the next read may take: the rest of the part being
    // read, at most READ_CHUNK of the payload. Bytes past the part (and
    // past the frame) are never read.
    std::size_t wanted() const {
        if (part_ == Part::Payload) return std::min<std::size_t>(length_ - filled_, READ_CHUNK);
        return fixed_part_of(*this).size() - got_;
    }

    // Takes bytes just read: at most wanted(); any beyond are not looked at.
    Step take(std::string_view bytes, std::uint32_t max_frame_bytes) {
        bytes = bytes.substr(0, wanted());
        if (part_ == Part::Done) return Step::Refused;
        if (part_ != Part::Payload) {
            const std::span<unsigned char> part = fixed_part_of(*this);
            for (const char c : bytes) part[got_++] = static_cast<unsigned char>(c);
            return got_ == part.size() ? fixed_part_done(max_frame_bytes) : Step::More;
        }
        // Made at its whole length at once, so that it holds exactly that:
        // a string grown by appends, or reserved step by step, may hold up
        // to twice what it was asked for.
        if (payload_.size() != length_) payload_ = std::string(length_, '\0');
        std::copy(bytes.begin(), bytes.end(), payload_.data() + filled_);
        filled_ += bytes.size();
        return filled_ == length_ ? complete() : Step::More;
    }

    // The answer the sender must give to the server's challenge; without
    // one, every answer is refused.
    void expect_answer(const Sha256Digest& answer) { expected_ = answer; }

    // What the payload holds, on the heap or (before it is made, and for a
    // short one) in the object: its capacity, not its size.
    std::size_t allocated() const { return payload_.capacity(); }

    // How many bytes more than allocated() taking `n` bytes now would
    // hold: the whole payload less what the object holds already, when
    // these are its first.
    std::size_t growth_for(std::size_t n) const {
        if (part_ != Part::Payload || n == 0 || payload_.capacity() >= length_) return 0;
        return length_ - payload_.capacity();
    }

    // The sender's nonce (once the hello is complete) and the message's
    // key (once its part is complete).
    const FrameNonce& nonce() const { return nonce_; }
    const std::array<unsigned char, FRAME_MESSAGE_KEY_BYTES>& message_key() const { return key_; }
    std::string release_payload() { return std::exchange(payload_, std::string()); }

  private:
    // In the order they come.
    enum class Part { Magic, Nonce, Answer, Key, Prefix, Payload, Done };

    // The fixed-size part being read (none in the payload, or once the
    // frame is done), of this object or of a const one.
    template <class Self>
    static auto fixed_part_of(Self& self) -> std::span<
        std::conditional_t<std::is_const_v<Self>, const unsigned char, unsigned char>> {
        using Byte = std::conditional_t<std::is_const_v<Self>, const unsigned char, unsigned char>;
        switch (self.part_) {
            case Part::Magic:
                return std::span<Byte>(self.magic_);
            case Part::Nonce:
                return std::span<Byte>(self.nonce_);
            case Part::Answer:
                return std::span<Byte>(self.answer_);
            case Part::Key:
                return std::span<Byte>(self.key_);
            case Part::Prefix:
                return std::span<Byte>(self.prefix_);
            case Part::Payload:
            case Part::Done:
                break;
        }
        return std::span<Byte>();
    }

    // What the fixed-size part just completed means, and the part after it.
    Step fixed_part_done(std::uint32_t max_frame_bytes) {
        const Part done = part_;
        next(static_cast<Part>(static_cast<int>(part_) + 1));
        switch (done) {
            case Part::Magic:
                return magic_ == FRAME_HELLO_MAGIC ? Step::More : refuse();
            case Part::Nonce:
                return Step::Hello;
            case Part::Answer:
                return expected_ && constant_time_equal(answer_, *expected_) ? Step::Proven
                                                                             : refuse();
            case Part::Key:
                return Step::More;
            case Part::Prefix:
                length_ = frame_length_from_prefix(prefix_);
                if (length_ > max_frame_bytes) return refuse(Step::TooLong);
                return length_ == 0 ? complete() : Step::More;
            case Part::Payload:
            case Part::Done:
                break;
        }
        return refuse();
    }

    void next(Part part) {
        part_ = part;
        got_ = 0;
    }
    Step refuse(Step step = Step::Refused) {
        next(Part::Done);
        return step;
    }
    Step complete() {
        next(Part::Done);
        return Step::Complete;
    }

    Part part_ = Part::Magic;
    std::size_t got_ = 0;  // bytes of the fixed-size part being read
    FrameLengthPrefix magic_{};
    FrameNonce nonce_{};
    Sha256Digest answer_{};
    std::optional<Sha256Digest> expected_;
    std::array<unsigned char, FRAME_MESSAGE_KEY_BYTES> key_{};
    FrameLengthPrefix prefix_{};
    std::uint32_t length_ = 0;
    std::string payload_;
    std::size_t filled_ = 0;  // bytes of the payload read
};

// A frame completed in this turn, with its connection, which takes the
// acknowledgement once the frame is stored.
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
    bool proven = false;  // answered the challenge: the peer holds the key
    bool closed = false;  // removed from the table at the end of the turn
    // The proof and the challenge, to be written to the peer before
    // anything more is read; empty when there is nothing to write.
    std::string reply;
    Clock::time_point hello_at{};
};

// The open connections and the frames completed in the current turn. A
// connection closed during a turn keeps its place (so indices stay valid)
// until sweep().
template <class Socket>
class ConnectionTable {
  public:
    // With no proof key, every hello is refused: nobody can prove to hold it.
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
    // reads it at once (a sender's whole exchange is usually waiting). At
    // the cap, a connection is closed first to make room (see
    // close_longest_silent), so that silent connections cannot keep a sender
    // out.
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
    // least once (of two silent as long, one that has not proved itself);
    // false when there is none. A sender whose bytes keep coming is never
    // the one: a flood of newcomers closes those that hang first.
    bool close_longest_silent() {
        std::optional<std::size_t> oldest;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            const Connection<Socket>& c = connections_[i];
            if (c.closed || !c.read_once) continue;
            if (!oldest) {
                oldest = i;
                continue;
            }
            const Connection<Socket>& o = connections_[*oldest];
            if (c.last_heard < o.last_heard || (c.last_heard == o.last_heard && !c.proven)) {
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
    bool may_read() const { return batch_bytes_ == 0 || allocated() < limits_.max_buffered_bytes; }

    // Takes the bytes just read from connection `index` (at most what its
    // frame wants); false when the connection is closed now: its frame
    // complete (its socket goes with the frame into the batch), refused (not
    // a hello, a wrong answer, too long), or dropped to keep the bytes
    // buffered within their cap (which may close other connections too:
    // those holding the most). After a hello the connection's reply holds
    // the proof and the challenge, for the caller to write.
    bool take(std::size_t index, std::string_view bytes, Clock::time_point now) {
        Connection<Socket>& conn = connections_[index];
        conn.last_heard = now;
        if (!make_room(index, conn.frame.growth_for(bytes.size()))) return false;
        switch (conn.frame.take(bytes, limits_.max_frame_bytes)) {
            case FrameAssembly::Step::Refused:
            case FrameAssembly::Step::TooLong:
                close(index);
                return false;
            case FrameAssembly::Step::Hello:
                if (!challenge(conn, now)) {
                    close(index);
                    return false;
                }
                break;
            case FrameAssembly::Step::Proven:
                conn.proven = true;
                break;
            case FrameAssembly::Step::Complete: {
                batch_bytes_ += conn.frame.allocated();
                CompletedFrame<Socket> done;
                done.frame.key = hex_text(conn.frame.message_key());
                done.frame.hello_at = conn.hello_at;
                done.frame.payload = conn.frame.release_payload();
                done.socket = std::move(conn.socket);
                batch_.push_back(std::move(done));
                close(index);
                return false;
            }
            case FrameAssembly::Step::More:
                break;
        }
        return true;
    }

    // Closes connection `index`: its frame is dropped.
    void close(std::size_t index) {
        Connection<Socket>& conn = connections_[index];
        if (conn.closed) return;
        conn.socket = Socket();
        conn.frame = FrameAssembly();
        conn.reply.clear();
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

    // The bytes the open connections' frames and this turn's complete
    // frames hold, as allocated.
    std::size_t allocated() const {
        std::size_t total = batch_bytes_;
        for (const auto& c : connections_) {
            if (!c.closed) total += c.frame.allocated();
        }
        return total;
    }

    // The frames completed in this turn so far.
    const std::vector<CompletedFrame<Socket>>& batch() const { return batch_; }

    // The frames completed in this turn, in the order they completed; the
    // table starts the next batch empty.
    std::vector<CompletedFrame<Socket>> take_batch() {
        batch_bytes_ = 0;
        return std::exchange(batch_, std::vector<CompletedFrame<Socket>>());
    }

  private:
    // Answers a complete hello: the proof of the sender's nonce and a fresh
    // challenge, whose answer the frame then expects. False when there is no
    // key to prove, or no random bytes for the challenge.
    bool challenge(Connection<Socket>& conn, Clock::time_point now) {
        FrameNonce nonce{};
        if (proof_key_.empty() || !fill_random(nonce)) return false;
        const Sha256Digest proof = frame_listener_proof(proof_key_, conn.frame.nonce());
        conn.reply.assign(proof.begin(), proof.end());
        conn.reply.append(nonce.begin(), nonce.end());
        conn.frame.expect_answer(frame_sender_proof(proof_key_, nonce));
        conn.hello_at = now;
        return true;
    }

    // Makes room for `growth` more bytes on connection `index`: while they
    // would take the bytes held past the cap, the connection holding the
    // most (this one counted with its growth; among equals the one silent
    // the longest) is closed. False when that was `index` itself.
    bool make_room(std::size_t index, std::size_t growth) {
        if (growth == 0) return true;
        while (allocated() + growth > limits_.max_buffered_bytes) {
            std::size_t victim = index;
            std::size_t most = connections_[index].frame.allocated() + growth;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                const Connection<Socket>& c = connections_[i];
                if (i == index || c.closed) continue;
                const std::size_t held = c.frame.allocated();
                if (held > most ||
                    (held == most && c.last_heard < connections_[victim].last_heard)) {
                    victim = i;
                    most = held;
                }
            }
            close(victim);
            if (victim == index) return false;
        }
        return true;
    }

    FrameServerLimits limits_;
    std::vector<unsigned char> proof_key_;
    std::vector<Connection<Socket>> connections_;
    std::size_t open_ = 0;
    std::vector<CompletedFrame<Socket>> batch_;
    std::size_t batch_bytes_ = 0;
};

// Milliseconds from `now` until `deadline`, rounded up so that a wait never
// wakes before it; 0 once it has passed; at most `cap`.
inline long long wait_ms(std::optional<Clock::time_point> deadline, Clock::time_point now,
                         long long cap) {
    if (!deadline) return cap;
    if (*deadline <= now) return 0;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return std::min(left, cap);
}

// Parts a turn's frames from their connections: the frames go to the
// caller, the connections wait in `awaiting` for their acknowledgement.
template <class Socket>
std::vector<ReceivedFrame> part_batch(std::vector<CompletedFrame<Socket>>&& batch,
                                      std::vector<Socket>& awaiting) {
    std::vector<ReceivedFrame> frames;
    frames.reserve(batch.size());
    awaiting.clear();
    awaiting.reserve(batch.size());
    for (CompletedFrame<Socket>& done : batch) {
        frames.push_back(std::move(done.frame));
        awaiting.push_back(std::move(done.socket));
    }
    return frames;
}

// The end of a turn, once its bytes are read: the late connections closed,
// then the frames completed in the turn, when there are; none when the
// caller is to be woken or its time is up; nothing when serving goes on.
template <class Socket>
std::optional<std::vector<ReceivedFrame>> end_turn(ConnectionTable<Socket>& table,
                                                   std::vector<Socket>& awaiting, bool woken,
                                                   std::optional<Clock::time_point> give_up,
                                                   Clock::time_point now) {
    table.close_late(now);
    table.sweep();
    if (!table.batch().empty()) return part_batch(table.take_batch(), awaiting);
    if (woken || (give_up && *give_up <= now)) return std::vector<ReceivedFrame>();
    return std::nullopt;
}

// The acknowledgement as it is written to a connection.
inline constexpr char ACK_BYTES[] = {static_cast<char>(FRAME_ACK_BYTE)};
inline constexpr std::string_view ACK{ACK_BYTES, sizeof ACK_BYTES};

// Acknowledges the stored frames of the batch whose connections wait in
// `awaiting`, through `send_ack` (a non-blocking write of the one byte to
// the frame's socket). Every one of those connections is closed.
template <class Socket, class SendAck>
void acknowledge_batch(std::vector<Socket>& awaiting, const std::vector<bool>& stored,
                       SendAck&& send_ack) {
    for (std::size_t i = 0; i < awaiting.size() && i < stored.size(); ++i) {
        if (stored[i] && awaiting[i].valid()) send_ack(awaiting[i]);
    }
    awaiting.clear();
}

// Closes every open connection with its partial frame, the frames of this
// turn and the connections waiting for their acknowledgement.
template <class Socket>
void close_connections(std::optional<ConnectionTable<Socket>>& table,
                       std::vector<Socket>& awaiting) {
    awaiting.clear();
    if (!table) return;
    for (std::size_t i = 0; i < table->connections().size(); ++i) table->close(i);
    table->sweep();
    (void)table->take_batch();
}

}  // namespace zib::frame_detail
