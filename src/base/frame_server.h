#pragma once
// A loopback TCP server for length-prefixed frames: each connection carries
// one frame, a 4-byte big-endian payload length followed by the payload. It
// knows nothing of what the payloads mean, nor of what ends its owner: it
// serves as long as it is asked to. Platform code is in
// frame_server_posix.cpp (poll over the listener, the connections and the
// handles it is to wake on) and frame_server_win.cpp.
//
// Hostile peers cannot block other senders or grow memory without bound:
// every connection has a read deadline, a frame longer than the limit is
// refused before its payload is read, the number of open connections is
// capped (at the cap the connection silent the longest is closed to make
// room), and so is the total of bytes buffered, counted as allocated. Peers that are not on the
// loopback network are closed at once.
//
// Only a peer that holds the server's proof key may deliver a frame: its
// owner keeps the key where only the owner's own processes can read it.
// Each connection begins with a challenge and response in which each side
// proves that it holds the key without sending it; then come the message's
// key and the frame, and the server tells the sender once the frame is
// stored:
//
//   sender: "ZIB" 0x02, a fresh random 16-byte nonce              (hello)
//   server: HMAC-SHA-256(key, "zib listener proof" + that nonce),  (proof)
//           32 bytes, then a fresh random 16-byte nonce            (challenge)
//   sender: HMAC-SHA-256(key, "zib sender proof" + that nonce),    (answer)
//           32 bytes; the message's 16-byte key; the frame:
//           4-byte big-endian length, payload
//   server: 0x06 once the frame is stored; the connection closes either way
//
// The two proofs are made under different labels, so that neither can be
// passed off as the other, and each answers the other side's fresh nonce,
// so that none can be replayed. The server reads the connection only as far
// as the part it expects next: a peer whose first four bytes are not the
// hello's magic, or whose answer is wrong, is closed at once, before a byte
// of its frame is read, and learns nothing but the server's proof of a
// nonce of its own choosing. The frame's own bytes are those of a frame
// written to a listener that knows no hello. The magic's first four bytes
// read as a length far beyond any frame a server takes, so a server that
// knows no hello refuses it instead of taking it for a frame; and a server
// of this kind closes a connection that begins with anything else, older
// hellos included.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/net.h"
#include "base/result.h"
#include "base/watch.h"

namespace zib {

inline constexpr std::array<unsigned char, 4> FRAME_HELLO_MAGIC = {'Z', 'I', 'B', 0x02};
inline constexpr std::size_t FRAME_NONCE_BYTES = 16;
inline constexpr std::size_t FRAME_MESSAGE_KEY_BYTES = 16;
inline constexpr std::size_t FRAME_PROOF_KEY_BYTES = 32;
inline constexpr std::size_t FRAME_PROOF_BYTES = Sha256Digest{}.size();
inline constexpr unsigned char FRAME_ACK_BYTE = 0x06;

using FrameNonce = std::array<unsigned char, FRAME_NONCE_BYTES>;

// The length prefix in front of a frame's payload: 4 bytes, big-endian. The
// hello's magic takes its place, so the two have one size.
using FrameLengthPrefix = std::array<unsigned char, 4>;
static_assert(FRAME_HELLO_MAGIC.size() == FrameLengthPrefix{}.size());

constexpr FrameLengthPrefix frame_length_to_prefix(std::uint32_t length) {
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

constexpr std::uint32_t frame_length_from_prefix(const FrameLengthPrefix& prefix) {
    return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
           std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}

// The server's proof: its answer to the nonce of a sender's hello.
Sha256Digest frame_listener_proof(std::span<const unsigned char> proof_key,
                                  std::span<const unsigned char> sender_nonce);

// The sender's answer to the server's nonce.
Sha256Digest frame_sender_proof(std::span<const unsigned char> proof_key,
                                std::span<const unsigned char> listener_nonce);

// A frame as the server hands it over: from a sender that proved it holds
// the key.
struct ReceivedFrame {
    std::string payload;  // without the length prefix
    // The message's key as hex (32 digits), as the sender sent it.
    std::string key;
    // When the hello arrived (the sender's wait for the acknowledgement
    // began after it).
    std::chrono::steady_clock::time_point hello_at{};
};

// The bytes buffered are counted as allocated: a frame's payload is made
// whole, at the length its prefix announced, when its first byte is read
// (only a sender that proved itself gets that far).
struct FrameServerLimits {
    std::uint32_t max_frame_bytes = 16u * 1024u * 1024u;
    std::size_t max_connections = 64;
    std::chrono::milliseconds read_deadline{5000};  // from accept to the frame's last byte
    std::size_t max_buffered_bytes = std::size_t{64} * 1024 * 1024;
};

class FrameServer {
  public:
    // Binds 127.0.0.1 with a port chosen by the system and listens.
    static Result<FrameServer, Error> bind_loopback(const FrameServerLimits& limits = {});

    FrameServer(FrameServer&&) noexcept;
    FrameServer& operator=(FrameServer&&) noexcept;
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;
    ~FrameServer();

    // "127.0.0.1:<port>".
    std::string address() const;

    // The key this server proves it holds, as hex: fresh random bytes made
    // by bind_loopback().
    std::string proof_key_hex() const;

    // Serves until frames are complete, and hands over every frame completed
    // in that turn of the loop together, in the order they completed; or,
    // with none, until one of `wake_on` is ready (invalid handles are left
    // out; none is consumed) or `at_most` has passed, and hands over none.
    // Connections stay open from one call to the next. No more bytes are
    // read until the next call, so frames that arrive meanwhile make the
    // next batch (group commit). Connections that do not prove themselves,
    // and truncated, over-long, late and non-loopback frames, are dropped
    // without a word. An error when the server cannot go on (or is closed).
    Result<std::vector<ReceivedFrame>, Error> next_batch(
        const std::vector<NativeWaitable>& wake_on,
        std::optional<std::chrono::milliseconds> at_most = std::nullopt);

    // Tells the senders of the last batch which of its frames are stored,
    // one flag per frame: a stored frame is acknowledged; one whose flag is
    // false (or missing), or whose connection cannot take the
    // acknowledgement at once, is closed without one, and its sender treats
    // it as not stored. Every connection of the batch is closed; the next
    // call of next_batch() closes those of a batch not acknowledged.
    void acknowledge(const std::vector<bool>& stored);

    // Closes the listener and every connection, with their partial frames:
    // connections that were waiting to be accepted are refused, so their
    // senders learn at once that nothing took their frames. The server
    // cannot serve again.
    void close();

    struct State;  // the platform's sockets

  private:
    explicit FrameServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zib
