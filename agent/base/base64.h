// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Encodes data into out as text with a terminating NUL; returns the text
// length (4 per started group of 3 bytes), or -1 when out cannot hold the
// text and its NUL (out is then left as an empty text if it has room).
[[nodiscard]] int Base64Enc(std::span<char> out, std::span<const unsigned char> data);

namespace cwmp::crypto {

std::string base64_encode(std::span<const unsigned char> data);
std::string base64_encode(std::string_view data);

// Strict decoding: length a multiple of 4, padding only at the end, no other
// characters (no blanks or line breaks). nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace cwmp::crypto
