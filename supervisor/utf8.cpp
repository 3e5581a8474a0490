#include "supervisor/utf8.h"

#include <cstdint>

#include "orvane-base/text.h"

namespace orvane::supervisor {
namespace {

// How many bytes at the start of `bytes` (at least one) form the longest prefix of some
// well-formed character; called only where no whole character starts.
std::size_t ill_formed_length(std::string_view bytes) {
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  std::size_t needed = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  }
  std::size_t length = 1;
  while (length <= needed && length < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[length]);
    if (b < low || b > high) break;
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (next_char(bytes, pos)) {
      text.append(bytes.substr(start, pos - start));
      continue;
    }
    append_utf8(text, U'\uFFFD');
    pos = start + ill_formed_length(bytes.substr(start));
  }
  return text;
}

}  // namespace orvane::supervisor
