/*
 * Writer appends big-endian fields to its own buffer, and sealed() frames them as magic, body
 * length, body and a CRC-32 of the body. Reader::open checks all of that frame before it hands out
 * a Reader over the body alone. The Reader's reads move one position forward and give zero or
 * empty once any read runs short, so a caller reads every field and then checks done() once.
 */
#include "state/record_codec.h"

#include <array>

#include "base/bytes.h"

namespace cwmp::state::codec {

namespace {

// Built at compile time: each entry is its byte run through eight shift steps, so crc32 handles a
// whole byte with one lookup.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kTable = make_table();

}  // namespace

std::uint32_t crc32(std::span<const unsigned char> data) {
    // The register starts at all ones and the result is inverted, so leading zero bytes still
    // change the CRC.
    std::uint32_t c = 0xFFFFFFFFU;
    for (const unsigned char b : data) c = kTable[(c ^ b) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

void Writer::u32(std::uint32_t v) { cwmp::be::append_u32(out_, v); }

void Writer::i64(std::int64_t v) {
    // The high word goes first, so -1 is written as eight 0xFF bytes.
    const auto u = static_cast<std::uint64_t>(v);
    u32(static_cast<std::uint32_t>(u >> 32));
    u32(static_cast<std::uint32_t>(u));
}

void Writer::text(std::string_view v) {
    // The length prefix has two bytes, so a longer text is cut to 65535 bytes without notice.
    if (v.size() > 0xFFFF) v = v.substr(0, 0xFFFF);
    out_.push_back(static_cast<unsigned char>(v.size() >> 8));
    out_.push_back(static_cast<unsigned char>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}

std::vector<unsigned char> Writer::sealed(std::string_view magic) const {
    std::vector<unsigned char> out(magic.begin(), magic.end());
    // The magic is padded with zeros or cut to exactly four bytes.
    out.resize(4, 0);
    cwmp::be::append_u32(out, static_cast<std::uint32_t>(out_.size()));
    out.insert(out.end(), out_.begin(), out_.end());
    cwmp::be::append_u32(out, crc32(out_));
    return out;
}

std::optional<Reader> Reader::open(std::span<const unsigned char> sealed, std::string_view magic) {
    if (sealed.size() < 8 || magic.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned char want = i < magic.size() ? static_cast<unsigned char>(magic[i]) : 0;
        if (sealed[i] != want) return std::nullopt;
    }
    const std::size_t n = cwmp::be::get_u32(sealed.subspan(4, 4));
    // Subtraction avoids overflow of 8 + n + 4. For example, 20 bytes with n = 8 pass (12 - 8 = 4
    // left for the CRC), but n = 9 fails.
    if (sealed.size() - 8 < n || sealed.size() - 8 - n < 4) return std::nullopt;
    const auto body = sealed.subspan(8, n);
    if (crc32(body) != cwmp::be::get_u32(sealed.subspan(8 + n, 4))) return std::nullopt;
    return Reader(body);
}

bool Reader::take(std::size_t n) {
    // A failure sticks. pos_ only moves after a successful take, so the subtraction cannot wrap.
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

std::uint8_t Reader::u8() {
    if (!take(1)) return 0;
    return data_[pos_++];
}

std::uint32_t Reader::u32() {
    if (!take(4)) return 0;
    const std::uint32_t v = cwmp::be::get_u32(data_.subspan(pos_, 4));
    pos_ += 4;
    return v;
}

std::int64_t Reader::i64() {
    const std::uint64_t hi = u32();
    const std::uint64_t lo = u32();
    return static_cast<std::int64_t>((hi << 32) | lo);
}

std::string Reader::text() {
    if (!take(2)) return {};
    // Two length bytes 01 02 give 258.
    const std::size_t n = (std::size_t{data_[pos_]} << 8) | data_[pos_ + 1];
    pos_ += 2;
    if (!take(n)) return {};
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
}

}  // namespace cwmp::state::codec
