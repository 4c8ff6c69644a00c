// SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104), for the STUN message
// integrity and the UDP connection-request signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cwmp::crypto {

using Sha1Digest = std::array<unsigned char, 20>;

class Sha1 {
public:
    Sha1() { reset(); }
    void reset();
    void update(std::span<const unsigned char> data);
    void update(std::string_view data);
    // The digest of everything given since the last reset; resets.
    Sha1Digest finish();

private:
    void block(const unsigned char* p);
    std::uint32_t h_[5];
    std::uint64_t count_;
    unsigned char buf_[64];
};

Sha1Digest sha1(std::span<const unsigned char> data);
Sha1Digest sha1(std::string_view data);

Sha1Digest hmac_sha1(std::span<const unsigned char> key, std::span<const unsigned char> data);
Sha1Digest hmac_sha1(std::string_view key, std::string_view data);

// Bytes as hexadecimal digits, lower or upper case.
std::string to_hex(std::span<const unsigned char> bytes, bool upper = false);

inline std::span<const unsigned char> as_bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace cwmp::crypto
