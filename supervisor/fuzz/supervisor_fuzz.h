// What the supervisor's fuzz targets share.
#pragma once

#include <string_view>

#include "orvane-base/text.h"

namespace orvane::fuzz {

// A failure text fit for one log line: not empty, no control character, valid UTF-8 (the log
// prefixes and prints it as it is).
inline bool is_one_line_message(std::string_view text) {
  if (text.empty() || !is_valid_utf8(text)) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace orvane::fuzz
