// Two connections over a lossy, duplicating, reordering channel, started close to the wrap
// of sequence numbers and event ids so that a short run goes across it. The long run from
// fresh connections is the soak program in bench/.
#include <gtest/gtest.h>

#include <cstdint>

#include "orvane-net/tests/connection_sim.h"

namespace orvane {
namespace {

TEST(ConnectionSimulation, DeliversEveryEventOnceInOrderOverALossyChannelAcrossTheWrap) {
  // a sends about one event a step and b one every ten: both id counters and both sequence
  // numbers pass 65535 early in the run.
  constexpr std::uint16_t a_first = 65536 - 1000;
  constexpr std::uint16_t b_first_event = 65536 - 150;
  sim::Side a(0x11111111, a_first, a_first, b_first_event);
  sim::Side b(0x22222222, a_first, b_first_event, a_first);
  sim::run(sim::Plan{.seed = 20261217, .lossy_steps = 3000}, a, b);
  if (testing::Test::HasFailure()) return;

  EXPECT_TRUE(a.seq_wrapped);
  EXPECT_TRUE(b.seq_wrapped);
  EXPECT_TRUE(a.event_id_wrapped);
  EXPECT_TRUE(b.event_id_wrapped);
}

}  // namespace
}  // namespace orvane
