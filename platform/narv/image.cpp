/*
 * Checks the files that transfers carry. parse_image validates the fixed header, padding, length
 * and CRC of a firmware or web image and returns a view of its payload. parse_config reads a
 * configuration file section by section and accepts it only if every key maps through config_param
 * to a writable parameter and every value passes that parameter's checks. make_config writes the
 * same format from the state, so its output parses back.
 */
#include "image.h"

#include <zlib.h>

#include <algorithm>

#include "base/bytes.h"
#include "params.h"
#include "values.h"

namespace cwmp::narv {
namespace {

// Text types go to valid_text. Numbers must parse, lie in range and print back to the exact same
// text, so if number_of reads 7 from "07", the comparison "7" != "07" refuses it.
bool acceptable(const ParamSpec& spec, std::string_view value) {
    if (spec.type == 's' || spec.type == 'd' || spec.type == 'B') return valid_text(spec, value);
    const auto v = number_of(spec.type, value);
    return v && valid_number(spec, *v) && std::to_string(*v) == value;
}

}  // namespace

std::uint32_t crc32_of(std::span<const unsigned char> data) {
    // Starts from zlib's initial CRC value, so the result is the plain CRC-32 of the bytes.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32_z(crc, data.data(), data.size());
    return static_cast<std::uint32_t>(crc);
}

std::optional<Image> parse_image(std::span<const unsigned char> data) {
    // Rejects short input before any fixed offset is read.
    if (data.size() < kImageHeaderSize) return std::nullopt;
    if (!std::equal(kImageMagic.begin(), kImageMagic.end(), data.begin())) return std::nullopt;
    const unsigned kind = data[8];
    if ((kind != 1 && kind != 2) || data[9] != 0 || data[10] != 0 || data[11] != 0) return std::nullopt;
    const auto ver = data.subspan(12, kImageVersionSize);
    const auto end = std::find(ver.begin(), ver.end(), 0);
    // The version needs 1 to 31 characters and a terminator within its 32 bytes.
    if (end == ver.begin() || end == ver.end()) return std::nullopt;  // empty, or no terminator
    if (!std::all_of(ver.begin(), end, [](unsigned char c) { return c > 0x20 && c < 0x7f; })) return std::nullopt;
    // All bytes after the terminator must be zero.
    if (!std::all_of(end, ver.end(), [](unsigned char c) { return c == 0; })) return std::nullopt;
    const std::uint32_t len = be::get_u32(data.subspan(44, 4));
    // The subtraction cannot wrap, since size is at least 52; a 60-byte file must declare a length
    // of 8.
    if (data.size() - kImageHeaderSize != len) return std::nullopt;
    const auto payload = data.subspan(kImageHeaderSize);
    if (crc32_of(payload) != be::get_u32(data.subspan(48, 4))) return std::nullopt;
    // The payload is a span into data, so the caller's buffer must outlive the Image.
    return Image{static_cast<ImageKind>(kind), std::string(ver.begin(), end), payload};
}

std::optional<ConfigLines> parse_config(std::string_view text) {
    const auto nl = text.find('\n');
    std::string_view first = text.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first != kConfigMagic) return std::nullopt;
    // A file holding only the magic line yields an empty list.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ConfigLines out;
    std::string_view section;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The header must end with ".]"; the section keeps its trailing dot, so "[Device.X.]"
            // gives "Device.X.".
            if (line.size() < 3 || line.back() != ']' || line[line.size() - 2] != '.') return std::nullopt;
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        // Before any section line the section is empty, so the name alone is the key.
        std::string key = std::string(section) + std::string(line.substr(0, eq));
        std::string value = unescape(line.substr(eq + 1));
        const ParamSpec* spec = config_param(key);
        // A single unknown key or refused value rejects the whole file.
        if (spec == nullptr || !acceptable(*spec, value)) return std::nullopt;
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

std::string make_config(const State& s) {
    struct Line {
        std::string_view prefix, name;
        const std::string* value;
    };
    std::vector<Line> lines;
    for (const auto& [k, v] : s.values()) {
        if (config_param(k) == nullptr) continue;
        const std::string_view key(k);
        const auto dot = key.rfind('.');
        // The prefix keeps the dot; a key without a dot gives npos + 1 = 0, an empty prefix and
        // the whole key as the name.
        lines.push_back({key.substr(0, dot + 1), key.substr(dot + 1), &v});
    }
    // One section per object.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.prefix < b.prefix; });
    std::string out(kConfigMagic);
    out += '\n';
    std::string_view section;
    for (const Line& l : lines) {
        // Keys with an empty prefix sort first and match the initial section, so they get no
        // header; this is the "path=value before the first section" form.
        if (l.prefix != section) {
            section = l.prefix;
            out += '[';
            out += section;
            out += "]\n";
        }
        out += l.name;
        out += '=';
        // Escapes the same way parse_config unescapes.
        out += escape(*l.value);
        out += '\n';
    }
    return out;
}

}  // namespace cwmp::narv
