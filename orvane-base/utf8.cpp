/*
 * Decodes and encodes UTF-8 around one strict decoder that judges a single position and reports
 * either a character or the length of the ill-formed run. The iterator, the cursor-moving reader
 * and the lossy conversion share it and differ in how far they move after a failure: one byte, not
 * at all, or past the whole run. Validation and prefix cutting are in turn built on the iterator.
 */
#include "orvane-base/utf8.h"

namespace orvane {
namespace {

struct Decoded {
  std::optional<char32_t> code;
  // The character's length; for none, the length of the maximal ill-formed subsequence
  // that starts at the position (at least 1).
  std::size_t length;
};

// Decodes at `pos` < text.size(). The second byte's range is narrowed after E0, ED, F0 and
// F4, so overlong forms, surrogates and values above U+10FFFF stop at the first byte that
// makes them so; that byte is where the ill-formed subsequence ends.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  char32_t c;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; they end in the
  // last branch with lone continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The i bytes before the cut were acceptable, so they form the run: a text ending in E2 82
    // reports length 2.
    if (pos + i >= text.size()) return {std::nullopt, i};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < low || b > high) return {std::nullopt, i};
    c = (c << 6) | (b & 0x3Fu);
    // The narrowed range holds for the second byte only; kept longer, it would reject the 80 in E0
    // A0 80.
    low = 0x80, high = 0xBF;
  }
  return {c, length};
}

}  // namespace

Utf8Chars::iterator::iterator(std::string_view text, std::size_t offset) : text_(text) {
  step_.offset = offset;
  // At the end `bytes` stays empty, so a further increment stays at the same offset.
  if (offset >= text_.size()) return;
  const Decoded decoded = decode_at(text_, offset);
  step_.code = decoded.code;
  // A failed run is still walked byte by byte: E2 82 41 gives three steps here, but one
  // replacement and an "A" in to_valid_utf8.
  step_.bytes = text_.substr(offset, decoded.code ? decoded.length : 1);
}

Utf8Chars::iterator& Utf8Chars::iterator::operator++() {
  *this = iterator(text_, step_.end());
  return *this;
}

std::optional<char32_t> next_char(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const Decoded decoded = decode_at(text, pos);
  if (decoded.code) pos += decoded.length;
  return decoded.code;
}

bool is_valid_utf8(std::string_view bytes) {
  for (const Utf8Char ch : Utf8Chars(bytes)) {
    if (!ch.code) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a stray byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded decoded = decode_at(bytes, pos);
    if (decoded.code) {
      out.append(bytes.substr(pos, decoded.length));
    } else {
      append_utf8(out, U'\uFFFD');
    }
    // The length is at least 1 even on failure, so the loop always advances.
    pos += decoded.length;
  }
  return out;
}

std::string to_valid_utf8(std::span<const std::uint8_t> bytes) {
  return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 2, 02 and 2C and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view skip_byte_order_mark(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  return text;
}

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit) {
  // A limit at or past the end returns the size without reading text[n]. Otherwise the loop backs
  // over continuation bytes: "a" followed by E2 82 AC with limit 3 gives 1.
  std::size_t n = limit < text.size() ? limit : text.size();
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (Utf8Chars::iterator it = Utf8Chars(text).begin(); n > 0 && it != std::default_sentinel; ++it, --n) {
    end = it->end();
  }
  return text.substr(0, end);
}

}  // namespace orvane
