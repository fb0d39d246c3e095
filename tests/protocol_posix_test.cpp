// The delivery frame as a real loopback listener receives it, and the
// refusal of a payload too long for the length field.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "home/frame.h"
#include "support/loopback_posix.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::LoopbackSocket;

// Sends one frame on a fresh connection and returns what the listener read
// until the sender closed.
std::optional<std::string> deliver(std::string_view sender, std::string_view text) {
    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 4);
    if (!listener) return std::nullopt;
    {
        Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 2000ms);
        if (stream.is_err()) return std::nullopt;
        if (send_framed_message(stream.value(), sender, text).is_err()) return std::nullopt;
    }
    return listener->accept_and_read_all();
}

TEST(SendFramedMessagePosix, TheListenerReadsExactlyOneFrame) {
    struct Case {
        std::string sender;
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"alpha", "hi", "\x00\x00\x00\x16__REPLY_TO__:alpha\nhi\n"s},
        {"", "hi", "\x00\x00\x00\x03hi\n"s},
        {"alpha", "a\nb", "\x00\x00\x00\x17__REPLY_TO__:alpha\na\nb\n"s},
        // "h" + e-acute (2 bytes) + " " + bird (4 bytes) + LF = 9 bytes.
        {"", "h\xc3\xa9 \xf0\x9f\x90\xa6", "\x00\x00\x00\x09h\xc3\xa9 \xf0\x9f\x90\xa6\n"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + "|" + c.text);
        std::optional<std::string> received = deliver(c.sender, c.text);
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(*received, c.bytes);
    }
    std::optional<std::string> alpha = deliver("alpha", "hi");
    ASSERT_TRUE(alpha.has_value());
    EXPECT_EQ(alpha->size(), 26u);
}

// Four GiB of address space that may not be touched: any read of it ends the
// process, so a refusal that works from the size alone is seen to build
// nothing.
class UntouchableText {
  public:
    static constexpr std::size_t SIZE = std::size_t{1} << 32;
    UntouchableText() {
        void* p =
            ::mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) base_ = static_cast<const char*>(p);
    }
    ~UntouchableText() {
        if (base_ != nullptr) ::munmap(const_cast<char*>(base_), SIZE);
    }
    UntouchableText(const UntouchableText&) = delete;
    UntouchableText& operator=(const UntouchableText&) = delete;
    bool ok() const { return base_ != nullptr; }
    std::string_view text(std::size_t size) const { return {base_, size}; }

  private:
    const char* base_ = nullptr;
};

TEST(SendFramedMessagePosix, APayloadOfTwoToThe32BytesIsRefusedBeforeAnythingIsBuilt) {
    if constexpr (sizeof(std::size_t) <= 4) GTEST_SKIP() << "needs a 64-bit address space";
    UntouchableText huge;
    if (!huge.ok()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";

    // The payload is the text plus LF: 2^32 - 1 bytes of text is the first
    // size that no longer fits, and so is any sender line on top of less.
    const std::string_view just_too_long = huge.text(UntouchableText::SIZE - 1);
    Result<std::string, Error> refused = compose_frame("", just_too_long);
    ASSERT_TRUE(refused.is_err());
    EXPECT_NE(refused.error().message.find("4294967296"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(compose_frame("alpha", huge.text(UntouchableText::SIZE - 19)).is_err());

    std::optional<LoopbackSocket> listener = LoopbackSocket::open(false, 4);
    ASSERT_TRUE(listener.has_value());
    {
        Result<TcpStream, Error> stream = TcpStream::connect(listener->address(), 2000ms);
        ASSERT_TRUE(stream.is_ok()) << stream.error().message;
        Result<Unit, Error> sent = send_framed_message(stream.value(), "", just_too_long);
        ASSERT_TRUE(sent.is_err());
        EXPECT_EQ(sent.error(), refused.error());
    }
    EXPECT_EQ(listener->accept_and_read_all(), "");
}

}  // namespace
}  // namespace zib
