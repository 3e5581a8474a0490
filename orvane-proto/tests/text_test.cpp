/*
 * Checks the text helpers at their edges, with bytes escaped so that the length of each multi-byte
 * character shows.
 */
#include "orvane-proto/text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ClipText, DropsControlCharactersAndCountsCharacters) {
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"a\tb\x7f" "c\xc2\x85" "d", 10, "abcd"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"x\xc2\xa0y\xe2\x80\xa8z", 10, "x\xc2\xa0y\xe2\x80\xa8z"},  // NBSP and U+2028 stay
      {"abc", 0, ""},
      {"\x01\x02\x03", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.in, c.n), c.out);
}

TEST(CleanText, TrimsAfterTheCut) {
  // The first three characters are two spaces and an a, so trimming after the cut leaves a;
  // trimming first would give ab.
  EXPECT_EQ(clean_text("  ab  ", 3), "a");
  // With the control characters gone only spaces remain, and they trim to nothing.
  EXPECT_EQ(clean_text("\x01 \t \x02  ", 10), "");
  EXPECT_EQ(clean_text("\xe3\x80\x80name\xc2\xa0", 48), "name");
}

TEST(ParseSha256Hex, ReadsSixtyFourDigits) {
  const std::string lower(64, 'a');
  const auto digest = parse_sha256_hex(" " + lower + "\n");
  ASSERT_TRUE(digest);
  for (auto b : *digest) EXPECT_EQ(b, 0xaa);

  std::string mixed = "00FF" + std::string(60, '1');
  const auto d2 = parse_sha256_hex(mixed);
  ASSERT_TRUE(d2);
  EXPECT_EQ((*d2)[0], 0x00);
  EXPECT_EQ((*d2)[1], 0xff);
  EXPECT_EQ((*d2)[2], 0x11);

  // The signed strings have the right length, so only the digit check refuses them.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                "+" + std::string(63, 'a'), "-" + std::string(63, 'a'),
                                std::string(62, 'a') + "\xc3\xa9", std::string()}) {
    EXPECT_FALSE(parse_sha256_hex(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane
