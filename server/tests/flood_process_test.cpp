// One client floods the real server program over loopback with every event kind that is
// copied to the others, and Hellos under new names, for several seconds, while two others
// play: they keep their snapshots, hear of a third player leaving, and stay. The flood is
// paced at 2,000 datagrams a second, a hundred times what a playing client sends and far
// past every rate the server allows one player; a sender at full speed on the server's own
// processor would measure its share of that processor (the flood load program does that).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/tests/process_fixture.h"
#include "testing/fake_client.h"
#include "testing/flood.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Datagrams a second: half game packets of eight events each, half Hellos.
constexpr std::uint32_t FLOOD_RATE = 2000;

// What one playing client saw while the flood ran.
struct Seen {
  std::size_t snapshots_after_leave = 0;
  bool heard_leave = false;
};

// Reads everything that reached the client for a moment, then sends its state, which also
// acknowledges what it read.
void play(FakeClient& client, std::uint8_t leaver, bool leave_sent, Seen& seen, std::uint64_t step) {
  const auto until = Clock::now() + 10ms;
  while (Clock::now() < until) {
    auto got = client.receive(5ms);
    if (!got || !*got) break;
    if (leave_sent && std::holds_alternative<Snapshot>((*got)->body)) ++seen.snapshots_after_leave;
  }
  for (const RosterRemove& removed : client.events_of<RosterRemove>()) {
    if (removed.id == leaver) seen.heard_leave = true;
  }
  State state;
  state.client_time = step;
  state.state.x = static_cast<double>(client.id());
  ASSERT_TRUE(client.send(state));
}

TEST(FloodProcess, TwoPlayersKeepPlayingWhileAThirdFloodsEveryCopiedKindAndHellos) {
  test::RunningServer running = test::start_server();
  ASSERT_TRUE(running.process);
  auto ann = test::join_as("Ann", running.port);
  auto bob = test::join_as("Bob", running.port);
  auto dave = test::join_as("Dave", running.port);
  auto mal = test::join_as("Mal", running.port);
  ASSERT_TRUE(ann->joined() && bob->joined() && dave->joined() && mal->joined());
  const std::uint8_t dave_id = dave->id();

  ClientIdentity alt_identity;
  alt_identity.name = "alts";
  FakeClient alts(alt_identity);
  ASSERT_TRUE(alts.connect(SocketAddr::v4({127, 0, 0, 1}, running.port)));

  // The flood runs for at least three seconds, and on until both players have seen what the
  // test waits for (or the deadline passes).
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<std::uint64_t> events{0};
  Flood flood(mal->id(), mal->connection()->token());
  std::thread flooder([&] { flood_until(flood, *mal, alts, stop, datagrams, events, FloodPace{FLOOD_RATE}); });

  const auto started = Clock::now();
  const auto deadline = started + 30s;
  Seen ann_seen, bob_seen;
  bool leave_sent = false;
  for (std::uint64_t step = 0; Clock::now() < deadline; ++step) {
    // The flood can fill the server's socket, so Dave says goodbye until the others heard it.
    if (Clock::now() >= started + 1s && !(ann_seen.heard_leave && bob_seen.heard_leave)) {
      ASSERT_TRUE(dave->send(Bye{0}));
      leave_sent = true;
    }
    play(*ann, dave_id, leave_sent, ann_seen, step);
    play(*bob, dave_id, leave_sent, bob_seen, step);
    const bool seen_all = ann_seen.heard_leave && bob_seen.heard_leave && ann_seen.snapshots_after_leave >= 20 &&
                          bob_seen.snapshots_after_leave >= 20;
    if (seen_all && Clock::now() >= started + 3s) break;
  }
  stop = true;
  flooder.join();

  EXPECT_GT(datagrams.load(), 0u);
  for (const auto& [name, seen] : {std::pair{"Ann", ann_seen}, std::pair{"Bob", bob_seen}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.heard_leave);
    EXPECT_GE(seen.snapshots_after_leave, 20u);
  }

  // The two players never left, and Dave left by his own goodbye.
  ASSERT_TRUE(running.process->write_line("quit"));
  ASSERT_EQ(running.process->wait_exit(test::PROCESS_WAIT), 0);
  while (running.process->read_line(0ms)) {
  }
  for (const std::string& line : running.process->lines()) {
    EXPECT_EQ(line.find("leave #" + std::to_string(ann->id()) + " "), std::string::npos) << line;
    EXPECT_EQ(line.find("leave #" + std::to_string(bob->id()) + " "), std::string::npos) << line;
  }
  EXPECT_TRUE(std::any_of(running.process->lines().begin(), running.process->lines().end(),
                          [](const std::string& line) { return line.ends_with("\"Dave\" (bye)"); }));
}

}  // namespace
}  // namespace orvane
