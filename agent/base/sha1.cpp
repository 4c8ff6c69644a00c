/*
 * Computes SHA-1 digests incrementally, HMAC-SHA1 on top of them, and hexadecimal text of any
 * bytes. A Sha1 object takes input through update, which keeps an unfinished 64-byte block in buf_
 * and compresses each whole block through block into the five words of h_. finish pads the
 * message, appends its length in bits, reads h_ out big-endian and resets, so the object can be
 * used again. sha1 and hmac_sha1 each build one-use Sha1 objects.
 */
#include "base/sha1.h"

#include <algorithm>
#include <cstring>

namespace cwmp::crypto {

namespace {
// Callers pass only 1, 5 and 30, so both shifts stay between 1 and 31 bits.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

// Sets the standard starting hash words and empties the byte count and the block buffer.
void Sha1::reset() {
    h_[0] = 0x67452301;
    h_[1] = 0xEFCDAB89;
    h_[2] = 0x98BADCFE;
    h_[3] = 0x10325476;
    h_[4] = 0xC3D2E1F0;
    count_ = 0;
    std::memset(buf_, 0, sizeof buf_);
}

// Compresses one 64-byte block: its 16 big-endian words are stretched to an 80-word schedule.
void Sha1::block(const unsigned char* p) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = (std::uint32_t{p[4 * t]} << 24) | (std::uint32_t{p[4 * t + 1]} << 16) |
               (std::uint32_t{p[4 * t + 2]} << 8) | std::uint32_t{p[4 * t + 3]};
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    // Four stages of 20 steps, each with its own mixing function f and constant k.
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t tmp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = tmp;
    }
    // Adding the block's result to the running state chains this block to the next.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::update(std::span<const unsigned char> data) {
    // The bytes already waiting in buf_, counted before count_ takes in the new data.
    std::size_t have = static_cast<std::size_t>(count_ % 64);
    count_ += data.size();
    std::size_t i = 0;
    // A started block is filled first; if the new data cannot complete it, nothing is compressed
    // yet.
    if (have != 0) {
        const std::size_t take = std::min(data.size(), 64 - have);
        std::memcpy(buf_ + have, data.data(), take);
        i = take;
        if (have + take < 64) return;
        block(buf_);
    }
    // Whole blocks are hashed straight from the input; only the tail is copied into buf_.
    for (; i + 64 <= data.size(); i += 64) block(data.data() + i);
    if (i < data.size()) std::memcpy(buf_, data.data() + i, data.size() - i);
}

void Sha1::update(std::string_view data) { update(as_bytes(data)); }

Sha1Digest Sha1::finish() {
    // The length is taken before padding, because the padding updates also raise count_.
    const std::uint64_t bits = count_ * 8;
    unsigned char pad[72] = {0x80};
    const std::size_t have = static_cast<std::size_t>(count_ % 64);
    // Pads to 56 bytes mod 64: with 10 bytes waiting, 46 pad bytes are added; with 60 waiting, 60
    // are added, so 120 then reaches 56 of the next block. The length then completes the final
    // block.
    update(std::span<const unsigned char>(pad, have < 56 ? 56 - have : 120 - have));
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(std::span<const unsigned char>(len, 8));
    Sha1Digest out;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j)
            out[static_cast<std::size_t>(4 * i + j)] = static_cast<unsigned char>(h_[i] >> (24 - 8 * j));
    }
    // Leaves the object ready for a new message.
    reset();
    return out;
}

Sha1Digest sha1(std::span<const unsigned char> data) {
    Sha1 s;
    s.update(data);
    return s.finish();
}

Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

// A key longer than 64 bytes is replaced by its 20-byte SHA-1. A shorter key is zero-padded, and
// an empty one leaves k all zero.
Sha1Digest hmac_sha1(std::span<const unsigned char> key, std::span<const unsigned char> data) {
    unsigned char k[64] = {};
    if (key.size() > 64) {
        const Sha1Digest kd = sha1(key);
        std::memcpy(k, kd.data(), kd.size());
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
        opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    }
    // Inner hash over the key XOR ipad and the data; the outer hash then covers the key XOR opad
    // and that inner digest.
    Sha1 inner;
    inner.update(std::span<const unsigned char>(ipad));
    inner.update(data);
    const Sha1Digest ih = inner.finish();
    Sha1 outer;
    outer.update(std::span<const unsigned char>(opad));
    outer.update(std::span<const unsigned char>(ih));
    return outer.finish();
}

Sha1Digest hmac_sha1(std::string_view key, std::string_view data) {
    return hmac_sha1(as_bytes(key), as_bytes(data));
}

// High nibble first: 0x3c gives "3c", or "3C" when upper is set.
std::string to_hex(std::span<const unsigned char> bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace cwmp::crypto
