// Parameter values between the ACS and the device functions. A value travels
// in one of two forms, chosen by the parameter's type letter: texts (s, d, B)
// as a NUL-terminated text in a 256-byte buffer, numbers (i, u, b) as one
// int32 (u as its 32-bit pattern). On the wire each letter has its xsd type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cwmp::rpc {

// Longest text a device function takes or gives (its buffer is 256 bytes).
inline constexpr std::size_t kDeviceTextMax = 255;

// One value in the form a device function reads into or writes from.
struct DeviceValue {
    char type = '\0';
    std::int32_t number = 0;
    std::array<char, kDeviceTextMax + 1> text{};

    // What the device function is given: the text buffer or the number.
    void* data();
    // The text up to its NUL (the buffer's last byte is always NUL).
    std::string_view text_view() const;
};

// True for the letters whose values travel as text.
bool is_text_type(char type);

// "xsd:string", "xsd:int", ... for a type letter; nullptr for a letter
// outside the six.
const char* xsd_type(char type);

// The letter of a declared type: the text after its first ':' (the whole
// text without one) among string, unsignedInt, int, boolean, dateTime,
// base64; '\0' for anything else.
char declared_type(std::string_view xsi_type);

// The ACS's text converted to the device form of `type`; nullopt when it
// does not convert (the value is invalid: 9007). Texts (s, B) go unchanged
// but must fit the device buffer; d must read as a date and time; b is
// "true"/"1" or "false"/"0"; i is an optional '-' and digits within 32 bits;
// u is digits within 32 bits unsigned.
std::optional<DeviceValue> to_device(char type, std::string_view text);

// The wire text of a value read from the device; nullopt for a letter
// outside the six. Booleans are written 0 or 1, u unsigned.
std::optional<std::string> from_device(const DeviceValue& value);

}  // namespace cwmp::rpc
