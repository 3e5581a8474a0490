/*
 * Filters text one UTF-8 character at a time, and turns a hexadecimal digest into bytes.
 */
#include "orvane-proto/text.h"

#include "orvane-base/text.h"

namespace orvane {

std::string clip_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // The limit counts characters kept, not bytes, and dropped characters do not use it up.
  while (kept < n && pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_char(text, pos);
    if (!c) {
      // Not UTF-8: a stray byte is no character; skip it rather than pass it on.
      ++pos;
      continue;
    }
    // By now pos is past the character, so skipping it cannot stall the loop.
    if (*c < 32 || (*c >= 127 && *c <= 159)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

std::string clean_text(std::string_view text, std::size_t n) {
  return std::string(trim_white_space(clip_text(text, n)));
}

std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text) {
  const std::string_view hex = trim_white_space(text);
  // The loop below indexes up to 63, so the length must be settled first.
  if (hex.size() != 64) return std::nullopt;
  const auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: F and F give 15 * 16 + 15 = 255.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace orvane
