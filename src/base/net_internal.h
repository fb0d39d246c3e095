#pragma once
// What the two platform files of the TCP stream share: the operating
// system's form of a socket address. Included by net_posix.cpp and
// net_win.cpp after their socket headers, whose sockaddr_in, sockaddr_in6
// and sockaddr_storage name their fields alike.

#include <cstddef>
#include <cstring>
#include <optional>

#include "base/net.h"

namespace zib::net_detail {

// Copies one family's record to the start of the storage; its length.
template <class Record>
std::size_t store_record(const Record& record, sockaddr_storage& storage) {
    static_assert(sizeof record <= sizeof storage);
    std::memcpy(&storage, &record, sizeof record);
    return sizeof record;
}

// Fills the storage with the address; the length of what it holds, or
// nothing when the host text is not a numeric address of the stated family.
inline std::optional<std::size_t> to_sockaddr(const SocketAddress& address,
                                              sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (address.ipv6) {
        const std::optional<std::array<std::uint8_t, 16>> octets = parse_ipv6_octets(address.host);
        if (!octets) return std::nullopt;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        std::memcpy(&v6.sin6_addr, octets->data(), octets->size());
        return store_record(v6, storage);
    }
    const std::optional<std::array<std::uint8_t, 4>> octets = parse_ipv4_octets(address.host);
    if (!octets) return std::nullopt;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, octets->data(), octets->size());
    return store_record(v4, storage);
}

}  // namespace zib::net_detail
