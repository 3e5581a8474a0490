/*
 * Draws sixteen 64-bit numbers from one OsRandom and expects no two of them to be equal.
 */
#include "server/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace orvane {
namespace {

TEST(ServerState, OsRandomGivesFreshValues) {
  OsRandom random;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random.next_u64());
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace orvane
