/*
 * Checks that elapsed_us gives 0 when the start lies after now: {3, 5} gives 0, where plain
 * unsigned subtraction would wrap to 2^64 - 2.
 */
#include "orvane-base/elapsed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvane {
namespace {

TEST(ElapsedUs, CountsForwardAndNeverWrapsWhenTheStartIsLater) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t now_us, since_us, elapsed;
  } cases[] = {
      {5, 3, 2}, {7, 7, 0}, {3, 5, 0}, {max, 0, max}, {0, max, 0}, {max, max - 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsed_us(c.now_us, c.since_us), c.elapsed) << c.now_us << " " << c.since_us;
}

}  // namespace
}  // namespace orvane
