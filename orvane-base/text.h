// The text rules of orvane, each named once: how outside text shows on a console line, how
// it is cleaned and bounded before it is stored or sent, how names are cleaned, trimmed,
// folded and split, and the small readers and printers of numbers and digests. Every walk
// over characters goes through Utf8Chars; every class of characters is in chars.h.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-base/chars.h"
#include "orvane-base/utf8.h"

namespace orvane {

// ---- Outside text on a console or log line -------------------------------------------------
// Each form below escapes every control character, U+2028, U+2029 (is_control_or_separator)
// and every byte that is not UTF-8, so the result is always exactly one line. They differ in
// what else they escape.

// The "{:?}" form: double quotes around the text, with \" \\ \n \r \t \0 escaped, every
// other control character or separator as \u{hex} and stray bytes as \x{hex}.
std::string debug_quote(std::string_view text);

// debug_quote's escapes without the surrounding quotes, and with quotes left as they are.
std::string escape_line(std::string_view text);

// Only what would break the line escaped, as debug_quote writes it ("\n", "\u{1b}", "\xff");
// backslashes and quotes stay as they are, so ordinary outside text prints unchanged.
std::string one_line(std::string_view text);

// ---- Cleaning outside text before it is stored or sent -------------------------------------

// The control characters (is_control_char) dropped, then the first `n` characters kept.
// Bytes that are not UTF-8 are dropped too: they are no character.
std::string clip_text(std::string_view text, std::size_t n);

// clip_text, then Unicode White_Space trimmed from both ends. The characters are counted
// before the trim, so leading blanks use up part of `n`.
std::string clean_text(std::string_view text, std::size_t n);

// The text without its control characters (clip_text with no limit).
std::string strip_control(std::string_view text);

// The first `n` characters, ASCII letters, digits and '-' kept and every other character (a
// multi-byte one too) turned into one '_'. A stray byte still stands for one character: it
// must not vanish from a file name, nor reach it.
std::string slug_text(std::string_view text, std::size_t n);

// The characters from '!' to '~' except '"' and '\', in order, at most `n` of them; every
// other character (blanks included) is dropped.
std::string printable_ascii(std::string_view text, std::size_t n);

// ---- Names ---------------------------------------------------------------------------------
// The two name cleaners share their first steps and differ at the end.

// A player name as it joins: White_Space trimmed from both ends, control characters dropped,
// then whole characters taken off the end while it is longer than `max_bytes`. Nothing is
// trimmed afterwards, so blanks that stood behind a dropped control character stay.
std::string clean_join_name(std::string_view name, std::size_t max_bytes);

// A character (RP) name: clean_join_name's steps, then White_Space trimmed from the end
// again (blanks behind a dropped control character at the front stay).
std::string clean_character(std::string_view text, std::size_t max_bytes);

// ---- Trimming, case and words --------------------------------------------------------------

// Unicode White_Space removed from both ends, or from the end only.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Folds A to Z to a to z and leaves every other byte as it is.
std::string ascii_lower(std::string_view text);

// ASCII-case-insensitive equality.
bool ascii_iequal(std::string_view a, std::string_view b);

// Every character in its simple Unicode lower-case form (unicode_lower_char); bytes that
// are not UTF-8 stay as they are.
std::string unicode_lower(std::string_view text);

// The words of a line, split at Unicode White_Space; a stray byte belongs to its word.
std::vector<std::string_view> command_words(std::string_view text);

// The first word of a line (up to its first White_Space character) and the rest, trimmed.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view line);

// ---- Numbers and digests -------------------------------------------------------------------

// "[{:9.3}]": seconds right-aligned in nine columns with three decimals, in brackets.
std::string stamp(double seconds);

// The shortest decimal form that reads back as the same number: 20.0 -> "20", 12.5 -> "12.5".
std::string shortest(double value);
std::string shortest(float value);

// An optional "+", then decimal digits only, with a value of at most `max`; anything else
// (blanks, a minus, an empty text, an overflow) is none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Decimal digits only, with a value of at most `max`: parse_unsigned without the "+", for
// numbers read out of addresses and versions, where a sign is no part of the form.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max);

// parse_unsigned and parse_digits up to the largest value of T.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned_as(std::string_view text) {
  const auto value = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

template <std::unsigned_integral T>
std::optional<T> parse_digits_as(std::string_view text) {
  const auto value = parse_digits(text, std::numeric_limits<T>::max());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// 64 hexadecimal digits (either case, white space around allowed) to the 32 digest bytes.
std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text);

// The bytes as lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace orvane
