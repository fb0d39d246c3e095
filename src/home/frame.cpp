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

constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
constexpr std::uint64_t FRAME_PAYLOAD_LIMIT = std::uint64_t{1} << 32;

// A text that begins like the reply-address line would be read as one;
// from nobody, it goes behind an explicit empty reply line instead.
bool needs_reply_line(std::string_view sender_id, std::string_view text) {
    return !sender_id.empty() || text.substr(0, REPLY_TO_PREFIX.size()) == REPLY_TO_PREFIX;
}

// A message key as the hello's nonce: its bytes, when it is a key at all.
std::optional<std::vector<unsigned char>> hello_nonce(std::string_view message_key) {
    auto nonce = hex_bytes(message_key);
    if (!nonce || nonce->size() != FRAME_HELLO_NONCE_BYTES) return std::nullopt;
    return nonce;
}

std::string hello_bytes(const std::vector<unsigned char>& nonce) {
    std::string hello(FRAME_HELLO_MAGIC.begin(), FRAME_HELLO_MAGIC.end());
    hello.append(nonce.begin(), nonce.end());
    return hello;
}

void append_wire_message(std::string& out, std::string_view sender_id, std::string_view text) {
    if (needs_reply_line(sender_id, text)) {
        out.append(REPLY_TO_PREFIX);
        out.append(sender_id);
        out.push_back('\n');
    }
    out.append(text);
    out.push_back('\n');
}

}  // namespace

std::string compose_wire_message(std::string_view sender_id, std::string_view text) {
    std::string payload;
    payload.reserve(static_cast<std::size_t>(wire_message_size(sender_id, text)));
    append_wire_message(payload, sender_id, text);
    return payload;
}

std::uint64_t wire_message_size(std::string_view sender_id, std::string_view text) {
    // Object sizes stay below 2^63, so these sums cannot overflow 64 bits.
    std::uint64_t size = std::uint64_t{text.size()} + 1;
    // A text too long for any frame is refused on its length alone, unread.
    if (size < FRAME_PAYLOAD_LIMIT && needs_reply_line(sender_id, text)) {
        size += REPLY_TO_PREFIX.size() + std::uint64_t{sender_id.size()} + 1;
    }
    return size;
}

Result<std::array<char, 4>, Error> frame_length_prefix(std::uint64_t payload_size) {
    if (payload_size >= FRAME_PAYLOAD_LIMIT) {
        return Error{"message of " + std::to_string(payload_size) +
                     " bytes is too long for one frame (limit 4294967295 bytes)"};
    }
    const FrameLengthPrefix bytes =
        frame_length_to_prefix(static_cast<std::uint32_t>(payload_size));
    std::array<char, 4> prefix{};
    std::copy(bytes.begin(), bytes.end(), prefix.begin());
    return prefix;
}

Result<std::string, Error> compose_frame(std::string_view sender_id, std::string_view text) {
    Result<std::array<char, 4>, Error> prefix =
        frame_length_prefix(wire_message_size(sender_id, text));
    if (prefix.is_err()) return std::move(prefix).error();
    std::string frame;
    frame.reserve(prefix.value().size() +
                  static_cast<std::size_t>(wire_message_size(sender_id, text)));
    frame.append(prefix.value().data(), prefix.value().size());
    append_wire_message(frame, sender_id, text);
    return frame;
}

Result<Unit, Error> send_framed_message(TcpStream& stream, std::string_view sender_id,
                                        std::string_view text) {
    // The prefix and the payload go out in one write of the whole frame;
    // nothing is buffered, so there is nothing to flush afterwards.
    Result<std::string, Error> frame = compose_frame(sender_id, text);
    if (frame.is_err()) return std::move(frame).error();
    return stream.write_all(frame.value());
}

std::optional<WireMessage> parse_wire_message(std::string_view payload) {
    if (!is_valid_utf8(payload)) return std::nullopt;
    if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
    WireMessage message;
    if (payload.substr(0, REPLY_TO_PREFIX.size()) == REPLY_TO_PREFIX) {
        payload.remove_prefix(REPLY_TO_PREFIX.size());
        const std::size_t end = payload.find('\n');
        message.from = std::string(payload.substr(0, end));
        if (end != std::string_view::npos)
            payload.remove_prefix(end + 1);
        else
            payload = {};
    }
    message.text = std::string(payload);
    return message;
}

bool is_usable_sender_id(std::string_view sender_id) {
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

HelloDelivery deliver_with_hello(TcpStream& stream, std::string_view proof_key_hex,
                                 std::string_view message_key, std::string_view sender_id,
                                 std::string_view text) {
    const auto key = hex_bytes(proof_key_hex);
    const auto nonce = hello_nonce(message_key);
    if (!key || key->empty() || !nonce) return HelloDelivery::NotProven;
    Result<std::string, Error> frame = compose_frame(sender_id, text);
    if (frame.is_err()) return HelloDelivery::NotStored;

    if (stream.write_all(hello_bytes(*nonce)).is_err()) return HelloDelivery::NotProven;
    auto proof = stream.read_exact(Sha256Digest{}.size(), FRAME_PROOF_TIMEOUT);
    if (proof.is_err()) return HelloDelivery::NotProven;
    const Sha256Digest expected = frame_hello_proof(*key, *nonce);
    const auto* got = reinterpret_cast<const unsigned char*>(proof.value().data());
    if (!constant_time_equal(expected, std::span<const unsigned char>(got, proof.value().size()))) {
        return HelloDelivery::NotProven;
    }

    if (stream.write_all(frame.value()).is_err()) return HelloDelivery::NotStored;
    auto ack = stream.read_exact(1, FRAME_ACK_TIMEOUT);
    if (ack.is_err() || static_cast<unsigned char>(ack.value()[0]) != FRAME_ACK_BYTE) {
        return HelloDelivery::NotStored;
    }
    return HelloDelivery::Stored;
}

}  // namespace zib
