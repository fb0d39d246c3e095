// The delivery frame: one length-prefixed payload per connection, the
// payload carrying an optional reply-address line in front of the text.

#include "home/frame.h"

#include <utility>

namespace zib {
namespace {

constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
constexpr std::uint64_t FRAME_PAYLOAD_LIMIT = std::uint64_t{1} << 32;

void append_wire_message(std::string& out, std::string_view sender_id, std::string_view text) {
    if (!sender_id.empty()) {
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
    if (!sender_id.empty()) size += REPLY_TO_PREFIX.size() + std::uint64_t{sender_id.size()} + 1;
    return size;
}

Result<std::array<char, 4>, IoError> frame_length_prefix(std::uint64_t payload_size) {
    if (payload_size >= FRAME_PAYLOAD_LIMIT) {
        return IoError{"message of " + std::to_string(payload_size) +
                       " bytes is too long for one frame (limit 4294967295 bytes)"};
    }
    const auto length = static_cast<std::uint32_t>(payload_size);
    return std::array<char, 4>{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                               static_cast<char>(length >> 8), static_cast<char>(length)};
}

Result<std::string, IoError> compose_frame(std::string_view sender_id, std::string_view text) {
    Result<std::array<char, 4>, IoError> prefix =
        frame_length_prefix(wire_message_size(sender_id, text));
    if (prefix.is_err()) return std::move(prefix).error();
    std::string frame;
    frame.reserve(prefix.value().size() +
                  static_cast<std::size_t>(wire_message_size(sender_id, text)));
    frame.append(prefix.value().data(), prefix.value().size());
    append_wire_message(frame, sender_id, text);
    return frame;
}

Result<Unit, IoError> send_framed_message(TcpStream& stream, std::string_view sender_id,
                                          std::string_view text) {
    // The prefix and the payload go out in one write of the whole frame;
    // nothing is buffered, so there is nothing to flush afterwards.
    Result<std::string, IoError> frame = compose_frame(sender_id, text);
    if (frame.is_err()) return std::move(frame).error();
    return stream.write_all(frame.value());
}

}  // namespace zib
