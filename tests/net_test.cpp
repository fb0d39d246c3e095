// Socket-address parsing and the full-write loop of the TCP stream.

#include "base/net.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace zib {
namespace {

// The expected address is written as an IPv6 flag, the host text without its brackets, and the
// port.
struct AddressCase {
    const char* text;
    SocketAddress expected;
};

// The host is kept as it was typed: "2001:DB8:0:0:0:0:0:1" keeps its capitals and its zero groups,
// and only the brackets go. The port becomes a number, so "00080" gives 80, and both ends of its
// range, 0 and 65535, are accepted.
TEST(ParseSocketAddress, AcceptsNumericAddressesWithPort) {
    const AddressCase cases[] = {
        {"127.0.0.1:8080", {false, "127.0.0.1", 8080}},
        {"0.0.0.0:0", {false, "0.0.0.0", 0}},
        {"255.255.255.255:65535", {false, "255.255.255.255", 65535}},
        {"10.0.0.1:00080", {false, "10.0.0.1", 80}},
        {"[::1]:9000", {true, "::1", 9000}},
        {"[::]:0", {true, "::", 0}},
        {"[fe80::1:2]:1", {true, "fe80::1:2", 1}},
        {"[2001:DB8:0:0:0:0:0:1]:443", {true, "2001:DB8:0:0:0:0:0:1", 443}},
        {"[::ffff:127.0.0.1]:65535", {true, "::ffff:127.0.0.1", 65535}},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<SocketAddress> parsed = parse_socket_address(c.text);
        // This has to be an ASSERT, since the next line dereferences the optional. It leaves the
        // whole test, so the cases after a failing one are not run.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(ParseSocketAddress, RejectsEverythingElse) {
    const char* cases[] = {
        "",
        "localhost:80",
        "example.com:80",
        "1.2.3:4",
        "1.2.3.4.5:80",
        "1..3.4:80",
        "256.0.0.1:1",
        "1.2.3.1000:1",
        "01.2.3.4:80",
        "1.2.3.4",
        "1.2.3.4:",
        "1.2.3.4:65536",
        "1.2.3.4:99999999999999999999",
        "1.2.3.4:80:90",
        "1.2.3.4:0x50",
        "1.2.3.4:-1",
        "1.2.3.4:+1",
        "+1.2.3.4:1",
        ":80",
        "[::1]",
        "[::1]:",
        "[::1]80",
        "[::1:80",
        "::1]:80",
        "::1:80",
        "[]:80",
        "[1.2.3.4]:80",
        "[fe80::1%eth0]:80",
        "[::1]:+80",
        " 1.2.3.4:80",
        "1.2.3.4:80 ",
        "1.2.3.4: 80",
        "1.2.3.4 :80",
        "[ ::1]:80",
        "1.2.3.4:8\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_socket_address(text), std::nullopt);
    }
}

using V6 = std::array<std::uint8_t, 16>;

// The bytes are in network order, two for each group. In "1:2:3::6:7:8" three groups fill bytes 0
// to 5, three fill bytes 10 to 15, and the gap leaves the two groups between them zero. The gap
// may stand for a single group, as in "1::3:4:5:6:7:8", and a dotted tail fills the last four
// bytes.
TEST(ParseIpv6Octets, PlacesGroupsAroundTheGap) {
    struct Case {
        const char* text;
        V6 bytes;
    };
    const Case cases[] = {
        {"::", {}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"abcd:EF01::9", {0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
        {"1:2:3::6:7:8", {0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 6, 0, 7, 0, 8}},
        {"1::3:4:5:6:7:8", {0, 1, 0, 0, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
        {"1:2:3:4:5:6:1.2.3.4", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
        {"0001:0:0:0:0:0:0:0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<V6> parsed = parse_ipv6_octets(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.bytes);
    }
}

TEST(ParseIpv6Octets, RejectsMalformedText) {
    const char* cases[] = {
        "",
        ":",
        ":::",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::8",
        "::1:2:3:4:5:6:7:8",
        "1::2::3",
        ":1::",
        "1:::",
        "::1:",
        ":1:2:3:4:5:6:7:8",
        "12345::",
        "g::",
        "::1.2.3.4:1",
        "1.2.3.4::",
        "::1.2.3",
        "::01.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4",
        "fe80::1%eth0",
        " ::1",
        "1.2.3.4",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_ipv6_octets(text), std::nullopt);
    }
}

// A scripted writer: each call takes the next step and records the bytes it
// was offered.
struct ScriptedWriter {
    // Each PartialWrite gives the number of bytes taken and whether the call was interrupted.
    std::vector<Result<PartialWrite, Error>> steps;
    std::vector<std::string> offered;
    std::size_t next = 0;

    Result<PartialWrite, Error> operator()(std::string_view rest) {
        // The view is copied into a string, so the record stays valid after the caller's buffer is
        // gone.
        offered.emplace_back(rest);
        // at() throws once the script is used up, so a loop that makes one call too many fails the
        // test instead of reading past the steps.
        return steps.at(next++);
    }
};

TEST(WriteAllThrough, WritesTheRemainderAfterPartialAndInterruptedWrites) {
    ScriptedWriter writer{{PartialWrite{3, false}, PartialWrite{0, true}, PartialWrite{2, false},
                           PartialWrite{5, false}},
                          {}};
    // std::ref makes the calls land on this writer. A copy would keep its own offered list, and
    // the checks below would see an empty one.
    Result<Unit, Error> result = write_all_through("abcdefghij", std::ref(writer));
    ASSERT_TRUE(result.is_ok());
    // Of ten bytes, three are taken and "defghij" is left. The interrupted call takes nothing, so
    // the same seven bytes are offered again. Two more go, then the last five, and no fifth call
    // follows.
    EXPECT_EQ(writer.offered,
              (std::vector<std::string>{"abcdefghij", "defghij", "defghij", "fghij"}));
}

// Zero bytes without the interrupted flag means no progress. It has to end the loop as an error,
// or the same "efghij" would be offered for ever.
TEST(WriteAllThrough, AZeroByteWriteFailsAndStops) {
    ScriptedWriter writer{{PartialWrite{4, false}, PartialWrite{0, false}}, {}};
    Result<Unit, Error> result = write_all_through("abcdefghij", std::ref(writer));
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error().message, "failed to write whole buffer");
    EXPECT_EQ(writer.offered.size(), 2u);
}

TEST(WriteAllThrough, TheFirstErrorIsReturnedUnchanged) {
    ScriptedWriter writer{{PartialWrite{1, false}, Error{"Broken pipe", ErrorCode::Io}}, {}};
    Result<Unit, Error> result = write_all_through("abc", std::ref(writer));
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error(), (Error{"Broken pipe", ErrorCode::Io}));
    EXPECT_EQ(writer.offered.size(), 2u);
}

TEST(WriteAllThrough, NothingToWriteMakesNoCall) {
    // The script is empty, so even one call would throw from at().
    ScriptedWriter writer;
    EXPECT_TRUE(write_all_through("", std::ref(writer)).is_ok());
    EXPECT_TRUE(writer.offered.empty());
}

TEST(TcpStream, AStreamThatIsNotConnectedRefusesToWrite) {
    TcpStream stream;
    EXPECT_FALSE(stream.is_open());
    Result<Unit, Error> result = stream.write_all("x");
    ASSERT_TRUE(result.is_err());
    // Only the presence of a message is checked, so its wording can change freely.
    EXPECT_FALSE(result.error().message.empty());
    stream.close();  // closing a closed stream is harmless
    EXPECT_FALSE(stream.is_open());
}

TEST(TcpStream, ConnectRejectsAHostThatIsNotANumericAddress) {
    Result<TcpStream, Error> result =
        TcpStream::connect(SocketAddress{false, "localhost", 80}, std::chrono::milliseconds(200));
    ASSERT_TRUE(result.is_err());
    // The message has to name the rejected host, so that the reader can tell which address was
    // wrong.
    EXPECT_NE(result.error().message.find("localhost"), std::string::npos);
}

}  // namespace
}  // namespace zib
