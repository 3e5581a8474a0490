#include "server/text_rules.h"

#include <limits>

#include "orvane-base/text.h"
#include "orvane-proto/text.h"

namespace orvane {

std::string strip_control(std::string_view text) {
  // Exactly the protocol's clip with no length limit.
  return clip_text(text, std::numeric_limits<std::size_t>::max());
}

std::string slug_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t pos = 0;
  while (out.size() < n && pos < text.size()) {
    const std::optional<char32_t> c = next_char(text, pos);
    if (!c) {
      // A byte that starts no character still stands for one: it must not vanish from a
      // file name, nor reach it.
      ++pos;
      out += '_';
      continue;
    }
    const bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-';
    out += keep ? static_cast<char>(*c) : '_';
  }
  return out;
}

std::string printable_ascii(std::string_view text, std::size_t n) {
  std::string out;
  for (const char ch : text) {
    if (out.size() >= n) break;
    if (ch >= '!' && ch <= '~' && ch != '"' && ch != '\\') out += ch;
  }
  return out;
}

}  // namespace orvane
