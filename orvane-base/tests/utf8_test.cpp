#include "orvane-base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane-base/text.h"

namespace orvane {
namespace {

struct Step {
  std::size_t offset;
  std::string bytes;
  std::optional<char32_t> code;
  bool operator==(const Step&) const = default;
};

std::vector<Step> steps(std::string_view text) {
  std::vector<Step> out;
  for (const Utf8Char ch : Utf8Chars(text)) out.push_back({ch.offset, std::string(ch.bytes), ch.code});
  return out;
}

TEST(Utf8Chars, WalksCharactersAndStrayBytesOneByOne) {
  const struct {
    std::string text;
    std::vector<Step> steps;
  } cases[] = {
      {"", {}},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       {{0, "a", U'a'},
        {1, "\xc3\xa9", U'\u00e9'},
        {3, "\xe2\x82\xac", U'\u20ac'},
        {6, "\xf0\x9f\x98\x80", U'\U0001F600'}}},
      // A character cut short: its lead and the continuation byte are stray bytes, each a step,
      // and the byte that broke it is read anew.
      {"\xe2\x82"
       "A",
       {{0, "\xe2", std::nullopt}, {1, "\x82", std::nullopt}, {2, "A", U'A'}}},
      // A cut at the end of the text never reads past it.
      {"x\xf0\x9f\x98",
       {{0, "x", U'x'}, {1, "\xf0", std::nullopt}, {2, "\x9f", std::nullopt}, {3, "\x98", std::nullopt}}},
      // Overlong, surrogate and above U+10FFFF forms are no characters.
      {"\xc0\xaf", {{0, "\xc0", std::nullopt}, {1, "\xaf", std::nullopt}}},
      {"\xed\xa0\x80", {{0, "\xed", std::nullopt}, {1, "\xa0", std::nullopt}, {2, "\x80", std::nullopt}}},
      {"\xf4\x90\x80\x80"
       "z",
       {{0, "\xf4", std::nullopt},
        {1, "\x90", std::nullopt},
        {2, "\x80", std::nullopt},
        {3, "\x80", std::nullopt},
        {4, "z", U'z'}}},
      // The edges of the ranges that are characters.
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
       {{0, "\xed\x9f\xbf", U'\uD7FF'}, {3, "\xee\x80\x80", U'\uE000'}, {6, "\xf4\x8f\xbf\xbf", U'\U0010FFFF'}}},
      {std::string("\0", 1), {{0, std::string("\0", 1), U'\0'}}},
  };
  for (const auto& c : cases) EXPECT_EQ(steps(c.text), c.steps) << debug_quote(c.text);
}

TEST(Utf8Chars, StepsCoverEveryByteInOrder) {
  // Whatever the bytes, the steps put together are the text again.
  std::string text;
  for (int i = 0; i < 256; ++i) {
    text += static_cast<char>(i);
    text += static_cast<char>(255 - i);
    text += static_cast<char>(0x80 + i % 64);
  }
  std::string again;
  std::size_t expected_offset = 0;
  for (const Utf8Char ch : Utf8Chars(text)) {
    EXPECT_EQ(ch.offset, expected_offset);
    EXPECT_FALSE(ch.bytes.empty());
    EXPECT_EQ(ch.code.has_value(), is_valid_utf8(ch.bytes));
    again.append(ch.bytes);
    expected_offset = ch.end();
  }
  EXPECT_EQ(again, text);
}

TEST(Utf8, NextCharStopsAtAStrayByteWithoutMoving) {
  const std::string text = "a\xff";
  std::size_t pos = 0;
  EXPECT_EQ(next_char(text, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(next_char(text, pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
  pos = 2;
  EXPECT_EQ(next_char(text, pos), std::nullopt);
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
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},         // a character cut short at the end: one
      {"\xe2\x82x", r + "x"},  // ... and in the middle
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},                  // overlong: neither byte can start a character
      {"\xed\xa0\x80", r + r + r},          // surrogate: the second byte is out of range
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // lone continuations, one each
      {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
      {"\xe0\x80\xaf", r + r + r},  // overlong after E0: the second byte is out of range
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string out = to_valid_utf8(c.bytes);
    EXPECT_EQ(out, c.valid) << debug_quote(c.bytes);
    EXPECT_TRUE(is_valid_utf8(out)) << debug_quote(c.bytes);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(to_valid_utf8(bytes), c.valid) << debug_quote(c.bytes);
  }
}

TEST(Utf8, FirstCharsCountsCharactersAndStrayBytes) {
  const struct {
    std::string text;
    std::size_t n;
    std::string first;
  } cases[] = {
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"h\xc3\xa9llo", 0, ""},
      {"abc", 10, "abc"},
      {"\xff\xfe"
       "a",
       2, "\xff\xfe"},  // a stray byte counts as one
      {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.n), c.first) << debug_quote(c.text);
}

}  // namespace
}  // namespace orvane
