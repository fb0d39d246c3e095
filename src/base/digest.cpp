/*
 * Computes SHA-256 digests and HMAC-SHA-256 codes, turns bytes into hex text and back, and
 * compares byte strings without stopping at the first difference. Input of any length is gathered
 * into 64-byte blocks, and each full block is mixed into eight 32-bit state words. Finishing pads
 * the last block and writes the state out as 32 bytes. The HMAC runs two such hashes, the second
 * over the digest of the first.
 */
#include "base/digest.h"

#include <algorithm>
#include <cstddef>

namespace zib {
namespace {

// Entry i is added in round i of the compression, so both the values and their order decide every
// digest.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Good for one message: any number of update calls, then finish once, since the padding goes
// through the same block and state.
class Sha256 {
  public:
    void update(std::span<const unsigned char> data) {
        for (const unsigned char byte : data) {
            block_[fill_++] = byte;
            if (fill_ == block_.size()) {
                compress();
                fill_ = 0;
            }
        }
        length_ += data.size();
    }

    Sha256Digest finish() {
        // Taken before the padding, because update also counts the padding bytes into length_.
        const std::uint64_t bits = length_ * 8;
        const unsigned char pad = 0x80;
        // The 0x80 byte and zeros fill up to offset 56, leaving 8 bytes for the length. With a
        // 60-byte message fill_ is 61 after the 0x80, so three zeros complete that block and 56
        // more start another.
        update({&pad, 1});
        const unsigned char zero = 0;
        while (fill_ != 56) update({&zero, 1});
        std::array<unsigned char, 8> length{};
        // Most significant byte first; these 8 bytes complete the block, so update compresses it
        // and state_ is final.
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(length);
        Sha256Digest out{};
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
            }
        }
        return out;
    }

  private:
    void compress() {
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = std::uint32_t{block_[4 * i]} << 24 | std::uint32_t{block_[4 * i + 1]} << 16 |
                   std::uint32_t{block_[4 * i + 2]} << 8 | std::uint32_t{block_[4 * i + 3]};
        }
        // Each later word is derived from four earlier ones, so the schedule must be filled in
        // ascending order.
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = state_;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + kRound[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const std::uint32_t t2 = s0 + maj;
            // The right side is built in full from the old words before it is assigned, so no word
            // is overwritten too early.
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (std::size_t i = 0; i < 8; ++i) state_[i] += v[i];
    }

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Between calls fill_ stays below 64, as a full block is compressed at once.
    std::array<unsigned char, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t length_ = 0;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Sha256Digest sha256(std::span<const unsigned char> data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

Sha256Digest hmac_sha256(std::span<const unsigned char> key,
                         std::span<const unsigned char> message) {
    // Shorter keys keep the zeros behind them; a key of exactly 64 bytes is used as it is, and a
    // longer one is replaced by its 32-byte digest.
    std::array<unsigned char, 64> block{};
    if (key.size() > block.size()) {
        const Sha256Digest short_key = sha256(key);
        std::copy(short_key.begin(), short_key.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<unsigned char, 64> pad{};
    for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ 0x36;
    Sha256 inner;
    inner.update(pad);
    inner.update(message);
    const Sha256Digest inner_digest = inner.finish();
    for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ 0x5c;
    Sha256 outer;
    outer.update(pad);
    outer.update(inner_digest);
    return outer.finish();
}

std::string hex_text(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

// Accepts both letter cases; an odd length or any other character gives nothing, while empty text
// gives an empty vector. "4f" becomes 4 << 4 | 15, which is 79.
std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

bool constant_time_equal(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    if (a.size() != b.size()) return false;
    // Collects the differing bits of every pair, so the loop's length does not depend on where the
    // contents differ; only unequal sizes return early.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace zib
