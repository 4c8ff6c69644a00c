// Helpers for the fixed-size, NUL-terminated text fields whose sizes are
// observable (a value is cut to the field).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace cwmp::text {

// Copies src into dst, cut to dst.size() - 1 characters, NUL-terminated, the
// rest of dst cleared.
inline void copy(std::span<char> dst, std::string_view src) {
    if (dst.empty()) return;
    const std::size_t n = std::min(src.size(), dst.size() - 1);
    std::copy_n(src.data(), n, dst.data());  // src.data() may be null when n is 0
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(n), dst.end(), '\0');
}

// The text held in a field: up to the first NUL or the end of the field.
inline std::string_view view(std::span<const char> field) {
    const auto end = std::find(field.begin(), field.end(), '\0');
    return {field.data(), static_cast<std::size_t>(end - field.begin())};
}

template <std::size_t N>
inline std::string_view view(const char (&field)[N]) {
    return view(std::span<const char>(field, N));
}

// A CommandKey: up to 32 characters, each of up to four UTF-8 bytes (kept
// whole: a key cut by bytes would no longer match what the ACS sent).
inline constexpr std::size_t kCommandKeyChars = 32;
inline constexpr std::size_t kCommandKeySize = 4 * kCommandKeyChars + 1;  // with the NUL

// The first `chars` characters of UTF-8 text s, never cut inside a
// character: a byte and the continuation bytes after it count as one, up to
// four bytes (so the result never exceeds 4 * chars bytes, whatever s holds).
inline std::string_view first_chars(std::string_view s, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < chars && i < s.size(); ++n) {
        const std::size_t start = i++;
        while (i < s.size() && i - start < 4 && (static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U) ++i;
    }
    return s.substr(0, i);
}

// ASCII case-insensitive comparisons (HTTP header and scheme names).
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

inline bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

inline bool icontains(std::string_view s, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (istarts_with(s.substr(i), needle)) return true;
    return false;
}

// Leading decimal integer in the manner of atoi: optional blanks, sign,
// digits; anything else reads as 0. Saturates instead of overflowing.
inline long long leading_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\f' || s[i] == '\v'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    constexpr long long cap = 1LL << 40;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v < cap) v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// atoi to int: the leading integer, clamped into int's range.
inline int to_int(std::string_view s) {
    const long long v = leading_int(s);
    if (v > 2147483647LL) return 2147483647;
    if (v < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace cwmp::text
