/*
 * Implements the typed reads and writes of a store Session over read_vexta and write_vexta. Each
 * fixed-size read goes through read, which zeros the destination before the call and again when
 * the call fails, so an absent item reads as zeros. Integers and times are copied as raw
 * host-order bytes. Text is written with its NUL and read back up to the first NUL.
 */
#include "base/store.h"

#include <algorithm>
#include <cstring>

namespace cwmp::store {

// A negative result clears dst again, so nothing the failed call left there reaches the caller.
void Session::read(Item item, std::span<unsigned char> dst, int flags) {
    std::fill(dst.begin(), dst.end(), 0);
    if (h_ == nullptr || dst.empty()) return;
    if (read_vexta(h_, item.id, dst.data(), static_cast<int>(dst.size()), flags) < 0)
        std::fill(dst.begin(), dst.end(), 0);
}

void Session::read(Item item, std::span<char> dst, int flags) {
    read(item, std::span<unsigned char>(reinterpret_cast<unsigned char*>(dst.data()), dst.size()), flags);
}

std::vector<unsigned char> Session::read_bytes(Item item, std::size_t len, int flags) {
    std::vector<unsigned char> buf(len, 0);
    read(item, std::span<unsigned char>(buf), flags);
    return buf;
}

// Unlike read_bytes, keeps the length the store reports. With max 256 and 10 bytes stored, 10
// bytes come back; a result of zero or less gives an empty vector.
std::vector<unsigned char> Session::read_stored(Item item, std::size_t max, int flags) {
    std::vector<unsigned char> buf(max, 0);
    if (h_ == nullptr || max == 0) return {};
    const int n = read_vexta(h_, item.id, buf.data(), static_cast<int>(buf.size()), flags);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

std::int32_t Session::read_i32(Item item, int flags) {
    unsigned char b[4];
    read(item, std::span<unsigned char>(b), flags);
    std::int32_t v;
    std::memcpy(&v, b, sizeof v);  // host order
    return v;
}

std::uint16_t Session::read_u16(Item item, int flags) {
    unsigned char b[2];
    read(item, std::span<unsigned char>(b), flags);
    std::uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// The returned length tells the form apart: 4 means the earlier signed 32-bit form, widened here.
// Any length other than 4 or 8, failure included, reads as 0.
std::int64_t Session::read_time(Item item, int flags) {
    unsigned char b[8] = {};
    int n = -1;
    if (h_ != nullptr) n = read_vexta(h_, item.id, b, static_cast<int>(sizeof b), flags);
    if (n == 4) {
        std::int32_t old;
        std::memcpy(&old, b, sizeof old);
        return old;
    }
    if (n != 8) return 0;
    std::int64_t v;
    std::memcpy(&v, b, sizeof v);  // host order
    return v;
}

// Cut at the first NUL; with no NUL in the len bytes, all of them are kept.
std::string Session::read_text(Item item, std::size_t len, int flags) {
    const auto buf = read_bytes(item, len, flags);
    const auto end = std::find(buf.begin(), buf.end(), 0);
    return std::string(buf.begin(), end);
}

// True only when the store is open and write_vexta returns 0.
bool Session::write(Item item, std::span<const unsigned char> data, int flags) {
    return h_ != nullptr && write_vexta(h_, item.id, data.data(), static_cast<int>(data.size()), flags) == 0;
}

bool Session::write_i32(Item item, std::int32_t v, int flags) {
    unsigned char b[4];
    std::memcpy(b, &v, sizeof v);
    return write(item, b, flags);
}

bool Session::write_time(Item item, std::int64_t v, int flags) {
    unsigned char b[8];
    std::memcpy(b, &v, sizeof v);
    return write(item, b, flags);
}

bool Session::write_u16(Item item, std::uint16_t v, int flags) {
    unsigned char b[2];
    std::memcpy(b, &v, sizeof v);
    return write(item, b, flags);
}

// The NUL is stored with the text, so "abc" is written as 4 bytes.
bool Session::write_text(Item item, std::string_view text, int flags) {
    std::vector<unsigned char> b(text.begin(), text.end());
    b.push_back(0);
    return write(item, b, flags);
}

}  // namespace cwmp::store
