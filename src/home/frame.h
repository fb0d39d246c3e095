#pragma once
// The delivery frame written to a listening perch: a 4-byte big-endian
// payload length, then the payload.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/result.h"

namespace zib {

// "__REPLY_TO__:" + sender + LF + text + LF, or text + LF for an empty sender.
std::string compose_wire_message(std::string_view sender_id, std::string_view text);

// The length in bytes of compose_wire_message(sender_id, text), computed
// without building it.
std::uint64_t wire_message_size(std::string_view sender_id, std::string_view text);

// The 4-byte big-endian length field of a payload of `payload_size` bytes;
// a payload of 2^32 bytes or more does not fit and is refused.
Result<std::array<char, 4>, IoError> frame_length_prefix(std::uint64_t payload_size);

// The whole frame: length prefix and payload. A payload of 2^32 bytes or more
// is refused with an error before anything is built.
Result<std::string, IoError> compose_frame(std::string_view sender_id, std::string_view text);

// Writes one frame on the connected stream. A refused payload writes nothing.
Result<Unit, IoError> send_framed_message(TcpStream& stream, std::string_view sender_id,
                                          std::string_view text);

}  // namespace zib
