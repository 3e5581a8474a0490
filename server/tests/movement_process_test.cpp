// Players moving through the real server program over loopback: states in, snapshots out,
// and the time-out of a client that goes silent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/tests/process_fixture.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = test::PROCESS_WAIT;

using test::join_as;
using test::start_server;

State state_at(double x, double y, std::uint64_t client_time) {
  State state;
  state.client_time = client_time;
  state.state.x = x;
  state.state.y = y;
  state.state.z = 30;
  return state;
}

// Reads what reached the client for up to `timeout`; the x of `other` in the newest
// snapshot that carried it, if any did.
std::optional<double> seen_x(FakeClient& client, std::uint8_t other, std::chrono::milliseconds timeout) {
  std::optional<double> x;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto got = client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!got || !*got) break;
    if (const auto* snapshot = std::get_if<Snapshot>(&(*got)->body)) {
      for (const SnapshotEntry& entry : snapshot->entries) {
        if (entry.id == other) x = entry.state.x;
      }
    }
  }
  return x;
}

TEST(MovementProcess, TwoPlayersSeeEachOtherMoveInTheirSnapshots) {
  test::RunningServer running = start_server();
  ASSERT_TRUE(running.process);
  auto ann = join_as("Ann", running.port);
  auto bob = join_as("Bob", running.port);
  ASSERT_TRUE(ann->joined() && bob->joined());
  const std::uint8_t ann_id = ann->id();
  const std::uint8_t bob_id = bob->id();

  // Both walk along x, a step per round, until each has seen the other's last step.
  bool ann_saw_bob = false;
  bool bob_saw_ann = false;
  const auto deadline = Clock::now() + WAIT;
  for (std::uint64_t step = 1; Clock::now() < deadline && !(ann_saw_bob && bob_saw_ann); ++step) {
    const double ann_x = 100.0 + static_cast<double>(step);
    const double bob_x = -100.0 - static_cast<double>(step);
    ASSERT_TRUE(ann->send(state_at(ann_x, 5, step)));
    ASSERT_TRUE(bob->send(state_at(bob_x, 7, step)));
    // A tick is 50 ms: within 150 ms the other's newest state must be in a snapshot.
    const auto ann_view = seen_x(*ann, bob_id, 150ms);
    const auto bob_view = seen_x(*bob, ann_id, 150ms);
    ann_saw_bob = ann_saw_bob || (step > 1 && ann_view == bob_x);
    bob_saw_ann = bob_saw_ann || (step > 1 && bob_view == ann_x);
  }
  EXPECT_TRUE(ann_saw_bob);
  EXPECT_TRUE(bob_saw_ann);

  // Nobody sees itself in its own snapshots.
  EXPECT_EQ(seen_x(*ann, ann_id, 200ms), std::nullopt);
}

TEST(MovementProcess, AClientThatGoesSilentIsTimedOut) {
  test::RunningServer running = start_server();
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  auto ann = join_as("Ann", running.port);
  // Taken before Bob's Hello goes out: the server last hears from Bob no earlier than this.
  const auto bob_joined = Clock::now();
  auto bob = join_as("Bob", running.port);
  ASSERT_TRUE(server.wait_for_line("] join  #2 \"Bob\"", WAIT));

  // Ann keeps talking; Bob says nothing more. After ten seconds of silence Bob goes.
  const std::string timed_out = "] leave #2 \"Bob\" (timed out)";
  bool removed = false;
  const auto deadline = Clock::now() + 25s;
  for (std::uint64_t step = 1; Clock::now() < deadline && !removed; ++step) {
    ASSERT_TRUE(ann->send(state_at(static_cast<double>(step), 0, step)));
    (void)seen_x(*ann, 2, 50ms);
    if (server.read_line(200ms)) {
      for (const std::string& line : server.lines()) removed = removed || line.find(timed_out) != std::string::npos;
    }
  }
  ASSERT_TRUE(removed) << "no time-out line";
  EXPECT_GE(Clock::now() - bob_joined, 10s) << "not before ten seconds of silence";
  for (const std::string& line : server.lines()) {
    EXPECT_EQ(line.find("] leave #1"), std::string::npos) << "Ann kept talking: " << line;
  }

  // Ann hears of it and sees nobody in her snapshots any more.
  const auto hear_deadline = Clock::now() + WAIT;
  bool roster_removed = false;
  while (Clock::now() < hear_deadline && !roster_removed) {
    ASSERT_TRUE(ann->send(Empty{}));
    (void)seen_x(*ann, 2, 100ms);
    for (const RosterRemove& removal : ann->events_of<RosterRemove>())
      roster_removed = roster_removed || removal.id == 2;
  }
  EXPECT_TRUE(roster_removed);
  EXPECT_EQ(seen_x(*ann, 2, 200ms), std::nullopt);

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

}  // namespace
}  // namespace orvane
