// The byte form of the records the agent keeps in single store items (the
// download state, the TransferCompletes owed to the ACS): big-endian fields,
// texts with their length, and a CRC-32 at the end, so that a record that was
// cut or garbled is told from a good one and never half-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cwmp::state::codec {

// CRC-32 (ISO-HDLC, as zlib computes it).
std::uint32_t crc32(std::span<const unsigned char> data);

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v);
    void i64(std::int64_t v);
    // A text of at most 65535 bytes (cut there).
    void text(std::string_view v);
    // The record as kept: the 4-byte magic, the length of the fields (4
    // bytes), the fields, their CRC-32. It tells its own length, so a store
    // read into a larger buffer (zeros after it) reads it right.
    std::vector<unsigned char> sealed(std::string_view magic) const;

private:
    std::vector<unsigned char> out_;
};

// Reads what a Writer wrote, once sealed() was checked: every read that runs
// past the end marks the reader failed (and gives zero or empty).
class Reader {
public:
    // The fields of a sealed record (bytes after it ignored); nullopt when
    // the magic is another, the bytes are too short, or the CRC does not
    // match.
    static std::optional<Reader> open(std::span<const unsigned char> sealed, std::string_view magic);
    std::uint8_t u8();
    std::uint32_t u32();
    std::int64_t i64();
    std::string text();
    // True when every read found its bytes and nothing is left over.
    bool done() const { return ok_ && pos_ == data_.size(); }

private:
    explicit Reader(std::span<const unsigned char> data) : data_(data) {}
    bool take(std::size_t n);
    std::span<const unsigned char> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace cwmp::state::codec
