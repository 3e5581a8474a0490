// The world relay inside the server: what players are sent when their host changes, how a
// host's messages, entities and requests travel, and the relay's part of the tick, the join
// and the removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "server/packets.h"
#include "server/relay_events.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"
#include "server/tests/relay_fixture.h"
#include "server/tick.h"

namespace orvane::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tick that forms the cluster of the fixture below, and a moment after it.
constexpr std::uint64_t START = 1'000'000;
constexpr std::uint64_t LATER = START + 10'000;

Config ambient_config(bool on = true) {
  Config config;
  config.ambient = on;
  return config;
}

// Players put straight into a server, sending events and Ambient packets as their clients
// would; what the server queued for each is read off its connection.
struct RelayGame : CoreFixture {
  explicit RelayGame(bool ambient = true) : CoreFixture(ambient_config(ambient)) {}

  Server& server() { return core(); }
  WorldRelay& relay() { return server().relay; }

  // The player has no state until place() gives it one, and until then the tick assigns it no
  // host.
  void add(std::uint8_t id, Version build = {0, 1, 97}) { put(id, "p" + std::to_string(id), build); }

  // One event from player `id` straight to the event handler.
  std::vector<Outgoing> send(std::uint8_t id, const ReliableEvent& event, std::uint64_t now_us) {
    // The tests here leave the returned packets alone: what a reliable event causes is read from
    // the players' connections with held_of.
    std::vector<Outgoing> out;
    handle_player_event(server(), id, event, now_us, out);
    return out;
  }

  // An Ambient packet from player `id` through the packet handler.
  void ambient(std::uint8_t id, std::uint64_t stamp, std::vector<AmbientEntity> entities, std::uint64_t now_us) {
    deliver(server(), player_addr(id), streams[id].packet({}, Ambient{stamp, std::move(entities)}), now_us);
  }

  // Each entry reads {player, its host}, with host 0 for none. The log keeps growing, so tests
  // clear the server's events before the step they want to look at.
  std::vector<server_event::World> world_log() {
    std::vector<server_event::World> out;
    for (const ServerEvent& event : server().events) {
      if (const auto* world = std::get_if<server_event::World>(&event)) out.push_back(*world);
    }
    return out;
  }
};

// Player 1 hosts at the origin with players 2 and 3 following it, 2 offering to host too;
// player 4 has no state. The relay clock stands at START.
RelayGame cluster_of_three() {
  RelayGame game;
  for (const std::uint8_t id : std::initializer_list<std::uint8_t>{1, 2, 3, 4}) game.add(id);
  game.send(1, RelayEligible{true}, 0);
  game.send(2, RelayEligible{true}, 0);
  game.place(1, 0);
  game.place(2, 10);
  game.place(3, 20);
  tick(game.server(), START);
  // Only the log is cleared. The RelayHost{1} that players 2 and 3 were sent stays on their
  // connections, since no client here acknowledges anything, so later tests see it ahead of their
  // own events or count from a baseline.
  game.server().events.clear();
  return game;
}

TEST(RelayEvents, HostChangesTellThePlayerAndLogIt) {
  RelayGame game;
  for (const std::uint8_t id : std::initializer_list<std::uint8_t>{1, 2, 3}) game.add(id);
  // The offer alone makes player 1 a host, before it has a position and before a tick has run.
  game.send(1, RelayEligible{true}, 0);
  EXPECT_EQ(game.world_log(), (std::vector<server_event::World>{{1, 1}}));
  EXPECT_THAT(game.held_of<RelayHost>(1), ElementsAre(RelayHost{1}));

  // The host's world, before 3 appears: entities and messages of both kinds.
  game.ambient(1, 1, {entity(7, 5), entity(8, 5, 0), entity(9, 5, 0)}, 100'000);
  // Nobody follows player 1 yet, so these three messages only enter its history. They are recorded
  // in the order 7, 8, 9, which the replay to player 3 turns round.
  game.send(1, EntityAttributes{7, {{1, 2}}}, 100'000);
  game.send(1, EntityData{1, 8, {3}}, 100'000);
  game.send(1, EntityAttributes{9, {{4, 5}}}, 100'000);

  game.place(3, 30);
  game.server().events.clear();
  tick(game.server(), 200'000);
  EXPECT_EQ(game.world_log(), (std::vector<server_event::World>{{3, 1}}));
  // The host is told first; then the replay, newest first, trickles in four at a time.
  EXPECT_THAT(game.held_of<RelayHost>(3), ElementsAre(RelayHost{1}));
  EXPECT_THAT(game.held_of<EntityAttributes>(3),
              ElementsAre(EntityAttributes{9, {{4, 5}}}, EntityAttributes{7, {{1, 2}}}));
  // The host sent 1 in the first field; the replay carries 0, as a live copy of a host's data
  // would.
  EXPECT_THAT(game.held_of<EntityData>(3), ElementsAre(EntityData{0, 8, {3}}));
  // Three messages are fewer than the four a tick may send, so one tick drains the queue.
  EXPECT_TRUE(game.server().players.at(3).relay_queue.empty());
  EXPECT_THAT(game.held_of<RelayHost>(2), IsEmpty()) << "2 has no state and was not told anything";
}

TEST(RelayEvents, ApplyingChangesRefillsTheRelayQueueAndLogsAbsentPlayers) {
  RelayGame game = cluster_of_three();
  game.relay().caches.at(1).cached_entities.emplace(entity_key(1, 5), CachedEntity{entity(5, 0), 0, 0});
  game.relay().record_host_message(1, EntityAttributes{5, {{1, 1}}});
  Player& three = game.server().players.at(3);
  // This leftover must be gone afterwards: a new host replaces the whole queue with that host's
  // replay and does not add to it.
  three.relay_queue = {ObjectState{0, 1, 0, 0, 0, 1}};

  // The pairs are {player, host}, made up by hand to cover four cases: a member gets a host, a
  // player hosts itself, player 9 is not on the server, and player 4 has no host. Player 9 can't
  // be told anything, but its change is logged all the same.
  apply_host_changes(game.server(), {{3, 1}, {2, 2}, {9, 1}, {4, 0}});
  EXPECT_EQ(three.relay_queue, (std::deque<ReliableEvent>{EntityAttributes{5, {{1, 1}}}}));
  EXPECT_TRUE(game.server().players.at(2).relay_queue.empty()) << "a host replays nothing to itself";
  EXPECT_THAT(game.held_of<RelayHost>(4), ElementsAre(RelayHost{0}));
  EXPECT_EQ(game.world_log(), (std::vector<server_event::World>{{3, 1}, {2, 2}, {9, 1}, {4, 0}}));
}

TEST(RelayEvents, HostMessagesReachTheMembersOnly) {
  const std::array<std::uint8_t, 6> six{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::uint8_t from;
    ReliableEvent sent;
    // What each receiver gets, which can differ from what was sent; none when the relay refuses
    // the message.
    std::optional<ReliableEvent> copy;
    std::set<std::uint8_t> to;
  };
  // The first field of EntityData and EntityBytes is set by the server, whatever the sender
  // claims. A host's 9 becomes 0 for an entity of its world, while data about entity 0 is the
  // sender's own: it carries the sender's id, 2, and also reaches player 4 outside the cluster.
  // For other entities, only the host is heard.
  for (const Case& c : std::vector<Case>{
           {"attributes from the host", 1, EntityAttributes{5, {{1, 2}}}, EntityAttributes{5, {{1, 2}}}, {2, 3}},
           {"data from the host", 1, EntityData{9, 5, {7}}, EntityData{0, 5, {7}}, {2, 3}},
           {"bytes from the host", 1, EntityBytes{9, 5, six}, EntityBytes{0, 5, six}, {2, 3}},
           {"an action from the host", 1, EntityAction{5, 1, 2, 3, 4}, EntityAction{5, 1, 2, 3, 4}, {2, 3}},
           {"own data goes to everyone", 2, EntityData{9, 0, {7}}, EntityData{2, 0, {7}}, {1, 3, 4}},
           {"attributes from a member", 2, EntityAttributes{5, {}}, std::nullopt, {}},
           {"data from a member", 2, EntityData{9, 5, {7}}, std::nullopt, {}},
           {"bytes from a member", 2, EntityBytes{9, 5, six}, std::nullopt, {}},
           {"an action from a member", 2, EntityAction{5, 1, 2, 3, 4}, std::nullopt, {}},
       }) {
    SCOPED_TRACE(c.what);
    RelayGame game = cluster_of_three();
    // Forming the cluster has already put events on the connections. The counts taken here let the
    // loop below cut those off and compare only what this one message caused.
    std::map<std::uint8_t, std::size_t> before;
    for (const std::uint8_t id : std::initializer_list<std::uint8_t>{1, 2, 3, 4})
      before[id] = held_events(game.server(), id).size();
    game.send(c.from, c.sent, LATER);
    for (const std::uint8_t id : std::initializer_list<std::uint8_t>{1, 2, 3, 4}) {
      std::vector<ReliableEvent> got = held_events(game.server(), id);
      // Nothing is acknowledged, so the held events only grow and the old ones are still at the
      // front.
      got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before[id]));
      if (c.to.contains(id)) {
        EXPECT_THAT(got, ElementsAre(*c.copy)) << "player " << int{id};
      } else {
        EXPECT_THAT(got, IsEmpty()) << "player " << int{id};
      }
    }
    EXPECT_EQ(game.server().unrelayed_events, 0u) << "refused relay messages are not counted";
  }
}

TEST(RelayEvents, ALiveMessageReplacesAQueuedReplayOfTheSameEntity) {
  RelayGame game = cluster_of_three();
  Player& two = game.server().players.at(2);
  // Player 2 is still waiting for three replayed messages. A live one removes the queued message
  // of the same type and entity, because the replay would otherwise arrive later and put the older
  // values back. The attributes of 7 therefore go first, while its data stays until live data
  // comes.
  two.relay_queue = {EntityAttributes{7, {{1, 1}}}, EntityData{0, 7, {1}}, EntityAttributes{8, {}}};
  game.send(1, EntityAttributes{7, {{2, 2}}}, LATER);
  EXPECT_EQ(two.relay_queue, (std::deque<ReliableEvent>{EntityData{0, 7, {1}}, EntityAttributes{8, {}}}));
  EXPECT_THAT(game.held_of<EntityAttributes>(2), ElementsAre(EntityAttributes{7, {{2, 2}}}));
  // The 4 in the first field doesn't matter: the queued data for entity 7 is replaced although it
  // carries 0.
  game.send(1, EntityData{4, 7, {2}}, LATER);
  EXPECT_EQ(two.relay_queue, (std::deque<ReliableEvent>{EntityAttributes{8, {}}}));
}

TEST(RelayEvents, AHostsActionsDrawOnItsBucket) {
  RelayGame game = cluster_of_three();
  // All 121 actions come at the same instant, so nothing is refilled between them: the bucket
  // gives 120 and the last action is dropped.
  for (int i = 0; i < 121; ++i) game.send(1, EntityAction{5, static_cast<std::uint32_t>(i), 0, 0, 0}, LATER);
  EXPECT_EQ(game.held_of<EntityAction>(2).size(), 120u);
  // At 40 a second, 25 ms bring back exactly one token, enough for this one action.
  game.send(1, EntityAction{5, 999, 0, 0, 0}, LATER + 25'000);
  EXPECT_EQ(game.held_of<EntityAction>(2).size(), 121u) << "40 a second come back";
  // A member's actions take no token from its bucket.
  for (int i = 0; i < 5; ++i) game.send(2, EntityAction{5, 0, 0, 0, 0}, LATER);
  // An unprimed bucket shows that the member was refused before its bucket was touched at all.
  EXPECT_FALSE(game.server().players.at(2).action_bucket.primed);
}

TEST(RelayEvents, RequestsReachTheHostOrMakeTheRequesterHost) {
  struct Case {
    const char* what;
    Version host_build;
    EntityRequest request;
    std::vector<EntityRequest> host_gets;
  };
  // Whether a request is passed on depends on the host's build as well as on its entities. Action
  // 3 needs a host of at least 0.0.87, but 0x80 still reaches one of 0.0.86. In the last case the
  // host has announced entity 5 only, so a request for 6 goes nowhere.
  for (const Case& c : std::vector<Case>{
           {"a light request", {0, 1, 97}, EntityRequest{5, 1}, {EntityRequest{5, 1}}},
           {"action 3 to a host of 0.0.87", {0, 0, 87}, EntityRequest{5, 3}, {EntityRequest{5, 3}}},
           {"action 3 to a host of 0.0.86", {0, 0, 86}, EntityRequest{5, 3}, {}},
           {"0x80 to a host of 0.0.86", {0, 0, 86}, EntityRequest{5, 0x80}, {EntityRequest{5, 0x80}}},
           {"an entity the host does not have", {0, 1, 97}, EntityRequest{6, 1}, {}},
       }) {
    SCOPED_TRACE(c.what);
    RelayGame game = cluster_of_three();
    // The build is swapped after the cluster has formed, so it can affect only the forwarding and
    // not who became host.
    game.server().players.at(1).build = c.host_build;
    game.ambient(1, 1, {entity(5, 0)}, LATER);
    game.send(2, c.request, LATER);
    EXPECT_EQ(game.held_of<EntityRequest>(1), c.host_gets);
  }

  RelayGame game = cluster_of_three();
  // With entity 0 and action 4 the requester asks to host. The relay acts on it within this call,
  // with no tick in between, and player 1 becomes a follower.
  game.send(2, EntityRequest{0, 4}, LATER);
  EXPECT_EQ(game.relay().host_of_player(1), 2);
  EXPECT_THAT(game.held_of<RelayHost>(1), Contains(RelayHost{2}));
  EXPECT_THAT(game.held_of<EntityRequest>(1), IsEmpty()) << "a hosting request is the relay's";
}

TEST(RelayEvents, TheTickStreamsNearbyEntitiesEvery100MsBeforeTheSnapshots) {
  RelayGame game = cluster_of_three();
  std::vector<AmbientEntity> entities;
  for (std::uint16_t id = 1; id <= 30; ++id) entities.push_back(entity(id, id));
  // The 30 entities arrive as slices of 12, 12 and 6, all with stamp 1. The server's own packets
  // to the members are split the same way.
  for (std::size_t i = 0; i < entities.size(); i += 12) {
    game.ambient(1, 1,
                 {entities.begin() + static_cast<std::ptrdiff_t>(i),
                  entities.begin() + static_cast<std::ptrdiff_t>(std::min(entities.size(), i + 12))},
                 START + 10'000);
  }
  // Exactly one streaming period after the tick at START that formed the cluster.
  const std::uint64_t now = START + 100'000;
  const std::vector<Outgoing> out = tick(game.server(), now);

  std::map<std::uint8_t, std::vector<std::size_t>> ambient_sizes;
  std::size_t first_snapshot = out.size();
  std::size_t last_ambient = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Packet packet = over_the_wire(out[i].packet);
    // An address that isn't player 2's or 3's counts as 1. That takes in player 4, so the check
    // that 1 got no Ambient packet covers the host and the player outside the cluster alike.
    const std::uint8_t to = out[i].to == addr_v4(2, 4000) ? 2 : out[i].to == addr_v4(3, 4000) ? 3 : 1;
    if (const auto* ambient = std::get_if<Ambient>(&packet.body)) {
      // The members see the server's tick time, not the stamp of 1 that the host sent.
      EXPECT_EQ(ambient->stamp, now);
      ambient_sizes[to].push_back(ambient->entities.size());
      last_ambient = i;
    } else if (std::holds_alternative<Snapshot>(packet.body)) {
      first_snapshot = std::min(first_snapshot, i);
    }
  }
  EXPECT_EQ(ambient_sizes[2], (std::vector<std::size_t>{12, 12, 6}));
  EXPECT_EQ(ambient_sizes[3], (std::vector<std::size_t>{12, 12, 6}));
  EXPECT_FALSE(ambient_sizes.contains(1)) << "the host streams to itself nothing";
  EXPECT_LT(last_ambient, first_snapshot);

  // Only half a period has passed since the last stream, so no Ambient packet is due.
  const std::vector<Outgoing> next = tick(game.server(), now + 50'000);
  for (const Outgoing& item : next) EXPECT_FALSE(std::holds_alternative<Ambient>(item.packet.body));
}

TEST(RelayEvents, WithoutTheAmbientOptionTheRelayStaysStill) {
  RelayGame game(false);
  game.add(1);
  game.add(2);
  game.send(1, RelayEligible{true}, 0);
  game.send(2, EntityRequest{5, 4}, 0);
  // With the option off, the offer to host and the entity request each count as an event that was
  // not relayed.
  EXPECT_EQ(game.server().unrelayed_events, 2u);
  game.place(1, 0);
  game.place(2, 0);
  game.ambient(1, 1, {entity(1, 0)}, 10'000);
  game.send(1, EntityData{0, 5, {1}}, 10'000);
  game.send(1, WantedLevel{0, 3}, 10'000);
  // At 200 ms, with both players placed, the tick would have had a host to assign and entities to
  // stream if the option were on.
  const std::vector<Outgoing> out = tick(game.server(), 200'000);
  for (const Outgoing& item : out) EXPECT_FALSE(std::holds_alternative<Ambient>(item.packet.body));
  EXPECT_TRUE(game.relay().positions.empty());
  EXPECT_TRUE(game.relay().wanted.empty());
  EXPECT_TRUE(game.relay().caches.empty());
  EXPECT_THAT(game.world_log(), IsEmpty());
  // Still the two from before: neither the entity data nor the wanted level adds to the count.
  EXPECT_EQ(game.server().unrelayed_events, 2u);
}

TEST(RelayEvents, ARemovedHostHandsItsClusterOver) {
  RelayGame game = cluster_of_three();
  remove_player(game.server(), 1, "bye", LATER);
  // The handover happens inside the removal, with no tick needed. Player 2, the other one that
  // offered to host, now hosts itself and player 3; the player who left gets no entry.
  EXPECT_EQ(game.world_log(), (std::vector<server_event::World>{{2, 2}, {3, 2}}));
  // RelayHost{1} is left from the forming of the cluster, RelayHost{2} is the handover.
  EXPECT_THAT(game.held_of<RelayHost>(2), ElementsAre(RelayHost{1}, RelayHost{2}));
  EXPECT_THAT(game.held_of<RelayHost>(3), ElementsAre(RelayHost{1}, RelayHost{2}));
  EXPECT_EQ(weather_authority_now(game.server()), 2) << "the primary host's weather counts";
}

TEST(RelayEvents, AWantedMemberTakesTheClusterOverAfterTheBroadcast) {
  RelayGame game = cluster_of_three();
  // The broadcast does not repeat what was sent: the 0 is replaced by the sender's id, 2, and the
  // level 9 is brought down to 6. The relay stores the same lowered level.
  game.send(2, WantedLevel{0, 9}, LATER);
  EXPECT_THAT(game.held_of<WantedLevel>(1), ElementsAre(WantedLevel{2, 6}));
  EXPECT_EQ(game.relay().wanted.at(2), 6);
  EXPECT_EQ(game.relay().host_of_player(3), 2) << "the wanted member took the cluster over";
}

TEST(RelayEvents, AFloodingHostCannotOutgrowAMembersBacklog) {
  RelayGame game = cluster_of_three();
  // Each round sends two messages, so every member is offered six times the limit while
  // acknowledging nothing.
  for (std::uint32_t i = 0; i < 3 * RELAY_BACKLOG_LIMIT; ++i) {
    game.send(1, EntityAttributes{static_cast<std::uint16_t>(i), {{i, i}}}, LATER);
    game.send(1, EntityData{0, static_cast<std::uint16_t>(i + 1), {i}}, LATER);
  }
  for (const std::uint8_t member : std::initializer_list<std::uint8_t>{2, 3}) {
    EXPECT_LE(game.server().players.at(member).connection.held_events(), RELAY_BACKLOG_LIMIT);
  }
  // Equality and not just an upper bound: the flood fills both of the host's histories to their
  // caps, and they stop there.
  EXPECT_EQ(game.relay().caches.at(1).attribute_history.size(), MAX_ATTRIBUTE_HISTORY);
  EXPECT_EQ(game.relay().caches.at(1).data_history.size(), MAX_DATA_HISTORY);
}

TEST(RelayEvents, MembersFloodingRequestsCannotOutgrowTheirHostsBacklog) {
  RelayGame game = cluster_of_three();
  game.ambient(1, 1, {entity(5, 0)}, LATER);
  // Both members use up their light and heavy request windows for 20 s while the host's
  // client acknowledges nothing: more than its connection could ever hold.
  for (std::uint64_t step = 0; step < 1000; ++step) {
    const std::uint64_t now = LATER + step * 20'000;
    for (const std::uint8_t member : {std::uint8_t{2}, std::uint8_t{3}}) {
      // Entity 5 is one the host has announced, so these requests are not turned away for naming
      // an unknown entity.
      game.send(member, EntityRequest{5, 1}, now);
      game.send(member, EntityRequest{5, HEAVY_REQUEST_ACTION}, now);
    }
  }
  const Player& host = game.server().players.at(1);
  EXPECT_FALSE(host.connection.overflowed());
  EXPECT_LE(host.connection.held_events(), RELAY_BACKLOG_LIMIT);
  // The lower bound matters as much as the upper one: a relay that passed nothing on would also
  // keep the backlog small.
  EXPECT_GE(game.held_of<EntityRequest>(1).size(), RELAY_BACKLOG_LIMIT / 2) << "requests still reach the host";
}

// ---- Joining ----

TEST(RelayJoin, ANewcomerLearnsItsHostAndGetsTheReplayAfterTheObjectStates) {
  CoreFixture fixture(ambient_config());
  Server& server = fixture.core();
  GameClient ann(addr_v4(1, 4000), "ann");
  GameClient bob(addr_v4(2, 4000), "bob");
  ASSERT_EQ(join(server, ann, 0), 1);
  EXPECT_EQ(server.relay.host_of_player(1), 0) << "not eligible: no host yet";
  std::vector<Outgoing> out;
  handle_player_event(server, 1, RelayEligible{true}, 0, out);
  ASSERT_TRUE(server.relay.is_host(1));
  // The relay's memory of ann's world is filled by hand. The data is recorded before the
  // attributes, so a replay that starts with the newest must give the attributes first.
  server.relay.caches.at(1).cached_entities.emplace(entity_key(0, 3), CachedEntity{entity(3, 0, 0), 0, 0});
  server.relay.record_host_message(1, EntityData{0, 3, {8}});
  server.relay.record_host_message(1, EntityAttributes{3, {{1, 1}}});
  record_object_state(server.object_states, ObjectState{0, 77, 1, 2, 3, 1});
  server.events.clear();
  // Ann already holds the RelayHost from her own offer, so only a rise in this count would show
  // that bob's join told her again.
  const std::size_t ann_told = held_events_of<RelayHost>(server, 1).size();

  ASSERT_EQ(join(server, bob, 1000), 2);
  // Bob has sent no state, yet he has a host already: the join assigns one itself and doesn't
  // leave it to a later tick.
  EXPECT_EQ(server.relay.host_of_player(2), 1);
  EXPECT_THAT(held_events_of<RelayHost>(server, 2), ElementsAre(RelayHost{1}));
  EXPECT_EQ(held_events_of<RelayHost>(server, 1).size(), ann_told) << "nobody else moved";
  // The order is fixed: object states first, then the host's messages from newest to oldest.
  // Everything is still queued, as none of it has been sent yet.
  EXPECT_EQ(server.players.at(2).relay_queue,
            (std::deque<ReliableEvent>{ObjectState{0, 77, 1, 2, 3, 1}, EntityAttributes{3, {{1, 1}}},
                                       EntityData{0, 3, {8}}}));
  std::vector<server_event::World> world;
  for (const ServerEvent& event : server.events) {
    if (const auto* w = std::get_if<server_event::World>(&event)) world.push_back(*w);
  }
  EXPECT_EQ(world, (std::vector<server_event::World>{{2, 1}}));
}

TEST(RelayJoin, AJoinThatMovesOtherHostsTellsThem) {
  CoreFixture fixture(ambient_config());
  Server& server = fixture.core();
  add_player(server, 1, "ann", addr_v4(1, 4000));
  add_player(server, 2, "bob", addr_v4(2, 4000));
  std::vector<Outgoing> out;
  handle_player_event(server, 1, RelayEligible{true}, 0, out);
  handle_player_event(server, 2, RelayEligible{true}, 0, out);
  // Player 1 offered first, so the second offer left player 2 a follower. The join below has to
  // change that.
  ASSERT_EQ(server.relay.host_of_player(2), 1);
  // A hosting request the relay has not acted on yet: the join's recalculation hands over.
  server.relay.host_requests[2] = 0;
  server.events.clear();

  GameClient cleo(addr_v4(3, 4000), "cleo");
  ASSERT_EQ(join(server, cleo, 1000), 3);
  // Contains, because both players still hold the RelayHost messages from before the join.
  EXPECT_THAT(held_events_of<RelayHost>(server, 1), Contains(RelayHost{2}));
  EXPECT_THAT(held_events_of<RelayHost>(server, 2), Contains(RelayHost{2}));
  // Cleo's host is set by the same recalculation that moves the others, so she could be told
  // twice; exactly one message is expected.
  EXPECT_THAT(held_events_of<RelayHost>(server, 3), ElementsAre(RelayHost{2})) << "the newcomer's from its catch-up";
  std::vector<server_event::World> world;
  for (const ServerEvent& event : server.events) {
    if (const auto* w = std::get_if<server_event::World>(&event)) world.push_back(*w);
  }
  // The log lists all three changes by ascending player id, with the newcomer in it once.
  EXPECT_EQ(world, (std::vector<server_event::World>{{1, 2}, {2, 2}, {3, 2}}));
}

}  // namespace
}  // namespace orvane::test
