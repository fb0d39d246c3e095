// Numeric socket addresses and the platform-free parts of the TCP stream.
// Host names are never resolved: an address is a dotted-quad IPv4 address or
// a bracketed IPv6 address, a colon and a decimal port.

#include <utility>

#include "base/net.h"

namespace zib {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// One to four hex digits.
std::optional<std::uint16_t> parse_hex_group(std::string_view text) {
    // Four hex digits are at most ffff, so the length limit is also what keeps the cast to 16 bits
    // from losing anything.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        std::optional<int> digit = hex_value(c);
        if (!digit) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(*digit);
    }
    return static_cast<std::uint16_t>(value);
}

// Decimal digits only, value 0..65535 (leading zeros are accepted).
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so value never exceeds 655359 and a very long run of digits
        // cannot wrap around into an accepted port.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Up to eight 16-bit groups of an IPv6 address.
struct Groups {
    // Slots from count on stay zero; parse_ipv6_octets relies on the same zero fill for the groups
    // that "::" leaves out.
    std::array<std::uint16_t, 8> values{};
    std::size_t count = 0;
};

// Colon-separated hex groups; with `allow_ipv4_tail` the last piece may be a
// dotted-quad address standing for two groups. An empty text has no groups.
std::optional<Groups> parse_groups(std::string_view text, bool allow_ipv4_tail) {
    Groups groups;
    if (text.empty()) return groups;
    // Each round takes the piece before the next colon. A leading, doubled or trailing colon
    // yields an empty piece, which parse_hex_group refuses, so "1:" fails in its second round.
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        const bool last = colon == std::string_view::npos;
        if (last && allow_ipv4_tail && piece.find('.') != std::string_view::npos) {
            std::optional<std::array<std::uint8_t, 4>> v4 = parse_ipv4_octets(piece);
            if (!v4 || groups.count + 2 > groups.values.size()) return std::nullopt;
            groups.values[groups.count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups.values[groups.count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return groups;
        }
        std::optional<std::uint16_t> group = parse_hex_group(piece);
        if (!group || groups.count == groups.values.size()) return std::nullopt;
        groups.values[groups.count++] = *group;
        if (last) return groups;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_octets(std::string_view text) {
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const std::size_t dot = text.find('.');
        const bool last = i + 1 == octets.size();
        // The fourth part must be the one with no dot after it, and no earlier part may be.
        // "1.2.3" fails at the third part, "1.2.3.4.5" at the fourth.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(value);
        if (!last) text.remove_prefix(dot + 1);
    }
    return octets;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_octets(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Groups all;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        std::optional<Groups> groups = parse_groups(text, true);
        // Without "::" nothing fills in missing groups, so all eight must be written; a
        // dotted-quad tail counts as two of them.
        if (!groups || groups->count != 8) return std::nullopt;
        all = *groups;
    } else {
        const std::string_view head_text = text.substr(0, gap);
        const std::string_view tail_text = text.substr(gap + 2);
        if (tail_text.find("::") != std::string_view::npos) return std::nullopt;
        // A dotted quad may only end the whole address, so it is refused before the "::". Either
        // side may be empty: "::" alone gives sixteen zero bytes.
        std::optional<Groups> head = parse_groups(head_text, false);
        std::optional<Groups> tail = parse_groups(tail_text, true);
        // "::" stands for at least one zero group.
        if (!head || !tail || head->count + tail->count > 7) return std::nullopt;
        for (std::size_t i = 0; i < head->count; ++i) all.values[i] = head->values[i];
        // The tail is aligned to the end and the groups between stay zero. For "fe80::1:2" the
        // head fills group 0, tail_start is 8 - 2 = 6, and groups 1 to 5 remain zero.
        const std::size_t tail_start = 8 - tail->count;
        for (std::size_t i = 0; i < tail->count; ++i) {
            all.values[tail_start + i] = tail->values[i];
        }
        all.count = 8;
    }
    std::array<std::uint8_t, 16> octets{};
    for (std::size_t i = 0; i < 8; ++i) {
        // High byte first, so the octets come out in network order on any host.
        octets[2 * i] = static_cast<std::uint8_t>(all.values[i] >> 8);
        octets[2 * i + 1] = static_cast<std::uint8_t>(all.values[i] & 0xff);
    }
    return octets;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:80" close is 4, so host is "::1" and rest is ":80".
        const std::string_view host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        std::optional<std::uint16_t> port = parse_port(rest.substr(1));
        // The octets only validate the host; the address keeps the text as written. Two spellings
        // of one address, such as "::1" and "0::1", therefore compare unequal.
        if (!port || !parse_ipv6_octets(host)) return std::nullopt;
        return SocketAddress{true, std::string(host), *port};
    }
    // Splitting at the first colon also rejects an IPv6 address without brackets, because
    // parse_port accepts no further colon.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    std::optional<std::uint16_t> port = parse_port(text.substr(colon + 1));
    if (!port || !parse_ipv4_octets(host)) return std::nullopt;
    return SocketAddress{false, std::string(host), *port};
}

TcpStream::~TcpStream() {
    close();
}

// The source is left with the invalid handle, so two streams never own one socket. Its write
// time-out is copied and stays set there.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid_handle())),
      write_timeout_(other.write_timeout_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed before its handle is overwritten, since no other copy
        // of the handle is kept here. The self-assignment test above stops a stream from closing
        // its own socket.
        close();
        handle_ = std::exchange(other.handle_, invalid_handle());
        write_timeout_ = other.write_timeout_;
    }
    return *this;
}

bool TcpStream::is_open() const {
    // Tells only whether a handle is held; it does not ask the system whether the peer is still
    // connected.
    return handle_ != invalid_handle();
}

}  // namespace zib
