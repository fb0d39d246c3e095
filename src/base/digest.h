#pragma once
// SHA-256 and its keyed form HMAC-SHA-256, and the hex text of bytes: what a
// listener needs to prove that it holds the key its registry row
// advertises, without ever sending the key.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::span<const unsigned char> data);

// HMAC with SHA-256: the key of any length, the message.
Sha256Digest hmac_sha256(std::span<const unsigned char> key,
                         std::span<const unsigned char> message);

// Lowercase hex, two digits a byte.
std::string hex_text(std::span<const unsigned char> bytes);

// The bytes of a text of hex digit pairs (either case); nothing for an odd
// length or any other character.
std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text);

// Compares two byte strings in a time that depends only on their length.
bool constant_time_equal(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace zib
