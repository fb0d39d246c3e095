// The delivery frame and the exchange that opens it, both ways. The input's
// bytes are first read as a payload and as what a connection delivers to
// the frame server's assembly, which expects one fixed answer: neither
// reader may crash, a payload read back is written again to the same
// message, and the assembly completes a frame only after the expected
// answer, the frame its length prefix announced. Then a sender, a text, a
// message key and the server's challenge are drawn from the input and
// composed into what a sender writes (the hello, the answer, right or
// spoiled, the key, the frame); the assembly, fed the bytes in pieces of the
// input's choosing, must refuse a spoiled answer without taking a byte past
// it, and otherwise give back the key and a payload that reads back to the
// same sender and text.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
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

constexpr std::uint32_t kMaxFrameBytes = zib::FRAME_PAYLOAD_MAX_BYTES;
constexpr std::size_t kAnswerAt = zib::FRAME_HELLO_MAGIC.size() + zib::FRAME_NONCE_BYTES;
constexpr std::size_t kPrefixAt = kAnswerAt + zib::FRAME_PROOF_BYTES + zib::FRAME_MESSAGE_KEY_BYTES;

const std::array<unsigned char, zib::FRAME_PROOF_KEY_BYTES> kProofKey = {7, 1, 7, 1};

// What the assembly made of a connection's bytes.
struct Assembled {
    bool hello = false;
    bool proven = false;
    bool refused = false;
    bool too_long = false;
    std::optional<std::string> payload;  // when a frame was completed
    std::string key_hex;
    std::size_t used = 0;  // bytes taken
};

// Feeds the bytes to a fresh assembly, each read at most `piece` bytes (and
// never more than it wants), until a frame is complete or refused or the
// bytes run out. The hello is answered with the challenge `challenge`.
Assembled assemble(std::string_view bytes, const std::vector<std::size_t>& pieces,
                   std::span<const unsigned char> challenge, std::string_view input) {
    Assembly frame;
    Assembled out;
    std::size_t turn = 0;
    while (out.used < bytes.size()) {
        const std::size_t wanted = frame.wanted();
        require(wanted > 0, "an unfinished frame wants more bytes", input);
        std::size_t n = std::min(wanted, bytes.size() - out.used);
        if (!pieces.empty()) n = std::min(n, pieces[turn++ % pieces.size()]);
        const std::size_t growth = frame.growth_for(n);
        const std::size_t held = frame.allocated();
        const Step step = frame.take(bytes.substr(out.used, n), kMaxFrameBytes);
        out.used += n;
        require(frame.allocated() <= held + growth,
                "the payload holds no more than it said it would", input);
        if (step == Step::Hello) {
            require(!out.hello, "one hello a connection", input);
            out.hello = true;
            frame.expect_answer(zib::frame_sender_proof(kProofKey, challenge));
        } else if (step == Step::Proven) {
            require(out.hello && !out.proven, "one answer, after the hello", input);
            out.proven = true;
        } else if (step == Step::Complete) {
            require(out.proven, "a frame only from a sender that proved itself", input);
            out.key_hex = zib::hex_text(frame.message_key());
            out.payload = frame.release_payload();
            break;
        } else if (step == Step::Refused) {
            out.refused = true;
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

    const std::array<unsigned char, zib::FRAME_NONCE_BYTES> challenge{};
    const Assembled got = assemble(input, {}, challenge, input);
    const zib::Sha256Digest expected = zib::frame_sender_proof(kProofKey, challenge);
    if (got.refused) {
        const bool not_a_hello =
            input.substr(0, zib::FRAME_HELLO_MAGIC.size()) !=
            std::string_view(reinterpret_cast<const char*>(zib::FRAME_HELLO_MAGIC.data()),
                             zib::FRAME_HELLO_MAGIC.size());
        require(not_a_hello || got.used == kAnswerAt + zib::FRAME_PROOF_BYTES,
                "a wrong answer is refused with its last byte", input);
    }
    if (got.proven) {
        require(
            input.substr(kAnswerAt, zib::FRAME_PROOF_BYTES) ==
                std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()),
            "only the expected answer proves a sender", input);
    }
    if (got.payload || got.too_long) {
        zib::FrameLengthPrefix prefix{};
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            prefix[i] = static_cast<unsigned char>(input[kPrefixAt + i]);
        }
        const std::uint32_t length = zib::frame_length_from_prefix(prefix);
        if (got.too_long) {
            require(length > kMaxFrameBytes, "only an over-long frame is refused", input);
        } else {
            require(*got.payload == input.substr(kPrefixAt + prefix.size(), length),
                    "the payload is the bytes the prefix announced", input);
        }
    }
}

// A drawn message composed as a sender writes it, assembled and read back.
void round_trip(FuzzedDataProvider& in, std::string_view input) {
    const std::string sender = in.ConsumeRandomLengthString(64);
    const std::string text = in.ConsumeRandomLengthString(2048);
    const std::vector<std::uint8_t> key_bytes =
        in.ConsumeBytes<std::uint8_t>(zib::FRAME_MESSAGE_KEY_BYTES);
    std::vector<std::uint8_t> challenge = in.ConsumeBytes<std::uint8_t>(zib::FRAME_NONCE_BYTES);
    challenge.resize(zib::FRAME_NONCE_BYTES);
    // Which answer byte to spoil, if any.
    const std::size_t spoil = in.ConsumeIntegralInRange<std::size_t>(0, 2 * zib::FRAME_PROOF_BYTES);
    std::vector<std::size_t> pieces;
    while (pieces.size() < 8 && in.remaining_bytes() > 0) {
        pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
    }

    auto frame = zib::compose_frame(sender, text);
    require(frame.is_ok(), "a short message makes a frame", input);
    require(frame.value().size() ==
                sizeof(zib::FrameLengthPrefix) + zib::wire_message_size(sender, text),
            "the frame is the prefix and the payload", input);

    zib::ProvenListener listener{zib::frame_sender_proof(kProofKey, challenge)};
    const bool spoiled = spoil < zib::FRAME_PROOF_BYTES;
    if (spoiled) listener.answer[spoil] ^= 0x01;
    const std::string key = zib::hex_text(key_bytes);
    auto delivery = zib::compose_delivery(listener, key, sender, text);
    if (key_bytes.size() != zib::FRAME_MESSAGE_KEY_BYTES) {
        require(delivery.is_err(), "a key of another length makes no delivery", input);
        return;
    }
    require(delivery.is_ok(), "a short message and a key make a delivery", input);
    require(delivery.value().size() ==
                    zib::FRAME_PROOF_BYTES + zib::FRAME_MESSAGE_KEY_BYTES + frame.value().size() &&
                delivery.value().ends_with(frame.value()),
            "a delivery is the answer, the key and the frame", input);
    std::string bytes(zib::FRAME_HELLO_MAGIC.begin(), zib::FRAME_HELLO_MAGIC.end());
    bytes.append(zib::FRAME_NONCE_BYTES, 'n');
    bytes += delivery.value();

    const Assembled got = assemble(bytes, pieces, challenge, input);
    if (spoiled) {
        require(got.refused && got.used == kAnswerAt + zib::FRAME_PROOF_BYTES,
                "a spoiled answer is refused, nothing past it taken", input);
        return;
    }
    require(got.payload.has_value() && got.used == bytes.size(),
            "the frame is complete with its last byte", input);
    require(got.key_hex == key, "the message key comes through", input);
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
