/*
 * Runs the server's tick at chosen times and checks both its results: the packets it returns for
 * sending and the reliable events left held on each player's connection. Time only moves by the
 * number handed to tick, so limits can be tested to the microsecond. One tick can drop silent or
 * banned players, compare PvP statuses, sync the clock, move relayed events onto connections and
 * send snapshots. These jobs share the player table, so a test of one has to choose times and
 * last-heard values that keep the others quiet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "server/commands.h"
#include "server/pvp.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"
#include "server/tick.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A server with players put straight into it, all at port 5000.
struct Ticking : CoreFixture {
  explicit Ticking(Config config = {}) : CoreFixture(std::move(config), VERSION_0_1_97, {.port = 5000}) {}

  Server& server() { return core(); }

  // Returns the stored player so that a test can go on to set its fields, such as when it was last
  // heard.
  Player& add(std::uint8_t id, std::string name, Version build = {0, 1, 97}) { return put(id, std::move(name), build); }

  // A state at (x, 0, 0) that arrived at `at_us`.
  void place(std::uint8_t id, double x, std::uint64_t at_us = 0) {
    // The base class must be named: a plain place(id, x) would pick this method with its default
    // time and call itself without end.
    CoreFixture::place(id, x);
    core().players.at(id).state_time_us = at_us;
  }

  // Every player was just heard from, so that late ticks time nobody out.
  void heard(std::uint64_t now_us) {
    for (auto& [id, player] : server().players) player.last_heard_us = now_us;
  }
};

// The pointers reach into the given packets, so the caller must keep that vector alive and
// unchanged while using them; a temporary would leave them dangling.
std::vector<const Snapshot*> snapshots_to(const std::vector<Outgoing>& out, const SocketAddr& to) {
  std::vector<const Snapshot*> found;
  for (const Outgoing& item : out) {
    if (item.to != to) continue;
    if (const auto* snapshot = std::get_if<Snapshot>(&item.packet.body)) found.push_back(snapshot);
  }
  return found;
}

std::vector<std::uint8_t> entry_ids(const Snapshot& snapshot) {
  std::vector<std::uint8_t> ids;
  for (const SnapshotEntry& entry : snapshot.entries) ids.push_back(entry.id);
  return ids;
}

// Ticks that stay clear of the PvP comparison (first at 0.5 s) and the clock (first at 30 s).
constexpr std::uint64_t EARLY_US = 100'000;

TEST(TimeOuts, APlayerSilentForMoreThanTenSecondsIsRemoved) {
  Ticking t;
  t.add(1, "alice");
  // Alice keeps a last-heard time of 0, so she reaches the limit five seconds before bob does.
  t.add(2, "bob").last_heard_us = 5'000'000;
  tick(t.server(), 10'000'000);
  EXPECT_EQ(t.server().players.size(), 2u) << "exactly ten seconds of silence is still fine";

  tick(t.server(), 10'000'001);
  EXPECT_FALSE(t.server().players.contains(1));
  // The address index has to lose the player too, or it would still name an id that is gone.
  EXPECT_FALSE(t.server().addr_index.contains(addr_v4(1, 5000)));
  EXPECT_THAT(log_of(t.server()), ElementsAre(ServerEvent{server_event::Left{1, "timed out", "alice"}}));
  ASSERT_EQ(t.server().feed.size(), 1u);
  EXPECT_EQ(t.server().feed.back().text, "alice left");
  EXPECT_EQ(t.server().feed.back().kind, static_cast<std::uint8_t>(FeedKind::Left));
  EXPECT_EQ(t.server().feed.back().time_us, 10'000'001u);
  EXPECT_EQ(t.held_of<RosterRemove>(2), (std::vector<RosterRemove>{{1}}));

  // Bob was last heard at 5 s, so this is 10.000001 s of silence, just over the limit.
  tick(t.server(), 15'000'001);
  EXPECT_TRUE(t.server().players.empty());
}

TEST(TimeOuts, SeveralSilentPlayersGoInOneTickInIdOrder) {
  Ticking t;
  t.add(1, "alice");
  t.add(2, "bob");
  // Carl has been silent for only 1.000001 s at the tick, so he stays and receives the three
  // removals.
  t.add(3, "carl").last_heard_us = 9'000'000;
  t.add(4, "dora");
  const auto out = tick(t.server(), 10'000'001);
  EXPECT_THAT(log_of(t.server()), ElementsAre(ServerEvent{server_event::Left{1, "timed out", "alice"}},
                                              ServerEvent{server_event::Left{2, "timed out", "bob"}},
                                              ServerEvent{server_event::Left{4, "timed out", "dora"}}));
  EXPECT_THAT(t.held_of<RosterRemove>(3), ElementsAre(RosterRemove{1}, RosterRemove{2}, RosterRemove{4}));
  ASSERT_EQ(out.size(), 2u) << "carl alone: a Snapshot and the Empty that carries the news";
  EXPECT_EQ(out[0].to, addr_v4(3, 5000));
}

TEST(Snapshots, ALonePlayerGetsOneEmptySnapshotEveryTick) {
  Ticking t;
  t.add(1, "alice");
  t.place(1, 3);
  const auto out = tick(t.server(), EARLY_US);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, addr_v4(1, 5000));
  // A player's own state is not sent back to it, so alice alone gets a snapshot with no entries.
  // It is still sent and carries the tick's time.
  EXPECT_EQ(std::get<Snapshot>(out[0].packet.body), (Snapshot{EARLY_US, {}}));
  EXPECT_EQ(out[0].packet.token, t.server().players.at(1).connection.token());
  EXPECT_EQ(t.server().now_us, EARLY_US);
  // The first tick also fixes the server's start time.
  EXPECT_EQ(t.server().started_us, EARLY_US);
}

TEST(Snapshots, AreCutIntoPiecesOfSevenAndLeaveOutPlayersWithoutAState) {
  Ticking t;
  for (std::uint8_t id = 1; id <= 10; ++id) {
    t.add(id, "p" + std::to_string(id));
    t.place(id, id);
  }
  // Having no state keeps this player out of the others' snapshots but does not stop it from
  // receiving them.
  t.add(11, "nostate");
  const auto out = tick(t.server(), EARLY_US);

  const auto to_first = snapshots_to(out, addr_v4(1, 5000));
  // Player 1 sees nine others, cut into 7 and 2. Player 11 has no state of its own to leave out,
  // so it sees ten, cut into 7 and 3.
  ASSERT_EQ(to_first.size(), 2u);
  EXPECT_THAT(entry_ids(*to_first[0]), ElementsAre(2, 3, 4, 5, 6, 7, 8));
  EXPECT_THAT(entry_ids(*to_first[1]), ElementsAre(9, 10));
  EXPECT_EQ(to_first[1]->entries[1].state.x, 10);
  EXPECT_EQ(to_first[1]->entries[1].age_ms, 100);

  const auto to_stateless = snapshots_to(out, addr_v4(11, 5000));
  ASSERT_EQ(to_stateless.size(), 2u);
  EXPECT_EQ(to_stateless[0]->entries.size(), 7u);
  EXPECT_THAT(entry_ids(*to_stateless[1]), ElementsAre(8, 9, 10));
  // Eleven players with two packets each. No events are held, so no Empty packet is added.
  EXPECT_EQ(out.size(), 22u) << "two Snapshot packets each, nothing else";
  for (const Outgoing& item : out) (void)over_the_wire(item.packet);
}

TEST(Snapshots, AgesSaturateAndNeverGoNegative) {
  Ticking t;
  t.add(1, "alice");
  t.add(2, "bob");
  t.add(3, "carl");
  t.place(2, 0, 0);
  t.place(3, 0, 90'000'000);  // arrived "after" the tick's time
  // Without this, 70 s of silence would remove the players before any snapshot was made for them.
  t.heard(70'000'000);
  const auto out = tick(t.server(), 70'000'000);
  const auto to_alice = snapshots_to(out, addr_v4(1, 5000));
  ASSERT_EQ(to_alice.size(), 1u);
  ASSERT_EQ(to_alice[0]->entries.size(), 2u);
  // Bob's state is 70000 ms old, more than 16 bits can hold, so the age stops at 65535 instead of
  // wrapping to 4464.
  EXPECT_EQ(to_alice[0]->entries[0].age_ms, 65535);
  // Carl's state is stamped 20 s after the tick; an unsigned subtraction would wrap, so the age is
  // held at 0.
  EXPECT_EQ(to_alice[0]->entries[1].age_ms, 0);
}

TEST(ClockSync, GoesToEveryPlayerEveryThirtySeconds) {
  Config config;
  config.clock_start = 720;
  config.seconds_per_minute = 2.0;
  Ticking t(config);
  t.add(1, "alice");
  // A very old build shows that the clock sync is not limited to newer clients.
  t.add(2, "old", {0, 0, 1});
  t.heard(29'999'999);
  tick(t.server(), 29'999'999);
  EXPECT_THAT(t.held_of<ClockSync>(2), IsEmpty());
  tick(t.server(), 30'000'000);
  // Thirty seconds at two seconds a minute is 15 minutes, so 720 becomes 735. The time counts from
  // 0 and not from the first tick, which came at 29.999999 s.
  EXPECT_THAT(t.held_of<ClockSync>(1), ElementsAre(ClockSync{735}));
  EXPECT_THAT(t.held_of<ClockSync>(2), ElementsAre(ClockSync{735}));
  t.heard(59'999'999);
  tick(t.server(), 59'999'999);
  EXPECT_EQ(t.held_of<ClockSync>(2).size(), 1u);
  tick(t.server(), 60'000'000);
  EXPECT_THAT(t.held_of<ClockSync>(2), ElementsAre(ClockSync{735}, ClockSync{750}));
}

TEST(PvpStatuses, GoToNewEnoughClientsOnceAndAgainOnlyWhenTheyChange) {
  Ticking t;  // PvP mode on: flags are mode 2 in the high bits plus "on"
  t.add(1, "alice");
  // Build 79 is high enough to get statuses and 78 is not, which puts the limit exactly between
  // bob and carl.
  t.add(2, "bob", {0, 0, 79});
  t.add(3, "carl", {0, 0, 78});
  constexpr std::uint8_t on = (2 << 4) | PVP_FLAG_ON;
  constexpr std::uint8_t passive = (2 << 4) | PVP_FLAG_PASSIVE;

  tick(t.server(), 400'000);
  EXPECT_THAT(t.held_of<PvpStatus>(1), IsEmpty()) << "not before half a second of server time";
  tick(t.server(), 500'000);
  // The list includes the receiver's own status and that of carl, who is too old to be told any
  // himself.
  const std::vector<PvpStatus> everyone{{1, on, 0}, {2, on, 0}, {3, on, 0}};
  EXPECT_EQ(t.held_of<PvpStatus>(1), everyone);
  EXPECT_EQ(t.held_of<PvpStatus>(2), everyone);
  EXPECT_THAT(t.held_of<PvpStatus>(3), IsEmpty());
  // Only statuses really sent are noted here, so a client that cannot take them has nothing
  // recorded.
  EXPECT_TRUE(t.server().players.at(3).pvp_sent.empty());

  // The record is found by player name, not by id.
  pvp_record(t.server().pvp, "bob", 500'000).passive = true;
  tick(t.server(), 999'999);
  EXPECT_EQ(t.held_of<PvpStatus>(1).size(), 3u) << "499.999 ms after the last comparison";
  tick(t.server(), 1'000'000);
  EXPECT_THAT(t.held_of<PvpStatus>(1).back(), (PvpStatus{2, passive, 0}));
  // Three from the first comparison plus bob's changed one; the unchanged statuses are not
  // repeated.
  EXPECT_EQ(t.held_of<PvpStatus>(2).size(), 4u);

  tick(t.server(), 1'500'000);
  EXPECT_EQ(t.held_of<PvpStatus>(1).size(), 4u) << "nothing changed";

  remove_player(t.server(), 3, "bye", 1'600'000);
  // Removing a player leaves its entry in what others were sent until the next comparison clears
  // it. Clearing matters because ids are reused: a leftover entry could make a newcomer's equal
  // status look already sent.
  EXPECT_TRUE(t.server().players.at(1).pvp_sent.contains(3));
  tick(t.server(), 2'000'000);
  EXPECT_FALSE(t.server().players.at(1).pvp_sent.contains(3)) << "a player who left is forgotten";
  EXPECT_EQ(t.held_of<PvpStatus>(1).size(), 4u);
}

TEST(BanSweep, AChangedGenerationKicksBannedPlayersFirstAndSendsTheRolesAgain) {
  Ticking t;
  t.add(1, "alice");
  t.add(2, "bob");
  t.server().perms.banned.insert("alice");
  // The change in generation is what makes the tick look at the bans and roles again, so it is
  // raised together with the new ban.
  ++t.server().perms.generation;

  const auto out = tick(t.server(), EARLY_US);
  // Two equal goodbyes for alice, then a Snapshot and an Empty for bob. The ban is handled before
  // snapshots, so alice gets none.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].to, addr_v4(1, 5000));
  EXPECT_EQ(std::get<Bye>(out[0].packet.body), (Bye{BYE_BANNED}));
  EXPECT_EQ(out[1].packet, out[0].packet);
  EXPECT_TRUE(std::holds_alternative<Snapshot>(out[2].packet.body));
  EXPECT_TRUE(std::holds_alternative<Empty>(out[3].packet.body)) << "bob holds the news of the ban";
  EXPECT_EQ(out[3].to, addr_v4(2, 5000));

  EXPECT_FALSE(t.server().players.contains(1));
  // The list is built after the kick, so it names only bob, with role number 1.
  EXPECT_EQ(t.held_of<RoleList>(2), (std::vector<RoleList>{RoleList{{{2, 1}}}}));
  EXPECT_EQ(t.server().roles_generation_sent, t.server().perms.generation);
  // A ban must not show up in the feed as an ordinary departure.
  for (const FeedEntry& entry : t.server().feed) EXPECT_NE(entry.text, "alice left");

  const auto next = tick(t.server(), 2 * EARLY_US);
  EXPECT_EQ(t.held_of<RoleList>(2).size(), 1u) << "sent once per change";
  // Bob's Snapshot and another Empty, since the events he holds have not been acknowledged.
  EXPECT_EQ(next.size(), 2u);
}

TEST(RelayDrip, TopsTheConnectionUpToFourHeldEventsThenSendsAnEmptyPacket) {
  Ticking t;
  t.add(1, "alice");
  t.add(2, "bob");
  Player& alice = t.server().players.at(1);
  alice.connection.queue_event(RosterAdd{9, "x"});
  alice.connection.queue_event(RosterAdd{8, "y"});
  // Two events are already held, so there is room for two of these five. They go in order, 0 and
  // 1, and three stay in the queue.
  for (std::uint8_t i = 0; i < 5; ++i) alice.relay_queue.push_back(EntityData{0, i, {}});
  Player& bob = t.server().players.at(2);
  // Bob's connection starts out full at four, so his one queued event has to wait.
  for (std::uint8_t i = 0; i < 4; ++i) bob.connection.queue_event(RosterAdd{i, "z"});
  bob.relay_queue.push_back(EntityData{0, 1, {}});

  const auto out = tick(t.server(), EARLY_US);
  EXPECT_THAT(t.held(1), ElementsAre(RosterAdd{9, "x"}, RosterAdd{8, "y"}, EntityData{0, 0, {}}, EntityData{0, 1, {}}));
  EXPECT_EQ(t.server().players.at(1).relay_queue.size(), 3u);
  EXPECT_EQ(t.held(2).size(), 4u);
  EXPECT_EQ(t.server().players.at(2).relay_queue.size(), 1u) << "four held: nothing from the queue";

  // A Snapshot and an Empty for each player, alice's pair first. The snapshots themselves do not
  // depend on what is held.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Snapshot>(out[0].packet.body));
  EXPECT_TRUE(std::holds_alternative<Empty>(out[1].packet.body));
  EXPECT_EQ(out[1].packet.events.size(), 4u) << "the Empty packet carries what is in flight";
  EXPECT_EQ(out[1].to, addr_v4(1, 5000));
  EXPECT_TRUE(std::holds_alternative<Empty>(out[3].packet.body));
}

}  // namespace
}  // namespace orvane::test
