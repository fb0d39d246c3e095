// The delivery frame: one length-prefixed payload per connection, the
// payload carrying an optional reply-address line in front of the text; and
// the sender's side of the challenge and response that opens a delivery to
// a perch.

#include "home/frame.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "base/random.h"
#include "base/utf8.h"

namespace zib {
namespace {

constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
constexpr std::string_view IN_REPLY_TO_PREFIX = "__IN_REPLY_TO__:";
constexpr std::uint64_t FRAME_PAYLOAD_LIMIT = std::uint64_t{1} << 32;
static_assert(FRAME_PAYLOAD_MAX_BYTES ==
              REPLY_TO_PREFIX.size() + FRAME_SENDER_ID_MAX_BYTES + 1 + IN_REPLY_TO_PREFIX.size() +
                  2 * FRAME_MESSAGE_KEY_BYTES + 1 + kMaxMessageBytes + 1);

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// A mark, and a text that begins like the mark line, go behind a mark line.
bool needs_mark_line(std::string_view text, std::string_view reply_to) {
    return !reply_to.empty() || starts_with(text, IN_REPLY_TO_PREFIX);
}

// A text that begins like the reply-address line would be read as one;
// from nobody, it goes behind an explicit empty reply line instead. A mark
// line is read only after a reply line.
bool needs_reply_line(std::string_view sender_id, std::string_view text,
                      std::string_view reply_to) {
    return !sender_id.empty() || starts_with(text, REPLY_TO_PREFIX) ||
           needs_mark_line(text, reply_to);
}

// The bytes of a message key: 16, when it is a key at all.
std::optional<std::vector<unsigned char>> message_key_bytes(std::string_view message_key) {
    auto bytes = hex_bytes(message_key);
    if (!bytes || bytes->size() != FRAME_MESSAGE_KEY_BYTES) return std::nullopt;
    return bytes;
}

// Appends to the caller's buffer instead of returning a string, so compose_frame can place the
// payload directly behind the length prefix without a second copy.
void append_wire_message(std::string& out, std::string_view sender_id, std::string_view text,
                         std::string_view reply_to) {
    if (needs_reply_line(sender_id, text, reply_to)) {
        out.append(REPLY_TO_PREFIX);
        out.append(sender_id);
        out.push_back('\n');
    }
    // A text "__IN_REPLY_TO__:x" from nobody goes out behind an empty reply line and an empty mark
    // line. The parser consumes those two and hands the text back unchanged.
    if (needs_mark_line(text, reply_to)) {
        out.append(IN_REPLY_TO_PREFIX);
        out.append(reply_to);
        out.push_back('\n');
    }
    out.append(text);
    // Added even when the text already ends in a line feed. The parser drops exactly one, so a
    // text "hi" LF keeps its own.
    out.push_back('\n');
}

}  // namespace

std::string compose_wire_message(std::string_view sender_id, std::string_view text,
                                 std::string_view reply_to) {
    std::string payload;
    payload.reserve(static_cast<std::size_t>(wire_message_size(sender_id, text, reply_to)));
    append_wire_message(payload, sender_id, text, reply_to);
    return payload;
}

// Counts the bytes append_wire_message will write. Sender "ab", text "hi", no mark: 2 + 1 for the
// text, 13 + 2 + 1 for the reply line, 19 in all. A 32-digit mark adds 16 + 32 + 1 = 49. Once the
// limit is reached an early return may leave out further lines; such a result only serves to
// refuse the message.
std::uint64_t wire_message_size(std::string_view sender_id, std::string_view text,
                                std::string_view reply_to) {
    // Object sizes stay below 2^63, so these sums cannot overflow 64 bits.
    std::uint64_t size = std::uint64_t{text.size()} + 1;
    const std::uint64_t reply_line = REPLY_TO_PREFIX.size() + std::uint64_t{sender_id.size()} + 1;
    // A text too long for any frame is refused on its length alone, unread.
    if (size >= FRAME_PAYLOAD_LIMIT) return size;
    // A named sender makes the reply line certain, so its length can be counted before the text is
    // looked at.
    if (!sender_id.empty() && size + reply_line >= FRAME_PAYLOAD_LIMIT) return size + reply_line;
    // These conditions must stay the same as in append_wire_message; otherwise the length prefix
    // would disagree with the bytes that follow it.
    if (needs_reply_line(sender_id, text, reply_to)) size += reply_line;
    if (needs_mark_line(text, reply_to)) {
        size += IN_REPLY_TO_PREFIX.size() + std::uint64_t{reply_to.size()} + 1;
    }
    return size;
}

bool is_message_id(std::string_view text) {
    return text.size() == 2 * FRAME_MESSAGE_KEY_BYTES &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::array<char, 4>, Error> frame_length_prefix(std::uint64_t payload_size) {
    if (payload_size >= FRAME_PAYLOAD_LIMIT) {
        return Error{"message of " + std::to_string(payload_size) +
                         " bytes is too long for one frame (limit 4294967295 bytes)",
                     ErrorCode::Invalid};
    }
    const FrameLengthPrefix bytes =
        frame_length_to_prefix(static_cast<std::uint32_t>(payload_size));
    std::array<char, 4> prefix{};
    std::copy(bytes.begin(), bytes.end(), prefix.begin());
    return prefix;
}

namespace {

// `head`, then the frame, in one buffer reserved for both.
Result<std::string, Error> frame_after(std::string_view head, std::string_view sender_id,
                                       std::string_view text, std::string_view reply_to) {
    const std::uint64_t size = wire_message_size(sender_id, text, reply_to);
    Result<std::array<char, 4>, Error> prefix = frame_length_prefix(size);
    if (prefix.is_err()) return std::move(prefix).error();
    std::string bytes;
    bytes.reserve(head.size() + prefix.value().size() + static_cast<std::size_t>(size));
    bytes.append(head);
    bytes.append(prefix.value().data(), prefix.value().size());
    append_wire_message(bytes, sender_id, text, reply_to);
    return bytes;
}

}  // namespace

Result<std::string, Error> compose_frame(std::string_view sender_id, std::string_view text,
                                         std::string_view reply_to) {
    return frame_after({}, sender_id, text, reply_to);
}

Result<Unit, Error> send_framed_message(TcpStream& stream, std::string_view sender_id,
                                        std::string_view text, std::string_view reply_to) {
    // The prefix and the payload go out in one write of the whole frame;
    // nothing is buffered, so there is nothing to flush afterwards.
    Result<std::string, Error> frame = compose_frame(sender_id, text, reply_to);
    if (frame.is_err()) return std::move(frame).error();
    return stream.write_all(frame.value());
}

std::optional<WireMessage> parse_wire_message(std::string_view payload) {
    if (!is_valid_utf8(payload)) return std::nullopt;
    // Removed before the lines are split, so a reply line followed by an empty text yields an
    // empty text and not a line feed.
    if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
    WireMessage message;
    if (payload.substr(0, REPLY_TO_PREFIX.size()) == REPLY_TO_PREFIX) {
        payload.remove_prefix(REPLY_TO_PREFIX.size());
        const std::size_t end = payload.find('\n');
        // Without a line feed, end is npos and substr takes everything: the whole rest is the
        // sender and the text is empty.
        message.from = std::string(payload.substr(0, end));
        if (end != std::string_view::npos)
            payload.remove_prefix(end + 1);
        else
            payload = {};
        // Looked for only directly behind a reply line. In a payload without one, the same words
        // are ordinary text.
        if (starts_with(payload, IN_REPLY_TO_PREFIX)) {
            payload.remove_prefix(IN_REPLY_TO_PREFIX.size());
            const std::size_t mark_end = payload.find('\n');
            const std::string_view mark = payload.substr(0, mark_end);
            // A mark that is not a message id leaves reply_to empty, yet its line is still
            // consumed below. That is how the explicit empty mark line disappears again.
            if (is_message_id(mark)) message.reply_to = std::string(mark);
            if (mark_end != std::string_view::npos)
                payload.remove_prefix(mark_end + 1);
            else
                payload = {};
        }
    }
    message.text = std::string(payload);
    return message;
}

bool is_usable_sender_id(std::string_view sender_id) {
    return sender_id.size() <= FRAME_SENDER_ID_MAX_BYTES &&
           sender_id.find_first_of("\r\n") == std::string_view::npos;
}

std::optional<std::string> new_message_key() {
    return random_hex(FRAME_MESSAGE_KEY_BYTES);
}

std::optional<ProvenListener> prove_listener(TcpStream& stream, std::string_view proof_key_hex) {
    const auto key = hex_bytes(proof_key_hex);
    FrameNonce nonce{};
    if (!key || key->empty() || !fill_random(nonce)) return std::nullopt;
    std::string hello(FRAME_HELLO_MAGIC.begin(), FRAME_HELLO_MAGIC.end());
    hello.append(nonce.begin(), nonce.end());
    if (stream.write_all(hello).is_err()) return std::nullopt;

    // The proof of our nonce, then the listener's own nonce to answer.
    auto reply = stream.read_exact(FRAME_PROOF_BYTES + FRAME_NONCE_BYTES, FRAME_PROOF_TIMEOUT);
    if (reply.is_err()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(reply.value().data());
    const std::span<const unsigned char> proof(bytes, FRAME_PROOF_BYTES);
    const std::span<const unsigned char> challenge(bytes + FRAME_PROOF_BYTES, FRAME_NONCE_BYTES);
    if (!constant_time_equal(frame_listener_proof(*key, nonce), proof)) return std::nullopt;
    return ProvenListener{frame_sender_proof(*key, challenge)};
}

Result<std::string, Error> compose_delivery(const ProvenListener& listener,
                                            std::string_view message_key,
                                            std::string_view sender_id, std::string_view text,
                                            std::string_view reply_to) {
    const auto key = message_key_bytes(message_key);
    if (!key) return Error{"not a message key: " + std::string(message_key), ErrorCode::Invalid};
    // One buffer, written at once: the frame does not wait behind the
    // answer for the listener's acknowledgement of it.
    std::string head(listener.answer.begin(), listener.answer.end());
    head.append(key->begin(), key->end());
    return frame_after(head, sender_id, text, reply_to);
}

HelloDelivery deliver_with_hello(TcpStream& stream, std::string_view proof_key_hex,
                                 std::string_view message_key, std::string_view sender_id,
                                 std::string_view text, std::string_view reply_to) {
    // What cannot be sent is known before anything is written.
    if (!message_key_bytes(message_key) ||
        frame_length_prefix(wire_message_size(sender_id, text, reply_to)).is_err()) {
        return HelloDelivery::NotProven;
    }
    const std::optional<ProvenListener> listener = prove_listener(stream, proof_key_hex);
    if (!listener) return HelloDelivery::NotProven;
    Result<std::string, Error> delivery =
        compose_delivery(*listener, message_key, sender_id, text, reply_to);
    if (delivery.is_err() || stream.write_all(delivery.value()).is_err()) {
        return HelloDelivery::NotStored;
    }
    auto ack = stream.read_exact(1, FRAME_ACK_TIMEOUT);
    if (ack.is_err() || static_cast<unsigned char>(ack.value()[0]) != FRAME_ACK_BYTE) {
        return HelloDelivery::NotStored;
    }
    return HelloDelivery::Stored;
}

}  // namespace zib
