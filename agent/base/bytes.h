// Big-endian field codec for the system's binary files, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cwmp::be {

// Writes v most significant byte first: 0x01020304 becomes 01 02 03 04. The span must hold at
// least 4 bytes; std::span's operator[] does not check.
inline void put_u32(std::span<unsigned char> out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}
inline std::uint32_t get_u32(std::span<const unsigned char> in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}
inline void append_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    unsigned char b[4];
    put_u32(b, v);
    out.insert(out.end(), b, b + 4);
}
// A negative value is stored in two's complement: -1 becomes FF FF FF FF, and get_i32 turns it
// back into -1.
inline void put_i32(std::span<unsigned char> out, std::int32_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
}
inline std::int32_t get_i32(std::span<const unsigned char> in) {
    return static_cast<std::int32_t>(get_u32(in));
}
inline void put_u16(std::span<unsigned char> out, std::uint16_t v) {
    out[0] = static_cast<unsigned char>(v >> 8);
    out[1] = static_cast<unsigned char>(v);
}
inline std::uint16_t get_u16(std::span<const unsigned char> in) {
    // The bytes promote to int before the shift, so the high byte cannot be lost: 12 34 reads as
    // 0x1234.
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace cwmp::be
