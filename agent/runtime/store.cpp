/*
 * Wraps the vexta handle opened by Store's constructor with typed reads and writes. Each read goes
 * through the raw span read, which zero-fills the destination, returns early on a closed store or
 * empty span, and zero-fills again when read_vexta fails. The typed readers therefore give 0 or
 * empty text for a missing item or a closed store. Writes return -1 when the store did not open,
 * otherwise write_vexta's result.
 */
#include "runtime/store.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cwmp::runtime {

void Store::read(std::uint32_t item, std::span<unsigned char> dst, int flags) {
    std::fill(dst.begin(), dst.end(), 0);
    if (h_ == nullptr || dst.empty()) return;
    if (read_vexta(h_, item, dst.data(), static_cast<int>(dst.size()), flags) < 0)
        std::fill(dst.begin(), dst.end(), 0);
}

void Store::read(std::uint32_t item, std::span<char> dst, int flags) {
    read(item, std::span<unsigned char>(reinterpret_cast<unsigned char*>(dst.data()), dst.size()), flags);
}

std::int32_t Store::read_i32(std::uint32_t item, int flags) {
    unsigned char b[4];
    read(item, std::span<unsigned char>(b), flags);
    std::int32_t v;
    std::memcpy(&v, b, sizeof v);  // the store keeps integers in host order
    return v;
}

std::uint16_t Store::read_u16(std::uint32_t item, int flags) {
    unsigned char b[2];
    read(item, std::span<unsigned char>(b), flags);
    std::uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

std::string Store::read_text(std::uint32_t item, int len, int flags) {
    // One extra zero byte past len guarantees a terminator, so an item filling all len bytes still
    // gives len characters; the text stops at its first NUL.
    std::vector<char> buf(static_cast<std::size_t>(len) + 1, '\0');
    read(item, std::span<char>(buf.data(), static_cast<std::size_t>(len)), flags);
    return std::string(buf.data());
}

int Store::write(std::uint32_t item, std::span<const unsigned char> data, int flags) {
    if (h_ == nullptr) return -1;
    return write_vexta(h_, item, data.data(), static_cast<int>(data.size()), flags);
}

int Store::write_i32(std::uint32_t item, std::int32_t v, int flags) {
    unsigned char b[4];
    std::memcpy(b, &v, sizeof v);
    // Host byte order, the same order read_i32 expects.
    return write(item, b, flags);
}

int Store::write_text(std::uint32_t item, std::string_view text, int flags) {
    std::vector<unsigned char> b(text.begin(), text.end());
    // The NUL is stored with the text, so read_text stops at it.
    b.push_back(0);
    return write(item, b, flags);
}

}  // namespace cwmp::runtime
