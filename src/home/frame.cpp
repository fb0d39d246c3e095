// The delivery frame: one length-prefixed payload per connection, the
// payload carrying an optional reply-address line in front of the text.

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

// The composer and the parser share these two line heads, and their order on the wire is fixed:
// reply line, mark line, text. Sender "ab" with text "hi" and no mark gives "__REPLY_TO__:ab", LF,
// "hi", LF.
constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
constexpr std::string_view IN_REPLY_TO_PREFIX = "__IN_REPLY_TO__:";
// This is the first length that no longer fits four bytes, so sizes are tested with >= and
// 4294967295 is the largest accepted.
constexpr std::uint64_t FRAME_PAYLOAD_LIMIT = std::uint64_t{1} << 32;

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

// A message key as the hello's nonce: its bytes, when it is a key at all.
std::optional<std::vector<unsigned char>> hello_nonce(std::string_view message_key) {
    // A key that decodes to the wrong number of bytes is refused like one that is not hex, so a
    // hello built from the result has one fixed length.
    auto nonce = hex_bytes(message_key);
    if (!nonce || nonce->size() != FRAME_HELLO_NONCE_BYTES) return std::nullopt;
    return nonce;
}

std::string hello_bytes(const std::vector<unsigned char>& nonce) {
    std::string hello(FRAME_HELLO_MAGIC.begin(), FRAME_HELLO_MAGIC.end());
    hello.append(nonce.begin(), nonce.end());
    return hello;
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
    return text.size() == 2 * FRAME_HELLO_NONCE_BYTES &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::array<char, 4>, Error> frame_length_prefix(std::uint64_t payload_size) {
    if (payload_size >= FRAME_PAYLOAD_LIMIT) {
        return Error{"message of " + std::to_string(payload_size) +
                     " bytes is too long for one frame (limit 4294967295 bytes)"};
    }
    // The cast is lossless only after the check above: 2^32 itself would wrap to a length of 0.
    const FrameLengthPrefix bytes =
        frame_length_to_prefix(static_cast<std::uint32_t>(payload_size));
    std::array<char, 4> prefix{};
    std::copy(bytes.begin(), bytes.end(), prefix.begin());
    return prefix;
}

Result<std::string, Error> compose_frame(std::string_view sender_id, std::string_view text,
                                         std::string_view reply_to) {
    // The size is settled first, so an oversized message is refused before the frame's memory is
    // reserved.
    const std::uint64_t size = wire_message_size(sender_id, text, reply_to);
    Result<std::array<char, 4>, Error> prefix = frame_length_prefix(size);
    if (prefix.is_err()) return std::move(prefix).error();
    std::string frame;
    frame.reserve(prefix.value().size() + static_cast<std::size_t>(size));
    frame.append(prefix.value().data(), prefix.value().size());
    append_wire_message(frame, sender_id, text, reply_to);
    return frame;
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
    // A sender "a" LF "b" would be read back as sender "a" with a text starting with "b". The
    // empty id passes, as it stands for no sender.
    return sender_id.find_first_of("\r\n") == std::string_view::npos;
}

std::optional<std::string> compose_hello(std::string_view message_key) {
    const auto nonce = hello_nonce(message_key);
    if (!nonce) return std::nullopt;
    return hello_bytes(*nonce);
}

std::optional<std::string> new_message_key() {
    return random_hex(FRAME_HELLO_NONCE_BYTES);
}

// Runs in a strict order: check the keys, compose the frame, send the hello, verify the proof,
// send the frame, await the acknowledgement. The text and the sender id leave only after the proof
// has matched.
HelloDelivery deliver_with_hello(TcpStream& stream, std::string_view proof_key_hex,
                                 std::string_view message_key, std::string_view sender_id,
                                 std::string_view text, std::string_view reply_to) {
    const auto key = hex_bytes(proof_key_hex);
    const auto nonce = hello_nonce(message_key);
    // An empty key is refused along with an undecodable one, since a proof made with it would rest
    // on no secret.
    if (!key || key->empty() || !nonce) return HelloDelivery::NotProven;
    Result<std::string, Error> frame = compose_frame(sender_id, text, reply_to);
    // Composed before the hello, so a message too long for a frame ends here with nothing written
    // to the stream.
    if (frame.is_err()) return HelloDelivery::NotStored;

    if (stream.write_all(hello_bytes(*nonce)).is_err()) return HelloDelivery::NotProven;
    auto proof = stream.read_exact(Sha256Digest{}.size(), FRAME_PROOF_TIMEOUT);
    if (proof.is_err()) return HelloDelivery::NotProven;
    const Sha256Digest expected = frame_hello_proof(*key, *nonce);
    const auto* got = reinterpret_cast<const unsigned char*>(proof.value().data());
    // The comparison takes the same time wherever the first difference lies, so its duration does
    // not tell how much of a wrong proof was right.
    if (!constant_time_equal(expected, std::span<const unsigned char>(got, proof.value().size()))) {
        return HelloDelivery::NotProven;
    }

    // From here on a failure is NotStored, because part or all of the frame may already have
    // reached the perch.
    if (stream.write_all(frame.value()).is_err()) return HelloDelivery::NotStored;
    auto ack = stream.read_exact(1, FRAME_ACK_TIMEOUT);
    // The error test must come first, as the byte exists only on success. The cast matters where
    // char is signed: a byte above 127 would otherwise compare as negative. A late or lost
    // acknowledgement also ends here, so NotStored does not prove that the perch has no copy.
    if (ack.is_err() || static_cast<unsigned char>(ack.value()[0]) != FRAME_ACK_BYTE) {
        return HelloDelivery::NotStored;
    }
    return HelloDelivery::Stored;
}

}  // namespace zib
