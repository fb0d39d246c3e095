// The delivery frame, both ways. The input's bytes are first read as a
// payload and as what a connection delivers to the frame server: neither
// reader may crash, a payload read back is written again to the same
// message, and a frame the server completes is the one its length prefix
// announced. Then a sender, a text and a message key are drawn from the
// input and composed into a hello and a frame; the server's assembly, fed
// the bytes in pieces of the input's choosing, must give back the key as the
// nonce and a payload that reads back to the same sender and text.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "base/frame_server_internal.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "home/frame.h"

namespace {

using zib::fuzz::require;
using Assembly = zib::frame_detail::FrameAssembly;
using Step = Assembly::Step;

constexpr std::uint32_t kMaxFrameBytes = zib::FrameServerLimits{}.max_frame_bytes;

// What the assembly made of a connection's bytes.
struct Assembled {
    bool hello = false;
    std::string nonce_hex;
    std::optional<std::string> payload;  // when a frame was completed
    bool too_long = false;
    std::size_t used = 0;  // bytes taken
};

// Feeds the bytes to a fresh assembly, each read at most `piece` bytes (and
// never more than it wants), until a frame is complete or refused or the
// bytes run out.
Assembled assemble(std::string_view bytes, const std::vector<std::size_t>& pieces,
                   std::string_view input) {
    Assembly frame;
    Assembled out;
    std::size_t turn = 0;
    while (out.used < bytes.size()) {
        const std::size_t wanted = frame.wanted();
        require(wanted > 0, "an unfinished frame wants more bytes", input);
        std::size_t n = std::min(wanted, bytes.size() - out.used);
        if (!pieces.empty()) n = std::min(n, pieces[turn++ % pieces.size()]);
        const Step step = frame.take(bytes.substr(out.used, n), kMaxFrameBytes, true);
        out.used += n;
        require(frame.buffered() <= out.used, "nothing is buffered that was not read", input);
        if (step == Step::Hello) {
            require(!out.hello, "one hello a connection", input);
            out.hello = true;
            out.nonce_hex = zib::hex_text(frame.nonce());
        } else if (step == Step::Complete) {
            out.payload = frame.release_payload();
            break;
        } else if (step == Step::TooLong) {
            out.too_long = true;
            break;
        }
    }
    return out;
}

// Arbitrary bytes as a payload and as a connection's bytes.
void read_raw(std::string_view input) {
    if (const auto message = zib::parse_wire_message(input)) {
        require(zib::is_valid_utf8(input), "only UTF-8 payloads are read", input);
        require(message->from.find('\n') == std::string::npos, "a sender is one line", input);
        require(message->reply_to.empty() || zib::is_message_id(message->reply_to),
                "a mark is a message id or none", input);
        const auto again = zib::parse_wire_message(
            zib::compose_wire_message(message->from, message->text, message->reply_to));
        require(again && again->from == message->from && again->text == message->text &&
                    again->reply_to == message->reply_to,
                "a payload read back and written again reads the same", input);
    } else {
        require(!zib::is_valid_utf8(input), "a UTF-8 payload is read", input);
    }

    const Assembled got = assemble(input, {}, input);
    const std::size_t start =
        got.hello ? zib::FRAME_HELLO_MAGIC.size() + zib::FRAME_HELLO_NONCE_BYTES : std::size_t{0};
    if (got.payload || got.too_long) {
        zib::FrameLengthPrefix prefix{};
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            prefix[i] = static_cast<unsigned char>(input[start + i]);
        }
        const std::uint32_t length = zib::frame_length_from_prefix(prefix);
        if (got.too_long) {
            require(length > kMaxFrameBytes, "only an over-long frame is refused", input);
        } else {
            require(*got.payload == input.substr(start + prefix.size(), length),
                    "the payload is the bytes the prefix announced", input);
        }
    }
}

// A drawn message composed, assembled and read back.
void round_trip(FuzzedDataProvider& in, std::string_view input) {
    const std::string sender = in.ConsumeRandomLengthString(64);
    const std::string text = in.ConsumeRandomLengthString(2048);
    const std::vector<std::uint8_t> key_bytes = in.ConsumeBytes<std::uint8_t>(16);
    const bool with_hello = in.ConsumeBool() && key_bytes.size() == zib::FRAME_HELLO_NONCE_BYTES;
    std::vector<std::size_t> pieces;
    while (pieces.size() < 8 && in.remaining_bytes() > 0) {
        pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
    }

    auto frame = zib::compose_frame(sender, text);
    require(frame.is_ok(), "a short message makes a frame", input);
    require(frame.value().size() ==
                sizeof(zib::FrameLengthPrefix) + zib::wire_message_size(sender, text),
            "the frame is the prefix and the payload", input);
    std::string bytes;
    const std::string key = zib::hex_text(key_bytes);
    if (with_hello) {
        const auto hello = zib::compose_hello(key);
        require(hello.has_value(), "a 16-byte key makes a hello", input);
        bytes = *hello;
    } else {
        require(key_bytes.size() == zib::FRAME_HELLO_NONCE_BYTES ||
                    !zib::compose_hello(key).has_value(),
                "a key of another length makes no hello", input);
    }
    bytes += frame.value();

    const Assembled got = assemble(bytes, pieces, input);
    require(got.payload.has_value() && got.used == bytes.size(),
            "the frame is complete with its last byte", input);
    require(got.hello == with_hello && (!with_hello || got.nonce_hex == key),
            "the hello's nonce is the message key", input);
    require(*got.payload == zib::compose_wire_message(sender, text),
            "the payload is the composed message", input);

    const auto message = zib::parse_wire_message(*got.payload);
    if (!zib::is_valid_utf8(sender) || !zib::is_valid_utf8(text)) {
        require(!message.has_value(), "a payload that is not UTF-8 is refused", input);
        return;
    }
    require(message.has_value(), "a UTF-8 payload is read", input);
    // A sender with a line feed is refused before anything is sent; its
    // message cannot come back whole.
    if (!zib::is_usable_sender_id(sender)) return;
    require(message->from == sender && message->text == text,
            "the message reads back to its sender and text", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = zib::fuzz::as_text(data, size);
    read_raw(input);
    FuzzedDataProvider in(data, size);
    round_trip(in, input);
    return 0;
}
