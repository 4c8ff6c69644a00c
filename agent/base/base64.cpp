/*
 * Converts between bytes and base64 text. base64_encode packs each 3 input bytes into a 24-bit
 * value and emits four alphabet characters, padding a final group of 1 or 2 bytes with '='.
 * base64_decode reverses this group by group through decode_char and refuses anything not in
 * canonical form. Base64Enc wraps the encoder for callers that hand in a fixed character buffer
 * and need a NUL-terminated result.
 */
#include "base/base64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps an alphabet character to its 6-bit value, 0 to 63; -1 for any other character, '='
// included, which the decoder handles itself.
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

namespace cwmp::crypto {

std::string base64_encode(std::span<const unsigned char> data) {
    std::string out;
    // Every started group of 3 bytes becomes 4 characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // The 1 or 2 bytes left over are zero-filled on the right and padded. For the single byte
    // 0x4D, v is 0x4D0000, whose top two 6-bit fields are 19 and 16, so the text is "TQ==".
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const unsigned v = unsigned{data[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view data) {
    return base64_encode(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
    // An empty text passes this check and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            // '=' counts only in the third or fourth place of the final group; anywhere else it
            // reaches decode_char and is refused.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[j] = decode_char(c);
            if (v[j] < 0) return std::nullopt;
        }
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // Bits that the padding says are unused must be zero (canonical form).
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

}  // namespace cwmp::crypto

int Base64Enc(std::span<char> out, std::span<const unsigned char> data) {
    const std::string text = cwmp::crypto::base64_encode(data);
    // The buffer needs one more byte than the text: 3 input bytes give 4 characters, so out must
    // hold at least 5.
    if (text.size() + 1 > out.size()) {
        if (!out.empty()) out[0] = '\0';
        return -1;
    }
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return static_cast<int>(text.size());
}
