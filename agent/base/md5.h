// MD5 message digest (RFC 1321). Used for HTTP digest authentication; not a
// security primitive on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct MD5_CTX {
    std::uint32_t state[4];      // A, B, C, D
    std::uint64_t count;         // bytes hashed so far
    unsigned char buffer[64];    // partial block
};

using MD5Digest = std::array<unsigned char, 16>;

void MD5Init(MD5_CTX& ctx);
void MD5Update(MD5_CTX& ctx, std::span<const unsigned char> data);
void MD5Update(MD5_CTX& ctx, std::string_view data);
// Finishes the digest and wipes the context.
void MD5Final(MD5Digest& digest, MD5_CTX& ctx);

namespace cwmp::crypto {
MD5Digest md5(std::string_view data);
MD5Digest md5(std::span<const unsigned char> data);
}  // namespace cwmp::crypto
