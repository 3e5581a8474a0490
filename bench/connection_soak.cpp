// orvane-connection-soak: the long run of the lossy-channel simulation. Two fresh
// connections exchange packets over a channel that loses 20 %, duplicates 10 % and reorders,
// for long enough that sequence numbers and event ids wrap; every event must arrive once and
// in order. Prints how much went through and how long it took.
//
//   orvane-connection-soak [--steps N] [--seed N]
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvane-net/tests/connection_sim.h"

namespace orvane {
namespace {

sim::Plan plan;

TEST(ConnectionSoak, DeliversEveryEventOnceInOrderOverALossyChannelFromFreshConnections) {
  sim::Side a(0x11111111);
  sim::Side b(0x22222222);
  const auto started = std::chrono::steady_clock::now();
  sim::run(plan, a, b);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("steps {}, packets built {} + {}, events delivered {} + {}, {:.2f} s\n", plan.lossy_steps, a.built,
             b.built, b.delivered.size(), a.delivered.size(), seconds);
  if (plan.lossy_steps >= 70000) {
    EXPECT_TRUE(a.seq_wrapped);
    EXPECT_TRUE(b.seq_wrapped);
    EXPECT_TRUE(a.event_id_wrapped);
  }
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--steps") {
      orvane::plan.lossy_steps = value;
    } else if (flag == "--seed") {
      orvane::plan.seed = value;
    } else {
      fmt::print(stderr, "usage: orvane-connection-soak [--steps N] [--seed N]\n");
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
