/*
 * Computes MD5 digests. MD5Init loads the starting state. MD5Update gathers input in ctx.buffer
 * until it has 64 bytes and runs transform on each full block. MD5Final feeds the padding and the
 * bit length through MD5Update, then reads the digest out of the state. A context needs MD5Init
 * before its first MD5Update, and MD5Final resets it to a value-initialised MD5_CTX, so reusing it
 * needs MD5Init again. cwmp::crypto::md5 runs the three steps over one buffer.
 */
#include "base/md5.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of the algorithm.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void transform(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Words are little-endian whatever the host.
        x[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four groups of 16 steps, each with its own mixing function f and its own order g for reading
    // the message words. The four state words rotate by one place at each step.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const std::uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + x[g], kShift[i]);
        a = tmp;
    }
    // The block's result is added to the state it started from, not stored in its place.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX& ctx) {
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
    ctx.count = 0;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

void MD5Update(MD5_CTX& ctx, std::span<const unsigned char> data) {
    // count is in bytes, so count % 64 is the number of bytes already waiting in the buffer.
    std::size_t have = static_cast<std::size_t>(ctx.count % 64);
    ctx.count += data.size();
    std::size_t i = 0;
    if (have != 0) {
        const std::size_t take = std::min(data.size(), 64 - have);
        std::memcpy(ctx.buffer + have, data.data(), take);
        i = take;
        have += take;
        // The buffer is still short of a full block: everything given is stored and nothing is
        // hashed yet.
        if (have < 64) return;
        transform(ctx.state, ctx.buffer);
    }
    // Full blocks are hashed straight from the input, and only the tail of fewer than 64 bytes is
    // copied.
    for (; i + 64 <= data.size(); i += 64) transform(ctx.state, data.data() + i);
    if (i < data.size()) std::memcpy(ctx.buffer, data.data() + i, data.size() - i);
}

void MD5Update(MD5_CTX& ctx, std::string_view data) {
    MD5Update(ctx, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()),
                                                  data.size()));
}

void MD5Final(MD5Digest& digest, MD5_CTX& ctx) {
    // The length is taken before padding, because the MD5Update calls below raise count.
    const std::uint64_t bits = ctx.count * 8;
    unsigned char pad[72] = {0x80};
    const std::size_t have = static_cast<std::size_t>(ctx.count % 64);
    // Padding brings the length to 56 modulo 64, leaving room for the 8 length bytes. With 60
    // bytes held, 60 padding bytes bring the total to 120, and the length makes 128. The longest
    // padding is 64 bytes, which fits in pad.
    const std::size_t pad_len = have < 56 ? 56 - have : 120 - have;
    MD5Update(ctx, std::span<const unsigned char>(pad, pad_len));
    unsigned char len[8];
    // The bit count is stored least significant byte first.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    MD5Update(ctx, std::span<const unsigned char>(len, 8));
    for (int i = 0; i < 4; ++i) {
        // Each state word is written out least significant byte first.
        for (int j = 0; j < 4; ++j)
            digest[static_cast<std::size_t>(4 * i + j)] = static_cast<unsigned char>(ctx.state[i] >> (8 * j));
    }
    ctx = MD5_CTX{};
}

namespace cwmp::crypto {

MD5Digest md5(std::span<const unsigned char> data) {
    MD5_CTX ctx;
    MD5Init(ctx);
    MD5Update(ctx, data);
    MD5Digest d;
    MD5Final(d, ctx);
    return d;
}

MD5Digest md5(std::string_view data) {
    return md5(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

}  // namespace cwmp::crypto
