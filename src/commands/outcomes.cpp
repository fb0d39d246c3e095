/*
 * Writes the scalar pieces of the outcome records' JSON text and gives their enumerations the
 * strings that stand for them. Strings and numbers are appended to one shared buffer, which finish
 * gives up at the end. A bad string only sets a flag on the way, so finish must be called to learn
 * of it.
 */
#include "commands/outcomes.h"

#include <charconv>

#include "base/utf8.h"

namespace zib {

void outcome_json::TextOut::string(std::string_view text) {
    if (!is_valid_utf8(text)) {
        // Nothing is appended for this text, so the buffer is no longer valid JSON; the flag makes
        // finish withhold it.
        bad_ = true;
        return;
    }
    // The bytes with a short escape, and the letter after the backslash.
    static constexpr std::string_view kShort = "\"\\\b\f\n\r\t";
    // Must stay parallel to kShort: a newline is found at index 4, where this holds 'n'.
    static constexpr std::string_view kLetter = "\"\\bfnrt";
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of multibyte characters are 0x80 or more and pass unchanged; as a signed char they
        // would compare below 0x20.
        if (byte >= 0x20 && c != '"' && c != '\\') {
            out_.push_back(c);
            continue;
        }
        const std::size_t at = kShort.find(c);
        if (at != std::string_view::npos) {
            out_.push_back('\\');
            out_.push_back(kLetter[at]);
        } else {
            out_.append("\\u00");
            out_.push_back(kHex[(byte >> 4) & 0xF]);
            out_.push_back(kHex[byte & 0xF]);
        }
    }
    out_.push_back('"');
}

void outcome_json::TextOut::number(std::uint64_t value) {
    // The longest value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void outcome_json::TextOut::integer(std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

Result<std::string, Error> outcome_json::TextOut::finish() && {
    if (bad_) return Error{"text is not valid UTF-8", ErrorCode::Invalid};
    return std::move(out_);
}

const char* wire_name(SendStatus status) {
    switch (status) {
        case SendStatus::Sent:
            return "sent";
        case SendStatus::Queued:
            return "queued";
        case SendStatus::NoPerch:
            return "no_perch";
        case SendStatus::EmptyMessage:
            return "empty_message";
    }
    // Reached only by a value outside the enumerators.
    return "no_perch";
}

const char* wire_name(RingStatus status) {
    switch (status) {
        case RingStatus::SentAndReplied:
            return "sent_and_replied";
        case RingStatus::Queued:
            return "queued";
        case RingStatus::NoPerch:
            return "no_perch";
        case RingStatus::EmptyMessage:
            return "empty_message";
    }
    return "no_perch";
}

const char* wire_name(StopMode mode) {
    return mode == StopMode::All ? "all" : "single";
}

const char* wire_name(ReceiptState state) {
    // The state is the index, so the names must keep the enumerators' order: HandedOut is 1,
    // "handed_out".
    return kReceiptStateNames[static_cast<int>(state)];
}

const char* wire_name(LogState state) {
    return kLogStateNames[static_cast<int>(state)];
}

SessionInboxOutcome session_view(const InboxOutcome& outcome) {
    SessionInboxOutcome view{outcome.zib_id, {}};
    view.messages.reserve(outcome.messages.size());
    // Wrapping the message keeps its row number in memory; the wrapper's describe leaves it out.
    for (const InboxMessage& m : outcome.messages) view.messages.push_back({m});
    return view;
}

}  // namespace zib
