// The agent's side of the configuration store: one RAII session over the
// four store calls. Reads clear the destination first, so an item the store
// does not hold reads as zero or empty text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vexta.h"

namespace cwmp::runtime {

class Store {
public:
    Store() : h_(open_vexta(0, 0)) {}
    ~Store() { close_vexta(h_); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool is_open() const { return h_ != nullptr; }

    // Raw block: dst is cleared, then filled with what the store holds.
    void read(std::uint32_t item, std::span<unsigned char> dst, int flags);
    void read(std::uint32_t item, std::span<char> dst, int flags);
    std::int32_t read_i32(std::uint32_t item, int flags);
    std::uint16_t read_u16(std::uint32_t item, int flags);
    // A text item of at most len bytes, NUL-terminated within it.
    std::string read_text(std::uint32_t item, int len, int flags);

    int write(std::uint32_t item, std::span<const unsigned char> data, int flags);
    int write_i32(std::uint32_t item, std::int32_t v, int flags);
    // The text and its terminating NUL.
    int write_text(std::uint32_t item, std::string_view text, int flags);

private:
    vexta_handle* h_;
};

}  // namespace cwmp::runtime
