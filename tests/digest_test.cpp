// SHA-256 and HMAC-SHA-256 against published test vectors, and the hex
// text of bytes.

#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/random.h"

namespace zib {
namespace {

// Compares digests as lowercase hex text with literals, so a fault in hex_text shows in the digest
// tests too. Both digest tests turn their messages into bytes, one per character, with the helper
// below. The random test feeds its output to hex_bytes and so leans on the decoder that the hex
// test covers.
std::vector<unsigned char> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(Sha256, MatchesTheStandardVectors) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding needs a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) {
        // The label is cut at 20 characters so that the message of 1000 letters does not flood a
        // failure report.
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(hex_text(sha256(bytes_of(c.message))), c.digest);
    }
}

TEST(HmacSha256, MatchesTheStandardVectors) {
    struct Case {
        std::vector<unsigned char> key;
        std::string message;
        std::string mac;
    };
    const Case cases[] = {
        {std::vector<unsigned char>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes_of("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than a block is hashed first.
        {std::vector<unsigned char>(131, 0xaa),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(hex_text(hmac_sha256(c.key, bytes_of(c.message))), c.mac);
    }
}

TEST(Hex, RoundTripsAndRefusesWhatIsNotHex) {
    const std::vector<unsigned char> raw = {0x00, 0x7f, 0x80, 0xff, 0x0a};
    EXPECT_EQ(hex_text(raw), "007f80ff0a");
    // Decoding takes capitals as well, while encoding writes lowercase only.
    EXPECT_EQ(hex_bytes("007F80ff0a"), raw);
    // In turn: an odd length, a bad second digit, two bad digits, a trailing space, and two bytes
    // above 0x7f, which are negative where char is signed.
    for (const char* bad : {"0", "0g", "zz", "0 ", "\xc3\xa9"}) {
        EXPECT_FALSE(hex_bytes(bad).has_value()) << bad;
    }
    EXPECT_TRUE(constant_time_equal(raw, raw));
    // The shorter argument equals the first four bytes of raw, so only the length can make the
    // result false.
    EXPECT_FALSE(constant_time_equal(raw, std::vector<unsigned char>(raw.begin(), raw.end() - 1)));
}

TEST(Random, GivesFreshHexOfTheAskedLength) {
    const auto a = random_hex(16);
    const auto b = random_hex(16);
    ASSERT_TRUE(a && b);
    // The argument counts bytes, and each byte gives two digits: 16 makes 32.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(hex_bytes(*a).has_value());
}

}  // namespace
}  // namespace zib
