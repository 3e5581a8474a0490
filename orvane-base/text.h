// Text helpers shared by every part of orvane: the quoted "{:?}" form, log stamps,
// shortest float forms, and strict UTF-8 handling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The "{:?}" form of a text: double quotes around it, with \" \\ \n \r \t \0 escaped,
// every other control character (C0, DEL, C1, U+2028, U+2029) as \u{hex}, and bytes
// that are not UTF-8 as \x{hex}. The result is always exactly one line.
std::string debug_quote(std::string_view text);

// Escapes like debug_quote but without the surrounding quotes: for outside text that is
// printed inside a console line and must never break it.
std::string escape_line(std::string_view text);

// "[{:9.3}]": seconds right-aligned in nine columns with three decimals, in brackets.
std::string stamp(double seconds);

// The shortest decimal form that reads back as the same number: 20.0 -> "20", 12.5 -> "12.5".
std::string shortest(double value);
std::string shortest(float value);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed UTF-8 sequence (each maximal part of a character that cannot
// be completed, or a lone byte) replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Decodes the character at `pos` and advances `pos` past it; none at the end or at a byte
// that does not start a well-formed character (then `pos` is left unchanged).
std::optional<char32_t> next_char(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of one character.
void append_utf8(std::string& out, char32_t c);

// The largest n <= limit (and <= text.size()) at which a character starts or the text ends.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

// An optional "+", then decimal digits only, with a value of at most `max`; anything else
// (blanks, a minus, an empty text, an overflow) is none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Folds A to Z to a to z and leaves every other byte as it is.
std::string ascii_lower(std::string_view text);

// ASCII-case-insensitive equality.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace orvane
