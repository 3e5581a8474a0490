#include "supervisor/version.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace orvane::supervisor {
namespace {

struct VersionCase {
  std::string_view text;
  std::optional<ReleaseVersion> expected;
};

TEST(ParseVersion, FindsTheFirstPlaceWhereThreeDottedNumbersStart) {
  const VersionCase cases[] = {
      {"1.2.3", ReleaseVersion{1, 2, 3}},
      {"v1.2.3", ReleaseVersion{1, 2, 3}},
      {"0.1.97-beta", ReleaseVersion{0, 1, 97}},
      {"1.2", std::nullopt},
      {"", std::nullopt},
      {"release", std::nullopt},
      {"1.2.3.4", ReleaseVersion{1, 2, 3}},
      // The first run is not a version, so it is stepped over whole.
      {"2024 release 1.4.0", ReleaseVersion{1, 4, 0}},
      {"70000.1.2", std::nullopt},
      {"70000.1.2 then 3.4.5", ReleaseVersion{3, 4, 5}},
      {"65535.65535.65535", ReleaseVersion{65535, 65535, 65535}},
      {"1.2.65536", std::nullopt},
      // The third piece counts by its leading digits; the first two must be whole numbers.
      {"1.2.x", std::nullopt},
      {"1.2.3rc4", ReleaseVersion{1, 2, 3}},
      {"1a.2.3", std::nullopt},
      {"1.+2.3", ReleaseVersion{1, 2, 3}},
      {"1..2.3", std::nullopt},
      {"9.8.7 and 1.2.3", ReleaseVersion{9, 8, 7}},
      // A run of digits and dots that fails is stepped over, later digits are tried.
      {"1.2.x 4.5.6", ReleaseVersion{4, 5, 6}},
      {"00.01.002", ReleaseVersion{0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  }
}

TEST(ParseVersion, LeadingDigitsStopAtTheFirstOtherCharacter) {
  EXPECT_EQ(leading_digits("97-rc"), "97");
  EXPECT_EQ(leading_digits("x1"), "");
  EXPECT_EQ(leading_digits(""), "");
  EXPECT_EQ(leading_digits("0123456789a"), "0123456789");
}

TEST(ReleaseVersionOrder, ComparesMajorThenMinorThenPatch) {
  EXPECT_LT((ReleaseVersion{0, 9, 9}), (ReleaseVersion{1, 0, 0}));
  EXPECT_LT((ReleaseVersion{1, 0, 9}), (ReleaseVersion{1, 1, 0}));
  EXPECT_LT((ReleaseVersion{1, 1, 0}), (ReleaseVersion{1, 1, 1}));
  EXPECT_EQ((ReleaseVersion{2, 3, 4}), (ReleaseVersion{2, 3, 4}));
  EXPECT_EQ(format_version({0, 1, 97}), "0.1.97");
  EXPECT_EQ(format_version({65535, 0, 10}), "65535.0.10");
}

}  // namespace
}  // namespace orvane::supervisor
