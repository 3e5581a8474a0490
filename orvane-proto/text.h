// Cleaning and bounding of outside text before it is stored or sent, and the
// program-digest parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Drops control characters (below 32, 127 to 159) and keeps the first n characters.
std::string clip_text(std::string_view text, std::size_t n);

// clip_text, then trims Unicode White_Space from both ends.
std::string clean_text(std::string_view text, std::size_t n);

// 64 hexadecimal digits (either case, white space around allowed) to the 32 digest bytes.
std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text);

}  // namespace orvane
