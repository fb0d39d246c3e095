#pragma once
// The delivery frame written to a listening perch: a 4-byte big-endian
// payload length, then the payload; and, for a perch that advertises a
// proof key, the hello and acknowledgement around it (base/frame_server.h
// has their bytes).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/result.h"

namespace zib {

// "__REPLY_TO__:" + sender + LF + text + LF, or text + LF for an empty
// sender. A text from nobody that begins with "__REPLY_TO__:" itself gets an
// explicit empty reply line ("__REPLY_TO__:" LF), so that no text can name
// a sender of its own.
//
// A reply carries the id of the message it answers on a second line,
// "__IN_REPLY_TO__:" + id + LF, after the reply line (which is then always
// written). A perch that does not know the mark keeps it as the first line
// of the text, which still reads. A text that begins like the mark itself
// gets an explicit empty mark line, as above.
std::string compose_wire_message(std::string_view sender_id, std::string_view text,
                                 std::string_view reply_to = {});

// A payload read back: a first line "__REPLY_TO__:<id>" gives the sender
// (possibly empty), a mark line after it the message answered (empty for
// none, and for a mark that is not a message id), the final line feed the
// sender added is dropped.
struct WireMessage {
    std::string from;
    std::string text;
    std::string reply_to;
};

// A message id as the toolkit makes them: 32 lower-case hex digits.
bool is_message_id(std::string_view text);

// Nothing when the payload is not UTF-8.
std::optional<WireMessage> parse_wire_message(std::string_view payload);

// A sender id that cannot end its reply line early: no line feed and no
// carriage return in it.
bool is_usable_sender_id(std::string_view sender_id);

// The length in bytes of compose_wire_message(sender_id, text), computed
// without building it.
std::uint64_t wire_message_size(std::string_view sender_id, std::string_view text,
                                std::string_view reply_to = {});

// The 4-byte big-endian length field of a payload of `payload_size` bytes;
// a payload of 2^32 bytes or more does not fit and is refused.
Result<std::array<char, 4>, Error> frame_length_prefix(std::uint64_t payload_size);

// The whole frame: length prefix and payload. A payload of 2^32 bytes or more
// is refused with an error before anything is built.
Result<std::string, Error> compose_frame(std::string_view sender_id, std::string_view text,
                                         std::string_view reply_to = {});

// Writes one frame on the connected stream. A refused payload writes nothing.
Result<Unit, Error> send_framed_message(TcpStream& stream, std::string_view sender_id,
                                        std::string_view text, std::string_view reply_to = {});

// How long a sender waits for a perch's proof after its hello, and for the
// acknowledgement after its frame. The perch stores a frame only within
// FRAME_STORE_WINDOW of its hello, so a frame it stores late is stored long
// before the spool forgets the keys of delivered messages (a copy the
// sender queued meanwhile then finds its key there, or the other way round).
inline constexpr std::chrono::milliseconds FRAME_PROOF_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds FRAME_ACK_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds FRAME_STORE_WINDOW{60000};

// The hello that opens a delivery with `message_key` as its nonce: the
// magic, then the key's 16 bytes. Nothing when the key is not 32 hex digits.
std::optional<std::string> compose_hello(std::string_view message_key);

// A fresh message key: 16 random bytes as 32 hex digits, unique across the
// home. It is the hello's nonce and the spool row's message_key. Nothing
// when the system has no random bytes to give.
std::optional<std::string> new_message_key();

enum class HelloDelivery {
    Stored,     // the perch proved itself, took the frame and acknowledged it
    NotProven,  // no valid proof: nothing of the message was written
    NotStored,  // proven, but the frame was not acknowledged in time
};

// Delivers one message to a listener that advertises `proof_key_hex`: the
// hello with the message key as its nonce, the proof checked, the frame,
// the acknowledgement awaited.
HelloDelivery deliver_with_hello(TcpStream& stream, std::string_view proof_key_hex,
                                 std::string_view message_key, std::string_view sender_id,
                                 std::string_view text, std::string_view reply_to = {});

}  // namespace zib
