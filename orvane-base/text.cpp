/*
 * Escapes, cleans, splits and parses text that may hold broken UTF-8, and prints numbers and
 * digests. Most character walks use Utf8Chars, where a step without a code is a stray byte, and
 * each function decides whether to escape, drop, replace or keep it. The larger operations are
 * chains of smaller ones, so their order is part of the result: clean_character builds on
 * clean_join_name, which trims, then strips controls, then cuts. The trimming and splitting
 * functions return views into the caller's text, which must outlive them. The functions keep no
 * state between calls.
 */
#include "orvane-base/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace orvane {
namespace {

enum class Escapes {
  Quoted,    // debug_quote: quotes and backslashes too
  Line,      // escape_line: backslashes too
  Breaking,  // one_line: only what breaks the line
};

// The three console forms are this one walk with a different setting, so a change to the control
// escapes reaches them all.
std::string escaped(std::string_view text, Escapes escapes) {
  std::string out;
  out.reserve(text.size() + 2);
  if (escapes == Escapes::Quoted) out += '"';
  for (const Utf8Char ch : Utf8Chars(text)) {
    if (!ch.code) {
      // The cast keeps a byte such as 0xff from being taken as a negative number where char is
      // signed.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(ch.bytes[0]));
      continue;
    }
    const char32_t c = *ch.code;
    // Doubling the backslash keeps a typed backslash and n distinct from a real line feed. The
    // Breaking form gives up that distinction to leave ordinary text unchanged.
    if (c == '\\' && escapes != Escapes::Breaking) {
      out += "\\\\";
    } else if (c == '"' && escapes == Escapes::Quoted) {
      out += "\\\"";
    } else if (!is_control_or_separator(c)) {
      out.append(ch.bytes);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  if (escapes == Escapes::Quoted) out += '"';
  return out;
}

// Builds the plain decimal form from the shortest round-trip digits, never an exponent.
template <typename F>
std::string shortest_impl(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // to_chars writes no terminator, so the length comes from the end pointer. The longest shortest
  // form of a double takes 24 characters, well within the buffer.
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]xx"
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t j = i; j < e; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  // atoi needs a terminated string, hence the copy; it also reads the sign of the exponent.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 12.5 the scientific form is 1.25e+01: digits 125, exponent 1, so the point goes after two
  // digits.
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) { return escaped(text, Escapes::Quoted); }

std::string escape_line(std::string_view text) { return escaped(text, Escapes::Line); }

std::string one_line(std::string_view text) { return escaped(text, Escapes::Breaking); }

std::string clip_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for (auto it = Utf8Chars(text).begin(); kept < n && it != std::default_sentinel; ++it) {
    // Skipped steps do not raise the count, so dropped characters use up none of the limit.
    if (!it->code || is_control_char(*it->code)) continue;
    out.append(it->bytes);
    ++kept;
  }
  return out;
}

std::string clean_text(std::string_view text, std::size_t n) {
  // The trim returns a view into the temporary made by clip_text, so it must be copied into a
  // string within this same expression.
  return std::string(trim_white_space(clip_text(text, n)));
}

std::string strip_control(std::string_view text) { return clip_text(text, std::numeric_limits<std::size_t>::max()); }

// Each step adds exactly one byte, so the size of the result doubles as the character count.
// "../a" becomes "___a".
std::string slug_text(std::string_view text, std::size_t n) {
  std::string out;
  for (auto it = Utf8Chars(text).begin(); out.size() < n && it != std::default_sentinel; ++it) {
    const bool keep = it->code && (is_ascii_alphanumeric(*it->code) || *it->code == '-');
    out += keep ? static_cast<char>(*it->code) : '_';
  }
  return out;
}

std::string printable_ascii(std::string_view text, std::size_t n) {
  std::string out;
  for (const char ch : text) {
    if (out.size() >= n) break;
    // Testing single bytes is enough: the bytes of a multi-byte character fall outside this range
    // whether char is signed or not.
    if (ch >= '!' && ch <= '~' && ch != '"' && ch != '\\') out += ch;
  }
  return out;
}

std::string clean_join_name(std::string_view name, std::size_t max_bytes) {
  // Trimming comes before stripping, so a control character at the edge shields the blanks behind
  // it.
  std::string cleaned = strip_control(trim_white_space(name));
  // The boundary lies at or before the limit and within the text, so this can shorten the name but
  // neither lengthen it nor split a character.
  cleaned.resize(char_boundary_at_or_before(cleaned, max_bytes));
  return cleaned;
}

std::string clean_character(std::string_view text, std::size_t max_bytes) {
  std::string cleaned = clean_join_name(text, max_bytes);
  // The trimmed view is a prefix of the string, so its size alone is enough to shorten the string
  // in place.
  cleaned.resize(trim_white_space_end(cleaned).size());
  return cleaned;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  for (const Utf8Char ch : Utf8Chars(text)) {
    if (!ch.code || !is_unicode_white_space(*ch.code)) break;
    begin = ch.end();
  }
  // Text made up of white space alone leaves begin at its size, and substr then gives an empty
  // view.
  return trim_white_space_end(text.substr(begin));
}

std::string_view trim_white_space_end(std::string_view text) {
  // Steps back a character at a time.
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = char_boundary_at_or_before(text, end - 1);
    std::size_t next = start;
    const auto c = next_char(text, next);
    // A character that ends before `end` has stray bytes after it; those are not white space, so
    // the trim stops there.
    if (!c || next != end || !is_unicode_white_space(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = ascii_lower_char(ch);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Folding a byte never changes the length, so unequal sizes settle the answer, and the loop can
  // index both texts.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Utf8Char ch : Utf8Chars(text)) {
    if (ch.code) {
      // Built by appending, because the lower-case form may take a different number of bytes.
      append_utf8(out, unicode_lower_char(*ch.code));
    } else {
      out.append(ch.bytes);
    }
  }
  return out;
}

std::vector<std::string_view> command_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open, which also keeps a run of blanks from adding empty words.
  std::size_t start = std::string_view::npos;
  for (const Utf8Char ch : Utf8Chars(text)) {
    if (ch.code && is_unicode_white_space(*ch.code)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, ch.offset - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = ch.offset;
    }
  }
  // The last word has no blank after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::pair<std::string_view, std::string_view> split_first_word(std::string_view line) {
  for (const Utf8Char ch : Utf8Chars(line)) {
    if (ch.code && is_unicode_white_space(*ch.code)) {
      // A line that begins with white space yields an empty first word, with its real words in the
      // rest.
      return {line.substr(0, ch.offset), trim_white_space(line.substr(ch.offset))};
    }
  }
  return {line, {}};
}

std::string stamp(double seconds) { return fmt::format("[{:9.3f}]", seconds); }

std::string shortest(double value) { return shortest_impl(value); }
// Kept apart from the double form: widened to double, 0.1f would print as 0.10000000149011612.
std::string shortest(float value) { return shortest_impl(value); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text, max);
}

std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (!is_ascii_digit(static_cast<unsigned char>(ch))) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so value * 10 + digit can neither wrap nor pass max. With max 255
    // and value 25, a 5 passes since 250 / 10 is 25, but a 6 fails since 249 / 10 is 24. The first
    // test keeps max - digit from wrapping.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text) {
  const std::string_view hex = trim_white_space(text);
  // The size is in bytes and, once checked, keeps the index 2 * i + 1 at 63 or less.
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto high = hex_digit_value(static_cast<unsigned char>(hex[2 * i]));
    const auto low = hex_digit_value(static_cast<unsigned char>(hex[2 * i + 1]));
    if (!high || !low) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high half of the byte comes first, matching the order parse_sha256_hex reads.
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace orvane
