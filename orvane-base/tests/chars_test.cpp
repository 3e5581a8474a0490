/*
 * Checks the character functions at the code points where a class begins, ends or differs from
 * another. The first two tests walk tables that give one expected result per function for each
 * code point, and the last calls the ASCII and hexadecimal helpers directly. No state passes from
 * one case to the next, so rows can be added or moved freely.
 */
#include "orvane-base/chars.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvane {
namespace {

TEST(CharacterClasses, ControlAndWhiteSpaceTable) {
  // The two control classes differ exactly in the line and paragraph separators, which stored
  // text keeps and a console line escapes.
  const struct {
    // For example {0x2028, false, true, true}: the line separator is no control character, yet it
    // counts in the wider class and as white space.
    char32_t c;
    bool control;
    bool control_or_separator;
    bool white_space;
  } cases[] = {
      {0x00, true, true, false},    {0x09, true, true, true},      {0x0A, true, true, true},
      {0x1F, true, true, false},    {0x20, false, false, true},    {'a', false, false, false},
      {0x7E, false, false, false},  {0x7F, true, true, false},     {0x85, true, true, true},
      {0x9F, true, true, false},    {0xA0, false, false, true},    {0x1680, false, false, true},
      {0x200A, false, false, true}, {0x200B, false, false, false}, {0x2028, false, true, true},
      {0x2029, false, true, true},  {0x202F, false, false, true},  {0x205F, false, false, true},
      {0x3000, false, false, true}, {0xFEFF, false, false, false}, {0x10FFFF, false, false, false},
  };
  for (const auto& c : cases) {
    // The label names the failing row, so 0x85 shows as U+0085.
    const auto shown = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_control_char(c.c), c.control) << shown;
    EXPECT_EQ(is_control_or_separator(c.c), c.control_or_separator) << shown;
    EXPECT_EQ(is_unicode_white_space(c.c), c.white_space) << shown;
  }
}

TEST(CharacterClasses, LettersDigitsAndLowerCaseBeyondAscii) {
  const struct {
    // The mapping is one character to one: 0x130 gives a plain 'i' with no combining dot after it.
    // A character without a lower case comes back as it was, such as 0xBD.
    char32_t c;
    bool alphanumeric;
    char32_t lower;
  } cases[] = {
      {'A', true, 'a'},         {'z', true, 'z'},        {'7', true, '7'},
      {'-', false, '-'},        {'_', false, '_'},       {0xC9, true, 0xE9},        // É
      {0x130, true, 'i'},       {0x3A3, true, 0x3C3},    {0x1C5, true, 0x1C6},      // İ, Σ, ǅ
      {0xBD, true, 0xBD},       {0x2160, true, 0x2170},  {0x24B6, true, 0x24D0},    // ½, Ⅰ, Ⓐ
      {0x301, false, 0x301},    {0x200B, false, 0x200B}, {0x10400, true, 0x10428},  // combining acute, ZWSP, Deseret
      {0x1E900, true, 0x1E922}, {0x3000, false, 0x3000}, {0x4E00, true, 0x4E00},
  };
  for (const auto& c : cases) {
    const auto shown = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_unicode_alphanumeric(c.c), c.alphanumeric) << shown;
    EXPECT_EQ(unicode_lower_char(c.c), c.lower) << shown;
  }
}

TEST(CharacterClasses, AsciiClassesAndHexDigits) {
  EXPECT_TRUE(is_ascii_alphanumeric('Q'));
  EXPECT_FALSE(is_ascii_alphanumeric(0xC9));
  EXPECT_FALSE(is_ascii_letter('@'));
  EXPECT_FALSE(is_ascii_letter('['));
  EXPECT_EQ(ascii_lower_char('Q'), 'q');
  // A byte above 0x7F must pass through unchanged, or lowering UTF-8 text byte by byte would
  // damage it.
  EXPECT_EQ(ascii_lower_char(static_cast<char>(0xC9)), static_cast<char>(0xC9));
  EXPECT_EQ(hex_digit_value('0'), 0u);
  EXPECT_EQ(hex_digit_value('9'), 9u);
  EXPECT_EQ(hex_digit_value('a'), 10u);
  EXPECT_EQ(hex_digit_value('F'), 15u);
  // These sit just outside the ranges, '/' and ':' around the digits for instance, and U+FF10 is a
  // full-width zero.
  for (const char32_t c : {U'g', U'G', U'/', U':', U'@', U'`', U' ', U'\uFF10'}) EXPECT_FALSE(hex_digit_value(c));
}

}  // namespace
}  // namespace orvane
