/*
 * Checks texts written to the simulated router's parameters and converts values between stored
 * text, numbers and the agent's int32. valid_text bounds a text by bytes and characters, rejects
 * control characters, checks the choices, then picks a format check by spec.fmt. readable_text
 * trims a stored text for reading without splitting a UTF-8 character. number_of turns stored text
 * into a number by type letter, and to_wire and from_wire map that number to and from the int32
 * the agent passes.
 */
#include "values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace cwmp::narv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 continuation bytes have the form 10xxxxxx; for example, both bytes after the lead of a
// three-byte character match.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

// Characters of UTF-8 text: every byte that does not continue a character.
std::size_t utf8_chars(std::string_view v) {
    std::size_t n = 0;
    for (const char c : v)
        if (!continuation(c)) ++n;
    return n;
}
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits at v[pos..pos+n) as a number, or -1.
int digits(std::string_view v, std::size_t pos, std::size_t n) {
    // Reading past the end counts as not a number, so a short text fails every field check instead
    // of indexing out of range.
    if (pos + n > v.size()) return -1;
    int x = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(v[i])) return -1;
        x = x * 10 + (v[i] - '0');
    }
    return x;
}

// Splits at each '|' in turn: with "a|b|c" and v "b", "a" fails, the rest becomes "b|c", and "b"
// matches; the last piece is compared before npos ends the loop.
bool one_of(std::string_view choices, std::string_view v) {
    while (true) {
        const auto bar = choices.find('|');
        if (choices.substr(0, bar) == v) return true;
        if (bar == std::string_view::npos) return false;
        choices.remove_prefix(bar + 1);
    }
}

bool is_url(std::string_view v) {
    std::string_view rest;
    if (v.starts_with("http://"))
        rest = v.substr(7);
    else if (v.starts_with("https://"))
        rest = v.substr(8);
    else
        return false;
    if (rest.empty() || rest.front() == '/') return false;
    for (const char c : v) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool is_domain(std::string_view v) {
    if (v.size() > 253) return false;
    for (const char c : v) {
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'))
            return false;
    }
    return true;
}

bool is_mac(std::string_view v) {
    if (v.size() != 17) return false;
    for (std::size_t i = 0; i < 17; ++i) {
        // Positions 2, 5, 8, 11 and 14 must be ':' and all others hex digits, as in
        // "00:1A:2b:3C:4d:5E".
        if (i % 3 == 2 ? v[i] != ':' : !is_hex(v[i])) return false;
    }
    return true;
}

bool is_time_zone(std::string_view v) {
    // Only the fixed form ±hh:mm is accepted: "+05:30" gives h 5 and m 30; a non-digit makes
    // digits() return -1, which the range test rejects.
    if (v.size() != 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':') return false;
    const int h = digits(v, 1, 2);
    const int m = digits(v, 4, 2);
    return h >= 0 && h <= 14 && m >= 0 && m <= 59;
}

bool is_ipv4_list(std::string_view v) {
    if (v.empty()) return true;
    while (true) {
        const auto comma = v.find(',');
        std::string_view one = v.substr(0, comma);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        if (!is_ipv4(one)) return false;
        if (comma == std::string_view::npos) return true;
        v.remove_prefix(comma + 1);
    }
}

}  // namespace

bool is_ipv4(std::string_view v) {
    if (v.empty() || v.size() > 15) return false;
    // inet_pton needs a NUL-terminated string; the 15-byte limit above keeps the copy and its
    // terminator inside the 16 bytes.
    char buf[16] = {};
    std::memcpy(buf, v.data(), v.size());
    unsigned char out[4];
    return ::inet_pton(AF_INET, buf, out) == 1;
}

bool is_date_time(std::string_view v) {
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction and an optional zone
    // (Z or +hh:mm / -hh:mm).
    if (v.size() < 19 || v[4] != '-' || v[7] != '-' || v[10] != 'T' || v[13] != ':' || v[16] != ':')
        return false;
    const int year = digits(v, 0, 4);
    const int mon = digits(v, 5, 2);
    const int day = digits(v, 8, 2);
    const int h = digits(v, 11, 2);
    const int mi = digits(v, 14, 2);
    // A second of 60 is allowed for a leap second; the day is checked only against 31, not against
    // the month.
    const int s = digits(v, 17, 2);
    if (year < 1 || mon < 1 || mon > 12 || day < 1 || day > 31 || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 60)
        return false;
    std::string_view rest = v.substr(19);
    if (!rest.empty() && rest.front() == '.') {
        std::size_t n = 1;
        while (n < rest.size() && is_digit(rest[n])) ++n;
        // A '.' with no digit after it is not a fraction.
        if (n == 1) return false;
        rest.remove_prefix(n);
    }
    if (rest.empty() || rest == "Z") return true;
    return is_time_zone(rest);
}

bool is_base64(std::string_view v) {
    if (v.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < v.size() && pad < 2 && v[v.size() - 1 - pad] == '=') ++pad;
    for (std::size_t i = 0; i < v.size() - pad; ++i) {
        const char c = v[i];
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/'))
            return false;
    }
    return true;
}

bool valid_text(const ParamSpec& spec, std::string_view v) {
    // Bytes bound what the agent's buffer holds, and characters bound the data model's length, so
    // a 2-byte "é" counts as one character.
    if (v.size() > kTextBytes || static_cast<long long>(utf8_chars(v)) > spec.max_len) return false;
    for (const char c : v) {
        // Line files (diagnostics, stun.conf) cannot hold control characters,
        // and no parameter of the router needs them.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    if (spec.choices != nullptr && !one_of(spec.choices, v)) return false;
    switch (spec.fmt) {
    case Fmt::None: return true;
    case Fmt::Ipv4: return is_ipv4(v);
    case Fmt::Ipv4OrEmpty: return v.empty() || is_ipv4(v);
    case Fmt::Ipv4List: return is_ipv4_list(v);
    case Fmt::Mac: return is_mac(v);
    case Fmt::Url: return is_url(v);
    case Fmt::UrlOrEmpty: return v.empty() || is_url(v);
    case Fmt::Domain: return is_domain(v);
    case Fmt::TimeZone: return is_time_zone(v);
    case Fmt::DateTime: return is_date_time(v);
    case Fmt::Base64: return is_base64(v);
    }
    return false;
}

std::string_view readable_text(std::string_view v, int max_chars) {
    std::size_t i = 0;
    // Steps one character at a time, skipping its continuation bytes, until max_chars characters
    // are taken.
    for (int n = 0; n < max_chars && i < v.size(); ++n) {
        ++i;
        while (i < v.size() && continuation(v[i])) ++i;
    }
    std::size_t end = std::min(i, kTextBytes);
    while (end > 0 && end < v.size() && continuation(v[end])) --end;
    return v.substr(0, end);
}

bool valid_number(const ParamSpec& spec, long long v) { return v >= spec.lo && v <= spec.hi; }

std::optional<long long> number_of(char type, std::string_view text) {
    if (type == 'b') {
        if (text == "true") return 1;
        if (text == "false") return 0;
    }
    std::size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    const std::size_t start = i;
    long long v = 0;
    while (i < text.size() && is_digit(text[i]) && v <= 99999999999LL) v = v * 10 + (text[i++] - '0');
    if (i == start) return std::nullopt;
    if (neg) v = -v;
    switch (type) {
    // For b, any number other than 0 means true, so "2" reads as 1.
    case 'b': return v != 0 ? 1 : 0;
    case 'u': return (v < 0 || v > 4294967295LL) ? std::nullopt : std::optional<long long>(v);
    default: return (v < -2147483648LL || v > 2147483647LL) ? std::nullopt : std::optional<long long>(v);
    }
}

int to_wire(long long v) {
    // Keeps the low 32 bits, so a u value of 4294967295 goes to the agent as -1.
    const auto u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    std::int32_t out;
    std::memcpy(&out, &u, sizeof out);
    return out;
}

long long from_wire(char type, int v) {
    if (type == 'u') {
        std::uint32_t u;
        // Reads the same 32 bits back as unsigned, turning -1 into 4294967295 again.
        std::memcpy(&u, &v, sizeof u);
        return u;
    }
    return v;
}

}  // namespace cwmp::narv
