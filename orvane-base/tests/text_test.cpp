#include "orvane-base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

TEST(DebugQuote, EscapesSoTheResultIsOneLine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b[2J", "\"esc\\u{1b}[2J\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"ls\xe2\x80\xa8", "\"ls\\u{2028}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    EXPECT_EQ(debug_quote(c.in).find('\n'), std::string::npos);
  }
}

TEST(EscapeLine, KeepsQuotesButBreaksNoLine) {
  EXPECT_EQ(escape_line("he said \"x\"\n[    0.000] orvane-server listening"),
            "he said \"x\"\\n[    0.000] orvane-server listening");
}

TEST(Stamp, RightAlignsNineColumnsWithThreeDecimals) {
  EXPECT_EQ(stamp(0.0), "[    0.000]");
  EXPECT_EQ(stamp(1.2345), "[    1.234]");
  EXPECT_EQ(stamp(123456.5), "[123456.500]");
  EXPECT_EQ(stamp(1234567.0), "[1234567.000]");
}

TEST(Shortest, PrintsTheShortestFormThatReadsBack) {
  EXPECT_EQ(shortest(20.0), "20");
  EXPECT_EQ(shortest(12.5), "12.5");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(-3.0), "-3");
  EXPECT_EQ(shortest(1e20), "100000000000000000000");
  EXPECT_EQ(shortest(1.5e-7), "0.00000015");
  EXPECT_EQ(shortest(0.0), "0");
  EXPECT_EQ(shortest(20.0f), "20");
  EXPECT_EQ(shortest(0.1f), "0.1");  // the float's own shortest form, not the double's
  EXPECT_EQ(shortest(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(shortest(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Utf8, ValidatesStrictly) {
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xff\xfe\xfd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << debug_quote(c.bytes);
}

TEST(Utf8, IteratesAndCutsOnBoundaries) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac";  // a, é, €
  std::size_t pos = 0;
  EXPECT_EQ(next_char(text, pos), U'a');
  EXPECT_EQ(next_char(text, pos), U'\u00e9');
  EXPECT_EQ(next_char(text, pos), U'\u20ac');
  EXPECT_EQ(next_char(text, pos), std::nullopt);
  EXPECT_EQ(char_boundary_at_or_before(text, 2), 1u);
  EXPECT_EQ(char_boundary_at_or_before(text, 3), 3u);
  EXPECT_EQ(char_boundary_at_or_before(text, 5), 3u);
  EXPECT_EQ(char_boundary_at_or_before(text, 100), 6u);
  std::string round;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(round, c);
  EXPECT_EQ(round, text + "\xf0\x9f\x98\x80");
}

TEST(Utf8, MakesTextValidWithOneReplacementPerBrokenSequence) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string bytes;
    std::string valid;
  } cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // valid text is kept
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                           // a character cut short at the end: one
      {"\xe2\x82x", r + "x"},                    // ... and in the middle
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},                       // overlong: neither byte can start a character
      {"\xed\xa0\x80", r + r + r},              // surrogate: the second byte is out of range
      {"\xf4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\x80\x80", r + r},                       // lone continuations, one each
      {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    const std::string out = to_valid_utf8(c.bytes);
    EXPECT_EQ(out, c.valid) << debug_quote(c.bytes);
    EXPECT_TRUE(is_valid_utf8(out)) << debug_quote(c.bytes);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80x\xe2\x80\xaf"), "x");  // NBSP, ideographic, narrow NBSP
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");           // zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \xc2\x85 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(ParseUnsigned, TakesAPlusAndDigitsUpToTheLimit) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 10, 0},
      {"+7", 10, 7},
      {"008", 10, 8},
      {"10", 10, 10},
      {"9", 8, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"11", 10, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"0x1", 10, std::nullopt},
      {"++1", 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << c.text;
}

TEST(AsciiCase, FoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower("Bob\xc3\x89Z"), "bob\xc3\x89z");
  EXPECT_TRUE(ascii_iequal("Alice", "aLICE"));
  EXPECT_FALSE(ascii_iequal("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(ascii_iequal("abc", "abcd"));
}

}  // namespace
}  // namespace orvane
