// The files the router accepts by download and gives by upload.
//
// Firmware and web-content images: a 52-byte header, big-endian, then the
// payload.
//   offset size
//        0    8  magic "NARVIMG1"
//        8    1  kind: 1 firmware, 2 web content
//        9    3  zero
//       12   32  version text, printable ASCII, NUL-padded (1 to 31 characters)
//       44    4  payload length N
//       48    4  CRC-32 (ISO-HDLC, as zlib) of the payload
//       52    N  payload
// The file is exactly 52 + N bytes long.
//
// Configuration files: the line "#NARVCFG1", then section lines "[object
// path.]" each followed by "name=value" lines (values escaped as in the state
// file) for writable parameters of the router; a "path=value" line before the
// first section names the whole path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.h"

namespace cwmp::narv {

inline constexpr std::string_view kImageMagic = "NARVIMG1";
inline constexpr std::size_t kImageHeaderSize = 52;
inline constexpr std::size_t kImageVersionSize = 32;

enum class ImageKind : std::uint8_t { Firmware = 1, Web = 2 };

struct Image {
    ImageKind kind;
    std::string version;
    std::span<const unsigned char> payload;
};

std::uint32_t crc32_of(std::span<const unsigned char> data);

// The image, or nullopt when the bytes are not a well-formed image.
std::optional<Image> parse_image(std::span<const unsigned char> data);

inline constexpr std::string_view kConfigMagic = "#NARVCFG1";

using ConfigLines = std::vector<std::pair<std::string, std::string>>;

// The settings of a configuration file, or nullopt when any line names no
// writable parameter or holds a value the parameter refuses.
std::optional<ConfigLines> parse_config(std::string_view text);

// The configuration file of the current state: writable parameters only, no
// secrets (they would leave the router in the clear).
std::string make_config(const State& s);

}  // namespace cwmp::narv
