/*
 * Checks what remove_player does to the server's state when a player goes. A removal drops the
 * player from both the id table and the address index, moves the server clock to the time passed
 * in, logs a Left event with the reason, and queues a RosterRemove for whoever remains. The feed
 * entry depends on the reason, and the plugin event on plugins_enabled. An id that is not joined
 * must leave all of this as it was.
 */
#include "server/remove.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "server/pvp.h"
#include "server/tests/core_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A server with players put straight into it, all at port 5000.
struct Game : CoreFixture {
  Game() : CoreFixture({}, VERSION_0_1_97, {.port = 5000}) {}

  Server& server() { return core(); }
  Player& add(std::uint8_t id, std::string name) { return put(id, std::move(name)); }
};

TEST(ServerState, RemovingAPlayerTellsTheOthersAndRecordsIt) {
  CoreFixture f;
  f.core().plugins_enabled = true;
  GameClient stay(addr_v4(2, 1), "Bo");
  add_player(f.core(), 1, "Al", addr_v4(1, 1));
  add_player(f.core(), 2, "Bo", stay.addr);
  // The client's end needs the token of the server's connection for player 2, so it can only be
  // set up after add_player.
  stay.connection.emplace(f.core().players.at(2).connection.token());

  remove_player(f.core(), 1, "timed out", 12'000'000);
  EXPECT_FALSE(f.core().players.contains(1));
  EXPECT_FALSE(f.core().addr_index.contains(addr_v4(1, 1)));
  EXPECT_EQ(f.core().now_us, 12'000'000u);
  ASSERT_EQ(f.core().feed.size(), 1u);
  EXPECT_EQ(f.core().feed.back().text, "Al left");
  EXPECT_EQ(f.core().feed.back().kind, static_cast<std::uint8_t>(FeedKind::Left));
  EXPECT_EQ(f.core().feed.back().time_us, 12'000'000u);
  EXPECT_THAT(f.core().plugin_events, ElementsAre(PluginEvent{plugin_event::PlayerLeft{1, "Al"}}));
  // The reason goes into this event but not into the feed text. The name is carried along because
  // id 1 no longer leads to a player.
  EXPECT_THAT(f.core().events, ElementsAre(ServerEvent{server_event::Left{1, "timed out", "Al"}}));
  EXPECT_THAT(pending_for(f.core(), 2, stay), ElementsAre(ReliableEvent{RosterRemove{1}}));
}

TEST(ServerState, KicksAndBansWriteNoLeftEntryAndUnknownIdsChangeNothing) {
  CoreFixture f;
  add_player(f.core(), 1, "Al", addr_v4(1, 1));
  add_player(f.core(), 2, "Bo", addr_v4(2, 1));
  remove_player(f.core(), 1, "kicked", 1);
  remove_player(f.core(), 2, "banned", 2);
  EXPECT_TRUE(f.core().feed.empty());
  EXPECT_TRUE(f.core().plugin_events.empty());  // no plugins loaded
  EXPECT_EQ(f.core().events.size(), 2u);

  remove_player(f.core(), 9, "bye", 3);
  EXPECT_EQ(f.core().events.size(), 2u);
  // Still the time of the last real removal: the call for id 9 passed 3, and an unknown id must
  // not move the clock.
  EXPECT_EQ(f.core().now_us, 2u);
}

TEST(RemovePlayer, WritesALeftEntryUnlessTheKickAlreadyWroteItsOwn) {
  struct Case {
    const char* reason;
    bool left_entry;
  };
  // The reason text alone decides the feed entry; the event and the roster message are the same in
  // all five cases.
  for (const Case c : {Case{"timed out", true}, Case{"bye", true}, Case{"rejoined under a new name", true},
                       Case{"kicked", false}, Case{"banned", false}}) {
    SCOPED_TRACE(c.reason);
    Game t;
    t.add(1, "alice");
    t.add(2, "bob");
    remove_player(t.server(), 1, c.reason, 7'000'000);
    EXPECT_THAT(log_of(t.server()), ElementsAre(ServerEvent{server_event::Left{1, c.reason, "alice"}}));
    EXPECT_EQ(t.server().feed.size(), c.left_entry ? 1u : 0u);
    EXPECT_THAT(t.held(2), ElementsAre(RosterRemove{1}));
    EXPECT_EQ(t.server().now_us, 7'000'000u);
  }
}

TEST(RemovePlayer, UndoesTheJoinAndTellsThePlugins) {
  Game t;
  t.add(1, "Alice");
  t.add(2, "bob");
  t.server().plugins_enabled = true;
  t.server().perms.gate_node("Alice", "trainer.self.heal", 0);
  // Buckets are keyed by the lowercased name. Without this check, the later one that the bucket is
  // gone could pass with nothing ever stored.
  ASSERT_TRUE(t.server().perms.buckets.contains("alice"));
  pvp_record(t.server().pvp, "Alice", 0);

  remove_player(t.server(), 1, "bye", 1'000'000);
  EXPECT_FALSE(t.server().players.contains(1));
  // The key combines id 1 with the port given to Game; with another port this would pass without
  // testing anything.
  EXPECT_FALSE(t.server().addr_index.contains(addr_v4(1, 5000)));
  EXPECT_FALSE(t.server().perms.buckets.contains("alice"));
  EXPECT_FALSE(t.server().pvp.records.contains("alice"));
  EXPECT_THAT(t.server().plugin_events, ElementsAre(PluginEvent{plugin_event::PlayerLeft{1, "Alice"}}));
}

TEST(RemovePlayer, AnIdThatIsNotJoinedChangesNothing) {
  Game t;
  t.add(2, "bob");
  // A nonzero start that differs from the time passed below, so either a reset or an update of the
  // clock would show.
  t.server().now_us = 5;
  remove_player(t.server(), 1, "bye", 1'000'000);
  EXPECT_TRUE(t.server().events.empty());
  EXPECT_TRUE(t.server().feed.empty());
  EXPECT_THAT(t.held(2), IsEmpty());
  EXPECT_EQ(t.server().now_us, 5u);
}

}  // namespace
}  // namespace orvane::test
