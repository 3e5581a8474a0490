#include "supervisor/utf8.h"

#include <string_view>

#include <gtest/gtest.h>

namespace orvane::supervisor {
namespace {

TEST(LossyUtf8, EachMaximalIllFormedRunBecomesOneReplacement) {
  const std::string_view r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", std::string("a") + std::string(r) + "b"},
      // A truncated character is one replacement, and the byte that broke it is read anew.
      {"\xE2\x82" "A", std::string(r) + "A"},
      {"\xF0\x9F\x98", std::string(r)},
      // Overlong forms and surrogates: every byte on its own.
      {"\xC0\xAF", std::string(r) + std::string(r)},
      {"\xE0\x80\xAF", std::string(r) + std::string(r) + std::string(r)},
      {"\xED\xA0\x80", std::string(r) + std::string(r) + std::string(r)},
      {"\xF4\x90\x80\x80", std::string(r) + std::string(r) + std::string(r) + std::string(r)},
      {"\x80\x80", std::string(r) + std::string(r)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace orvane::supervisor
