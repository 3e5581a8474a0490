// The world relay in the real server program over loopback: a host client's entities
// streamed to a nearby member, a newcomer catching up with the host's messages, and the
// cluster handed over when the host leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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

// A client of the test, where it stands, and the entity ids that reached it in Ambient packets.
struct Player {
  std::unique_ptr<FakeClient> client;
  double x = 0;
  std::set<std::uint16_t> streamed{};
  std::uint64_t steps = 0;
};

AmbientEntity entity_at(std::uint16_t id, double x) {
  AmbientEntity e;
  e.id = id;
  e.kind = 1;
  e.x = x;
  e.z = 30;
  return e;
}

// True once a line of the server's output (already read or read before the deadline) holds `text`.
bool saw_line(ServerProcess& server, std::string_view text, std::chrono::milliseconds timeout) {
  for (const std::string& line : server.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return server.wait_for_line(text, timeout).has_value();
}

// Keeps every player talking (a State each round, which also carries its acknowledgements),
// runs `each_round` (a host's Ambient packets, say) and reads what comes back, until `done`
// holds or the deadline passes.
bool pump_until(std::vector<Player*> players, const std::function<bool()>& done,
                const std::function<void()>& each_round = {}) {
  const auto deadline = Clock::now() + WAIT;
  while (Clock::now() < deadline) {
    for (Player* p : players) {
      if (!p->client->send(state_at(p->x, ++p->steps))) return false;
    }
    if (each_round) each_round();
    for (Player* p : players) {
      for (;;) {
        auto got = p->client->receive(10ms);
        if (!got || !*got) break;
        if (const auto* ambient = std::get_if<Ambient>(&(*got)->body)) {
          for (const AmbientEntity& e : ambient->entities) p->streamed.insert(e.id);
        }
      }
    }
    if (done()) return true;
  }
  return false;
}

template <class T>
bool received(const Player& p, const T& event) {
  for (const T& e : p.client->events_of<T>()) {
    if (e == event) return true;
  }
  return false;
}

TEST(RelayProcess, AHostStreamsToItsClusterWhichCatchesUpAndTakesOverWhenItLeaves) {
  test::RunningServer running = test::start_server({"--ambient"});
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;

  Player ann{test::join_as("Ann", running.port), 0};
  ASSERT_TRUE(ann.client->joined());
  ASSERT_EQ(ann.client->id(), 1);
  ASSERT_TRUE(ann.client->queue_event(RelayEligible{true}));
  ASSERT_TRUE(pump_until({&ann}, [&] { return received(ann, RelayHost{1}); }));
  EXPECT_TRUE(saw_line(server, "world #1 hosts its own area", WAIT));

  Player bob{test::join_as("Bob", running.port), 20};
  ASSERT_EQ(bob.client->id(), 2);
  ASSERT_TRUE(bob.client->queue_event(RelayEligible{true}));

  // Ann simulates three entities near both of them and one far off; Bob gets the near ones.
  const auto ann_sends_her_world = [&] {
    (void)ann.client->send(
        Ambient{ann.steps, {entity_at(7, 10), entity_at(8, 30), entity_at(9, 40), entity_at(10, 900)}});
  };
  ASSERT_TRUE(pump_until(
      {&ann, &bob}, [&] { return received(bob, RelayHost{1}) && bob.streamed.contains(7) && bob.streamed.contains(9); },
      ann_sends_her_world));
  EXPECT_TRUE(saw_line(server, "world #2 follows #1", WAIT));
  EXPECT_FALSE(bob.streamed.contains(10)) << "out of reach";
  EXPECT_TRUE(ann.streamed.empty()) << "a host is streamed nothing";

  // A live message reaches the member as it was sent.
  ASSERT_TRUE(ann.client->queue_event(EntityAttributes{7, {{1, 100}}}));
  ASSERT_TRUE(pump_until(
      {&ann, &bob},
      [&] {
        return received(bob, EntityAttributes{7, {{1, 100}}});
      },
      ann_sends_her_world));

  // A newcomer follows Ann and catches up with her message for an entity she still has.
  Player cleo{test::join_as("Cleo", running.port), 40};
  ASSERT_EQ(cleo.client->id(), 3);
  ASSERT_TRUE(pump_until(
      {&ann, &bob, &cleo},
      [&] {
        return received(cleo, RelayHost{1}) && received(cleo, EntityAttributes{7, {{1, 100}}});
      },
      ann_sends_her_world));
  EXPECT_TRUE(saw_line(server, "world #3 follows #1", WAIT));

  // Ann leaves: Bob, who offers to host, takes the cluster, and Cleo follows him.
  ASSERT_TRUE(ann.client->send(Bye{1}));
  ASSERT_TRUE(pump_until({&bob, &cleo}, [&] { return received(bob, RelayHost{2}) && received(cleo, RelayHost{2}); }));
  EXPECT_TRUE(saw_line(server, "world #2 hosts its own area", WAIT));
  EXPECT_TRUE(saw_line(server, "world #3 follows #2", WAIT));

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

}  // namespace
}  // namespace orvane
