#pragma once
// The delivery frame written to a listening perch: a 4-byte big-endian
// payload length, then the payload.

#include <string>
#include <string_view>

#include "common/net.h"
#include "common/result.h"

namespace zib {

// "__REPLY_TO__:" + sender + LF + text + LF, or text + LF for an empty sender.
std::string compose_wire_message(std::string_view sender_id, std::string_view text);

// The whole frame: length prefix and payload. A payload of 2^32 bytes or more
// is refused with an error before anything is built.
Result<std::string, IoError> compose_frame(std::string_view sender_id, std::string_view text);

// Writes one frame on the connected stream.
Result<Unit, IoError> send_framed_message(TcpStream& stream, std::string_view sender_id,
                                          std::string_view text);

}  // namespace zib
