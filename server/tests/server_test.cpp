/*
 * Checks the server core's state helpers by putting configuration and players straight into a core
 * and comparing what the free functions return or change. Times are passed in as microsecond
 * counts, and the token test queues its own random numbers, so the expected values can be worked
 * out by hand. Tests that look at events also need a game client per player, whose connection
 * takes its token from the player already in the core. The last test goes in by packet delivery
 * instead and checks that refused packets leave no trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "orvane-base/text.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;

TEST(ServerState, StartsFromTheConfigurationWithItsVersionUnpacked) {
  Config config;
  config.max_players = 5;
  // The version is packed 16 bits to a part, lowest first: 3 in bits 0 to 15, 4 from bit 16 and 5
  // from bit 32 unpack to 3.4.5.
  CoreFixture f(config, 3 | (std::uint64_t{4} << 16) | (std::uint64_t{5} << 32));
  EXPECT_EQ(f.core().version, (Version{3, 4, 5}));
  EXPECT_EQ(f.core().config.max_players, 5);
  EXPECT_TRUE(f.core().players.empty());
  EXPECT_FALSE(f.core().plugins_enabled);
  EXPECT_EQ(f.core().feed_counter, 0u);
}

TEST(ServerState, NextPlayerIdIsTheLowestFreeOne) {
  CoreFixture f;
  EXPECT_EQ(next_player_id(f.core().players), 1);
  add_player(f.core(), 1, "a", addr_v4(1, 1));
  add_player(f.core(), 2, "b", addr_v4(2, 1));
  // Leaving out 3 tells the lowest free id apart from the highest id plus one, which would be 5.
  add_player(f.core(), 4, "d", addr_v4(4, 1));
  EXPECT_EQ(next_player_id(f.core().players), 3);
}

TEST(ServerState, NoPlayerIdIsLeftWhenAll255AreTaken) {
  CoreFixture f;
  // The counter is wider than an id on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would never end.
  for (unsigned id = 1; id <= 255; ++id) {
    add_player(f.core(), static_cast<std::uint8_t>(id), "p" + std::to_string(id),
               addr_v4(static_cast<std::uint8_t>(id), 1));
  }
  // Id 0 is still unused here, yet the answer is empty, so 0 is never offered as a player id.
  EXPECT_EQ(next_player_id(f.core().players), std::nullopt);
}

TEST(ServerState, NewTokenSkipsZeroAndTokensThatPlayersHold) {
  CoreFixture f;
  add_player(f.core(), 1, "a", addr_v4(1, 1), {0, 1, 97}, 0x1234'5678);
  // 0, a value whose low 32 bits are 0, a held token (high bits differ), then a fresh one.
  f.random->queued = {0, 0x7777'0000'0000ull, 0xFFFF'FFFF'1234'5678ull, 0xABCD'0000'0042ull};
  // Only the low 32 bits of a draw count: 0xFFFF'FFFF'1234'5678 becomes 0x1234'5678, which player
  // 1 holds, while 0xABCD'0000'0042 becomes 0x42 and is free.
  EXPECT_EQ(new_token(f.core()), 0x42u);
  // Three refused draws and the accepted one make four, so a refusal costs one draw and nothing is
  // drawn after a success.
  EXPECT_EQ(f.random->draws, 4u);
}

TEST(ServerState, BuildGatesHoldOnlyForZeroZeroClients) {
  EXPECT_FALSE(build_at_least({0, 0, 99}, 100));
  EXPECT_TRUE(build_at_least({0, 0, 100}, 100));
  // The last part is 0, far below 124, but the gate compares it only while the first two parts are
  // both 0.
  EXPECT_TRUE(build_at_least({0, 1, 0}, 124));
  EXPECT_TRUE(build_at_least({1, 0, 0}, 124));
}

TEST(ServerState, FindsPlayersByWholeNameIgnoringAsciiCase) {
  CoreFixture f;
  add_player(f.core(), 2, "Annabel", addr_v4(2, 1));
  add_player(f.core(), 5, "ann", addr_v4(5, 1));
  EXPECT_EQ(find_player_by_name(f.core(), "ANNABEL"), 2);
  // Player 2 has the lower id and a name that begins with the same letters, so a prefix match
  // would return 2 here.
  EXPECT_EQ(find_player_by_name(f.core(), "Ann"), 5);
  EXPECT_EQ(find_player_by_name(f.core(), "Anna"), std::nullopt);
  EXPECT_EQ(find_player_by_name(f.core(), ""), std::nullopt);
}

TEST(ServerState, FeedKeepsTheNewest60) {
  CoreFixture f;
  // One entry more than the feed holds: entry 1 drops out, while the counter goes on to 61, so ids
  // are not reused after a drop.
  for (int i = 1; i <= 61; ++i) {
    f.core().now_us = static_cast<std::uint64_t>(i) * 1'000'000;
    push_feed(f.core(), FeedKind::Chat, "line " + std::to_string(i));
  }
  EXPECT_EQ(f.core().feed.size(), 60u);
  EXPECT_EQ(f.core().feed.front().id, 2u);
  EXPECT_EQ(f.core().feed_counter, 61u);

  // The second argument is the last id already seen, so 59 yields 60 and 61. Ages are cut to whole
  // seconds: 70.5 s less 60 s gives 10, and 70.5 s less 61 s gives 9.
  const auto newer = feed_since(f.core(), 59, 70'500'000);
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0], (FeedItem{"line 60", 60, 10, 0}));
  EXPECT_EQ(newer[1], (FeedItem{"line 61", 61, 9, 0}));

  // Asking from 0 returns what is still kept, which starts at id 2 and not 1.
  const auto all = feed_since(f.core(), 0, 70'500'000);
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_TRUE(feed_since(f.core(), 61, 70'500'000).empty());
  // An entry stamped after the asking time is 0 seconds old, not billions.
  EXPECT_EQ(feed_since(f.core(), 60, 0).front().age_s, 0u);
}

TEST(ServerState, InfoSnapshotDescribesTheServer) {
  Config config;
  config.description = "desc";
  config.tags = {"a", "b"};
  config.password = "pw";
  config.max_players = 8;
  config.lobby = Lobby::Public;
  config.pvp = PvpMode::Teams;
  config.ambient = true;
  config.voice = true;
  CoreFixture f(config);
  // Added in the order 3, 1 so that the name list below shows sorting by id rather than by
  // arrival.
  add_player(f.core(), 3, "Cid", addr_v4(3, 1));
  add_player(f.core(), 1, "Ann", addr_v4(1, 1));

  const ServerInfo info = info_snapshot(f.core(), 5'000'000);
  // The configuration above sets no name, so this is the default one.
  EXPECT_EQ(info.name, "OrvaneMP server");
  EXPECT_EQ(info.description, "desc");
  EXPECT_THAT(info.tags, ElementsAre("a", "b"));
  EXPECT_THAT(info.player_names, ElementsAre("Ann", "Cid"));
  EXPECT_EQ(info.version, (std::array<std::uint16_t, 3>{0, 1, 97}));
  EXPECT_TRUE(info.has_password);
  EXPECT_TRUE(info.ambient);
  EXPECT_TRUE(info.voice);
  EXPECT_EQ(info.player_count, 2);
  EXPECT_EQ(info.max_players, 8);
  // The lobby and PvP settings leave as plain numbers: Public is 2 and Teams is 3. Reordering
  // either enum would change what the snapshot reports.
  EXPECT_EQ(info.lobby, 2);
  EXPECT_EQ(info.pvp, 3);
}

TEST(ServerState, UptimeCountsFromTheFirstSnapshot) {
  Config config;
  config.name = "Mine";
  CoreFixture f(config);
  // The order of these calls matters: the first one fixes the start at 7 s and so reports 0. The
  // next, at 9.999999 s, is 2.999999 s later and is cut to 2.
  EXPECT_EQ(info_snapshot(f.core(), 7'000'000).uptime_s, 0u);
  EXPECT_EQ(info_snapshot(f.core(), 9'999'999).uptime_s, 2u);
  EXPECT_EQ(info_snapshot(f.core(), 9'999'999).name, "Mine");
  // An uptime beyond 32 bits stays at the largest value.
  EXPECT_EQ(info_snapshot(f.core(), 7'000'000 + 5'000'000'000'000'000ull).uptime_s, 0xFFFF'FFFFu);
}

TEST(ServerState, BroadcastReachesEveryoneButTheExcepted) {
  CoreFixture f;
  GameClient a(addr_v4(1, 1), "a"), b(addr_v4(2, 1), "b");
  add_player(f.core(), 1, "a", a.addr);
  add_player(f.core(), 2, "b", b.addr);
  // Both ends of a connection must use the same token, so the player has to be in the core before
  // the client's side can be built from it.
  a.connection.emplace(f.core().players.at(1).connection.token());
  b.connection.emplace(f.core().players.at(2).connection.token());

  broadcast_event(f.core(), ChatLine{0, "all"});
  // The last argument is the id to leave out, so only player 2 gets this line.
  broadcast_event(f.core(), ChatLine{0, "not a"}, 1);
  EXPECT_THAT(pending_for(f.core(), 1, a), ElementsAre(ReliableEvent{ChatLine{0, "all"}}));
  EXPECT_THAT(pending_for(f.core(), 2, b),
              ElementsAre(ReliableEvent{ChatLine{0, "all"}}, ReliableEvent{ChatLine{0, "not a"}}));
}

TEST(ServerState, RoleListReachesBuilds100AndNewer) {
  Config config;
  // The key is in lower case while the player is called "Ann"; the role is found all the same, as
  // the 3 in the list below shows.
  config.perms.roles["ann"] = Role::Admin;
  CoreFixture f(config);
  GameClient old(addr_v4(1, 1), "old"), ann(addr_v4(2, 1), "Ann"), minor(addr_v4(3, 1), "minor");
  add_player(f.core(), 1, "old", old.addr, {0, 0, 99});
  add_player(f.core(), 2, "Ann", ann.addr, {0, 0, 100});
  add_player(f.core(), 3, "minor", minor.addr, {0, 1, 0});
  // Holds pointers because the connection has to be put into the original clients, not into
  // copies.
  for (auto [id, client] : {std::pair{1, &old}, {2, &ann}, {3, &minor}}) {
    client->connection.emplace(f.core().players.at(static_cast<std::uint8_t>(id)).connection.token());
  }
  // Any value unlike the starting one would do: it shows that sending the list also records which
  // generation was sent.
  f.core().perms.generation = 7;

  send_role_list(f.core());
  // Pairs of player id and role number: 1 for a player without a configured role, 3 for an admin.
  // Player 1 is listed although its own build is too old to be sent the list.
  const ReliableEvent list = RoleList{{{1, 1}, {2, 3}, {3, 1}}};
  EXPECT_TRUE(pending_for(f.core(), 1, old).empty());
  EXPECT_THAT(pending_for(f.core(), 2, ann), ElementsAre(list));
  EXPECT_THAT(pending_for(f.core(), 3, minor), ElementsAre(list));
  EXPECT_EQ(f.core().roles_generation_sent, 7u);
}

TEST(ServerState, ClockMinuteFollowsTheWorldClock) {
  Config config;
  config.clock_start = 1430;
  config.seconds_per_minute = 2.0;
  CoreFixture f(config);
  EXPECT_EQ(clock_minute(f.core(), 0), 1430);
  // At two seconds a minute, 19.999999 s is nine whole minutes, so 1430 becomes 1439. The tenth
  // minute makes 1440, which is shown as 0.
  EXPECT_EQ(clock_minute(f.core(), 19'999'999), 1439);
  EXPECT_EQ(clock_minute(f.core(), 20'000'000), 0);  // wraps at midnight
  f.core().config.seconds_per_minute = std::numeric_limits<double>::infinity();
  EXPECT_EQ(clock_minute(f.core(), 1'000'000'000), 1430);  // the clock stands still
  f.core().config.seconds_per_minute = 0;                  // treated as a thousandth of a second
  // One second at a thousandth of a second per minute is 1000 minutes: 2430 less one day of 1440
  // leaves 990.
  EXPECT_EQ(clock_minute(f.core(), 1'000'000), (1430 + 1000) % 1440);
}

TEST(ServerState, ListsForTheMainLoop) {
  Config config;
  config.perms.roles["cid"] = Role::Moderator;
  CoreFixture f(config);
  add_player(f.core(), 3, "Cid", addr_v4(3, 1));
  Player& ann = add_player(f.core(), 1, "Ann", addr_v4(1, 9), {0, 1, 97}, 0xAAAA);
  // A player's state is optional. Ann gets one and Cid does not, so the voice positions below
  // cover both cases.
  ann.state = PlayerState{};
  ann.state->x = 1.5;
  ann.state->y = -2;
  ann.state->z = 30;

  EXPECT_THAT(status_roster(f.core()), ElementsAre(RosterEntry{1, "Ann"}, RosterEntry{3, "Cid"}));
  EXPECT_THAT(players_file_entries(f.core()),
              ElementsAre(PlayersFileEntry{"Ann", 1, "player"}, PlayersFileEntry{"Cid", 3, "moderator"}));
  EXPECT_THAT(voice_positions(f.core()), ElementsAre(PlayerPosition{"Ann", 1, std::array<double, 3>{1.5, -2, 30}},
                                                     PlayerPosition{"Cid", 3, std::nullopt}));

  // One goodbye per player in id order, each with that player's own address and token.
  const auto bye = shutdown_packets(f.core());
  ASSERT_EQ(bye.size(), 2u);
  EXPECT_EQ(bye[0].to, addr_v4(1, 9));
  EXPECT_EQ(bye[0].packet.token, 0xAAAAu);
  EXPECT_EQ(bye[0].packet.body, Body{Bye{1}});
  EXPECT_EQ(bye[1].to, addr_v4(3, 1));
}

TEST(PacketEntry, IgnoresPacketsFromStrangersAndWrongTokens) {
  CoreFixture f;
  add_player(f.core(), 1, "Ann", addr_v4(1, 1), {0, 1, 97}, 0x55);
  Packet ping;
  ping.body = PingRequest{9};

  ping.token = 0x55;
  EXPECT_TRUE(deliver(f.core(), addr_v4(1, 2), ping, 10).empty());  // same IP, other port
  ping.token = 0x56;
  EXPECT_TRUE(deliver(f.core(), addr_v4(1, 1), ping, 10).empty());
  EXPECT_TRUE(f.core().events.empty());
  // The packets came at time 10, yet this stays 0: a refused packet does not count as hearing from
  // the player, so it cannot put off a time-out.
  EXPECT_EQ(f.core().players.at(1).last_heard_us, 0u);
}

}  // namespace
}  // namespace orvane::test
