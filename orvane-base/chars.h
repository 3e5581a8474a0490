// Classes of characters, each defined once for every part of orvane. The Unicode tables are
// built into the program, so the answers never depend on the locales a machine has installed.
#pragma once

#include <optional>

namespace orvane {

// The control characters: C0 (U+0000 to U+001F), DEL and C1 (U+007F to U+009F). What the
// cleaning of outside text drops before the text is stored or sent.
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The control characters and the line and paragraph separators U+2028 and U+2029: what a
// console or log line shows escaped, since each of them can break or rewrite the line on a
// terminal or in a log viewer. Stored text keeps the separators.
constexpr bool is_control_or_separator(char32_t c) { return is_control_char(c) || c == 0x2028 || c == 0x2029; }

// Unicode White_Space.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode Alphabetic, or a number (general category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

// The simple (one-to-one) Unicode lower-case mapping of a character; the character itself
// when it has none.
char32_t unicode_lower_char(char32_t c);

constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_letter(char32_t c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// A to Z folded to a to z; every other character as it is.
constexpr char32_t ascii_lower_char(char32_t c) { return is_ascii_upper(c) ? c - 'A' + 'a' : c; }
constexpr char ascii_lower_char(char c) {
  return is_ascii_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit (0 to 9, a to f, A to F); none for any other character.
constexpr std::optional<unsigned> hex_digit_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace orvane
