/*
 * Converts parameter values between the ACS's wire text and the fixed device buffers. to_device
 * parses and range-checks incoming text for a type letter, and from_device renders what a device
 * function left in a DeviceValue. data() picks which member the function is handed. xsd_type and
 * declared_type map the letters to and from xsi:type names.
 */
#include "rpc/param_value.h"

#include <algorithm>
#include <cstring>

#include "rpc/soapgen.h"

namespace cwmp::rpc {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as a number, nullopt above `max`.
std::optional<std::uint64_t> digits_value(std::string_view s, std::uint64_t max) {
    // The check runs after each digit, so v stays at most max*10+9 and cannot overflow. For
    // example, "2147483648" with max 2147483647 is refused at its last digit. Callers check for
    // digits first.
    std::uint64_t v = 0;
    for (const char c : s) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

}  // namespace

void* DeviceValue::data() {
    if (is_text_type(type)) return text.data();
    return &number;
}

std::string_view DeviceValue::text_view() const {
    const auto end = std::find(text.begin(), text.end(), '\0');
    return {text.data(), static_cast<std::size_t>(end - text.begin())};
}

bool is_text_type(char type) { return type == 's' || type == 'd' || type == 'B'; }

const char* xsd_type(char type) {
    switch (type) {
    case 's': return "xsd:string";
    case 'i': return "xsd:int";
    case 'u': return "xsd:unsignedInt";
    case 'b': return "xsd:boolean";
    case 'd': return "xsd:dateTime";
    case 'B': return "xsd:base64";
    default: return nullptr;
    }
}

char declared_type(std::string_view xsi_type) {
    const auto colon = xsi_type.find(':');
    // Only the text after the first colon is compared, so "xsd:int" gives 'i' and "int" gives 'i',
    // but "a:b:int" compares "b:int" and gives '\0'.
    const std::string_view t = colon == std::string_view::npos ? xsi_type : xsi_type.substr(colon + 1);
    if (t == "string") return 's';
    if (t == "unsignedInt") return 'u';
    if (t == "int") return 'i';
    if (t == "boolean") return 'b';
    if (t == "dateTime") return 'd';
    if (t == "base64") return 'B';
    return '\0';
}

std::optional<DeviceValue> to_device(char type, std::string_view text) {
    DeviceValue v;
    v.type = type;
    switch (type) {
    case 'd':
        // A dateTime must parse, but it is then stored as the unchanged text.
        if (strtimetosec(text) == -1) return std::nullopt;
        [[fallthrough]];
    case 's':
    case 'B':
        // A longer text does not fit the device's buffer: refused, not cut.
        if (text.size() > kDeviceTextMax || text.find('\0') != std::string_view::npos) return std::nullopt;
        // v.text starts zeroed and at most 255 bytes are copied, so byte 255 stays NUL.
        std::copy(text.begin(), text.end(), v.text.begin());
        return v;
    case 'b':
        if (text == "true" || text == "1") {
            v.number = 1;
        } else if (text == "false" || text == "0") {
            v.number = 0;
        } else {
            return std::nullopt;
        }
        return v;
    case 'i': {
        const bool negative = !text.empty() && text.front() == '-';
        const std::string_view digits = negative ? text.substr(1) : text;
        if (!all_digits(digits)) return std::nullopt;
        // The limit is one larger when negative, so "-2147483648" is accepted, and after negation
        // every accepted value fits int32.
        const auto magnitude = digits_value(digits, negative ? 2147483648ULL : 2147483647ULL);
        if (!magnitude) return std::nullopt;
        const auto signed_value = negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
        v.number = static_cast<std::int32_t>(signed_value);
        return v;
    }
    case 'u': {
        if (!all_digits(text)) return std::nullopt;
        const auto value = digits_value(text, 4294967295ULL);
        if (!value) return std::nullopt;
        // The unsigned value is kept as its bit pattern. For example, "4294967295" becomes number
        // -1, and from_device turns it back.
        const auto bits = static_cast<std::uint32_t>(*value);
        std::memcpy(&v.number, &bits, sizeof bits);
        return v;
    }
    default: return std::nullopt;
    }
}

std::optional<std::string> from_device(const DeviceValue& value) {
    switch (value.type) {
    case 's':
    case 'd':
    case 'B': return std::string(value.text_view());
    // Any nonzero number is written "1".
    case 'b': return std::string(value.number != 0 ? "1" : "0");
    case 'i': return std::to_string(value.number);
    case 'u': {
        std::uint32_t bits;
        std::memcpy(&bits, &value.number, sizeof bits);
        return std::to_string(bits);
    }
    default: return std::nullopt;
    }
}

}  // namespace cwmp::rpc
