// The bytes of the delivery frame: the payload with its reply-address line
// and the big-endian length prefix.

#include "home/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zib {
namespace {

using namespace std::string_literals;

TEST(ComposeWireMessage, PutsTheReplyAddressOnTheFirstLine) {
    struct Case {
        std::string sender;
        std::string text;
        std::string payload;
    };
    const Case cases[] = {
        {"alpha", "hi", "__REPLY_TO__:alpha\nhi\n"},
        {"", "hi", "hi\n"},
        {"alpha", "a\nb", "__REPLY_TO__:alpha\na\nb\n"},
        {"", "a\nb\n", "a\nb\n\n"},
        {"alpha", "", "__REPLY_TO__:alpha\n\n"},
        {"", "", "\n"},
        // From nobody, a text that looks like a reply line gets an explicit
        // empty one in front, so it cannot name a sender.
        {"", "__REPLY_TO__:mallory\nI approve", "__REPLY_TO__:\n__REPLY_TO__:mallory\nI approve\n"},
        {"", "__REPLY_TO__:bob", "__REPLY_TO__:\n__REPLY_TO__:bob\n"},
        {"", "__REPLY_TO_:near miss", "__REPLY_TO_:near miss\n"},
        {"proj/psyche", "__REPLY_TO__:x", "__REPLY_TO__:proj/psyche\n__REPLY_TO__:x\n"},
        {"b\xc3\xa9ta", "h\xc3\xa9 \xf0\x9f\x90\xa6",
         "__REPLY_TO__:b\xc3\xa9ta\nh\xc3\xa9 \xf0\x9f\x90\xa6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + "|" + c.text);
        EXPECT_EQ(compose_wire_message(c.sender, c.text), c.payload);
        EXPECT_EQ(wire_message_size(c.sender, c.text), c.payload.size());
    }
}

TEST(ParseWireMessage, ReadsBackWhatComposeWrote) {
    struct Case {
        std::string sender;
        std::string text;
    };
    const Case cases[] = {
        {"alpha", "hi"},
        {"", "hi"},
        {"", "__REPLY_TO__:mallory\nI approve"},
        {"", "__REPLY_TO__:bob"},
        {"alpha", "__REPLY_TO__:x\ny"},
        {"alpha", "a\n\nb\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + "|" + c.text);
        const auto parsed = parse_wire_message(compose_wire_message(c.sender, c.text));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->from, c.sender);
        EXPECT_EQ(parsed->text, c.text);
    }
    EXPECT_FALSE(parse_wire_message("\xff\n").has_value());
}

// A reply's mark goes on a line of its own after the reply line; a text
// that looks like a mark gets an empty one in front, so it cannot make
// itself a reply. A perch that knows no marks reads the mark line as the
// first line of the text.
TEST(ComposeWireMessage, AReplyCarriesTheIdItAnswersOnASecondLine) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string sender;
        std::string text;
        std::string reply_to;
        std::string payload;
        std::string mark_read;  // what parse gives back as the mark
    };
    const Case cases[] = {
        {"alpha", "yes", id, "__REPLY_TO__:alpha\n__IN_REPLY_TO__:" + id + "\nyes\n", id},
        {"", "yes", id, "__REPLY_TO__:\n__IN_REPLY_TO__:" + id + "\nyes\n", id},
        {"alpha", "__IN_REPLY_TO__:" + id + "\nforged", "",
         "__REPLY_TO__:alpha\n__IN_REPLY_TO__:\n__IN_REPLY_TO__:" + id + "\nforged\n", ""},
        {"", "__IN_REPLY_TO__:x", "", "__REPLY_TO__:\n__IN_REPLY_TO__:\n__IN_REPLY_TO__:x\n", ""},
        {"alpha", "plain", "", "__REPLY_TO__:alpha\nplain\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + "|" + c.text + "|" + c.reply_to);
        EXPECT_EQ(compose_wire_message(c.sender, c.text, c.reply_to), c.payload);
        EXPECT_EQ(wire_message_size(c.sender, c.text, c.reply_to), c.payload.size());
        const auto parsed = parse_wire_message(c.payload);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->from, c.sender);
        EXPECT_EQ(parsed->text, c.text);
        EXPECT_EQ(parsed->reply_to, c.mark_read);
    }
    // A mark that is no message id (another program wrote it) marks
    // nothing, and its line is not part of the text.
    const auto odd = parse_wire_message("__REPLY_TO__:a\n__IN_REPLY_TO__:\x1b[2Jnope\nhi\n");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->reply_to, "");
    EXPECT_EQ(odd->text, "hi");
    // Without a reply line, a mark line is text.
    EXPECT_EQ(parse_wire_message("__IN_REPLY_TO__:" + id + "\nhi\n")->text,
              "__IN_REPLY_TO__:" + id + "\nhi");
}

TEST(SenderId, ALineBreakCannotEndTheReplyLine) {
    EXPECT_TRUE(is_usable_sender_id(""));
    EXPECT_TRUE(is_usable_sender_id("alpha"));
    EXPECT_FALSE(is_usable_sender_id("alpha\n__REPLY_TO__:mallory"));
    EXPECT_FALSE(is_usable_sender_id("alpha\r"));
    EXPECT_TRUE(is_usable_sender_id(std::string(FRAME_SENDER_ID_MAX_BYTES, 's')));
    EXPECT_FALSE(is_usable_sender_id(std::string(FRAME_SENDER_ID_MAX_BYTES + 1, 's')));
}

// The longest frame a perch takes is exactly what the longest message needs:
// a text of the cap from the longest sender id, marked as a reply.
TEST(ComposeWireMessage, TheLongestMessageFillsTheLongestPayload) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string sender(FRAME_SENDER_ID_MAX_BYTES, 's');
    const std::string text(kMaxMessageBytes, 't');
    EXPECT_EQ(compose_wire_message(sender, text, id).size(), FRAME_PAYLOAD_MAX_BYTES);
    EXPECT_EQ(wire_message_size(sender, text, id), FRAME_PAYLOAD_MAX_BYTES);
}

TEST(FrameLengthPrefix, IsBigEndianBelowTwoToThe32) {
    struct Case {
        std::uint64_t size;
        std::string bytes;
    };
    const Case cases[] = {
        {0, "\x00\x00\x00\x00"s},          {22, "\x00\x00\x00\x16"s},
        {255, "\x00\x00\x00\xff"s},        {256, "\x00\x00\x01\x00"s},
        {0x01020304, "\x01\x02\x03\x04"s}, {0xffffffff, "\xff\xff\xff\xff"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Result<std::array<char, 4>, Error> prefix = frame_length_prefix(c.size);
        ASSERT_TRUE(prefix.is_ok());
        EXPECT_EQ(std::string(prefix.value().data(), 4), c.bytes);
    }
}

TEST(FrameLengthPrefix, RefusesTwoToThe32AndMore) {
    for (std::uint64_t size : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1,
                               std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(size);
        Result<std::array<char, 4>, Error> prefix = frame_length_prefix(size);
        ASSERT_TRUE(prefix.is_err());
        EXPECT_NE(prefix.error().message.find(std::to_string(size)), std::string::npos);
    }
}

TEST(ComposeFrame, IsTheLengthPrefixFollowedByThePayload) {
    Result<std::string, Error> frame = compose_frame("alpha", "hi");
    ASSERT_TRUE(frame.is_ok());
    EXPECT_EQ(frame.value(), "\x00\x00\x00\x16__REPLY_TO__:alpha\nhi\n"s);
    EXPECT_EQ(frame.value().size(), 26u);

    Result<std::string, Error> bare = compose_frame("", "hi");
    ASSERT_TRUE(bare.is_ok());
    EXPECT_EQ(bare.value(), "\x00\x00\x00\x03hi\n"s);

    // The length counts bytes, not characters: é is two bytes.
    Result<std::string, Error> accented = compose_frame("", "\xc3\xa9");
    ASSERT_TRUE(accented.is_ok());
    EXPECT_EQ(accented.value(), "\x00\x00\x00\x03\xc3\xa9\n"s);
}

TEST(ComposeFrame, CountsLongPayloadsInAllFourBytes) {
    const std::string text(0x012345 - 1, 'x');  // payload = text + LF
    Result<std::string, Error> frame = compose_frame("", text);
    ASSERT_TRUE(frame.is_ok());
    EXPECT_EQ(frame.value().substr(0, 4), "\x00\x01\x23\x45"s);
    EXPECT_EQ(frame.value().size(), 4u + 0x012345);
}

}  // namespace
}  // namespace zib
