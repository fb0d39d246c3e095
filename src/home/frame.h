#pragma once
// The delivery frame written to a listening perch: a 4-byte big-endian
// payload length, then the payload; and, for a perch that advertises a
// proof key, the challenge and response before it and the acknowledgement
// after it (base/frame_server.h has their bytes).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/net.h"
#include "base/result.h"
#include "home/limits.h"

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

// The longest sender id a frame carries.
inline constexpr std::size_t FRAME_SENDER_ID_MAX_BYTES = 1024;

// The longest payload a perch takes: a text of kMaxMessageBytes from a
// sender id of FRAME_SENDER_ID_MAX_BYTES, marked as a reply (its two header
// lines, the mark being a message id of 32 hex digits, and the line feed
// after the text).
inline constexpr std::uint32_t FRAME_PAYLOAD_MAX_BYTES = static_cast<std::uint32_t>(
    std::string_view("__REPLY_TO__:").size() + FRAME_SENDER_ID_MAX_BYTES + 1 +
    std::string_view("__IN_REPLY_TO__:").size() + std::size_t{32} + 1 + kMaxMessageBytes + 1);

// A sender id that cannot end its reply line early (no line feed and no
// carriage return in it) and fits a frame.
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

// A fresh message key: 16 random bytes as 32 hex digits, unique across the
// home. It names the message (its id) and is the spool row's message_key;
// a sender sends it only to a perch that proved itself. Nothing when the
// system has no random bytes to give.
std::optional<std::string> new_message_key();

// A listener that proved it holds the key: the sender's answer to its
// challenge.
struct ProvenListener {
    Sha256Digest answer{};
};

// The first half of a delivery to a listener that advertises
// `proof_key_hex`: the hello with a fresh random nonce written, the
// listener's proof read and checked, and its challenge answered. Nothing
// when it did not prove itself within FRAME_PROOF_TIMEOUT; it has then been
// sent nothing but the hello.
std::optional<ProvenListener> prove_listener(TcpStream& stream, std::string_view proof_key_hex);

// The second half's bytes: the answer, the message key's 16 bytes, the
// frame. An error for a key that is not 32 hex digits and a payload that
// does not fit a frame.
Result<std::string, Error> compose_delivery(const ProvenListener& listener,
                                            std::string_view message_key,
                                            std::string_view sender_id, std::string_view text,
                                            std::string_view reply_to = {});

enum class HelloDelivery {
    Stored,     // the perch proved itself, took the frame and acknowledged it
    NotProven,  // no valid proof: nothing of the message was written
    NotStored,  // proven, but the frame was not acknowledged in time
};

// Delivers one message to a listener that advertises `proof_key_hex`: both
// halves, then the acknowledgement awaited.
HelloDelivery deliver_with_hello(TcpStream& stream, std::string_view proof_key_hex,
                                 std::string_view message_key, std::string_view sender_id,
                                 std::string_view text, std::string_view reply_to = {});

}  // namespace zib
