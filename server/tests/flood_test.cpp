// What one client can make the server do to everybody else: the rate of every event that
// is copied to the other players, the bound on what a connection holds, how often one
// address may join, and the memory that a stream of new names leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "server/packets.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"
#include "server/tick.h"
#include "testing/flood.h"

namespace orvane::test {
namespace {

constexpr std::uint64_t SECOND = 1'000'000;
constexpr std::uint64_t TICK = 50'000;

// Players put straight into a server; each one's packets carry a fresh sequence number and
// the next event ids and acknowledge nothing, as a flooding client's would.
struct Room : CoreFixture {
  void add(std::uint8_t id, std::string name) { put(id, std::move(name)); }

  Server& server = core();
};

template <class T>
std::size_t count_held(const Server& server, std::uint8_t id) {
  return held_events_of<T>(server, id).size();
}

TEST(FloodLimits, EveryCopiedEventKindHasARateAndWhatGoesOverIsCountedUnrelayed) {
  struct Case {
    const char* kind;
    std::function<ReliableEvent(int)> make;            // the n-th event of the burst
    std::function<std::size_t(const Server&)> copies;  // what player 2 holds of it
    double burst;
    double per_second;
    int unrelayed;  // of the 40 sent over the burst
  };
  const auto chat_lines = [](const Server& s) {
    std::size_t n = 0;
    for (const ChatLine& line : held_events_of<ChatLine>(s, 2)) n += line.from == 1 ? 1 : 0;
    return n;
  };
  const auto deaths = [](const Server& s) {
    std::size_t n = 0;
    for (const ChatLine& line : held_events_of<ChatLine>(s, 2)) n += line.text.ends_with(" died") ? 1 : 0;
    return n;
  };
  const Case cases[] = {
      {"chat line",
       [](int n) {
         return ChatLine{1, fmt::format("line {}", n)};
       },
       chat_lines, CHAT_RATE.cap, CHAT_RATE.per_second, 40},
      {"death", [](int) { return Death{0}; }, deaths, DEATH_RATE.cap, DEATH_RATE.per_second, 40},
      {"attributes",
       [](int n) {
         return PlayerAttributes{1, {{static_cast<std::uint32_t>(n), 1}}};
       },
       [](const Server& s) { return count_held<PlayerAttributes>(s, 2); }, ATTRIBUTES_RATE.cap,
       ATTRIBUTES_RATE.per_second, 40},
      {"own entity bytes",
       [](int) {
         return EntityBytes{1, 0, {}};
       },
       [](const Server& s) { return count_held<EntityBytes>(s, 2); }, OWN_ENTITY_RATE.cap, OWN_ENTITY_RATE.per_second,
       40},
      {"own entity data and bytes share one rate",
       [](int n) -> ReliableEvent {
         if (n % 2 == 0) return EntityData{1, 0, {7}};
         return EntityBytes{1, 0, {}};
       },
       [](const Server& s) { return count_held<EntityData>(s, 2) + count_held<EntityBytes>(s, 2); },
       OWN_ENTITY_RATE.cap, OWN_ENTITY_RATE.per_second, 40},
      {"character name switched back and forth",
       [](int n) {
         return CharacterName{1, n % 2 == 0 ? "Jack" : "Jill"};
       },
       [](const Server& s) { return count_held<CharacterName>(s, 2); }, CHARACTER_RATE.cap, CHARACTER_RATE.per_second,
       // Once the rate holds the name still, every other event repeats it: not a change.
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Room room;
    room.add(1, "flooder");
    room.add(2, "bystander");
    const int sent = static_cast<int>(c.burst) + 40;
    std::vector<ReliableEvent> burst;
    for (int n = 0; n < sent; ++n) burst.push_back(c.make(n));
    room.send(1, burst, 5 * SECOND);
    EXPECT_EQ(c.copies(room.server), static_cast<std::size_t>(c.burst));
    EXPECT_EQ(room.server.unrelayed_events, static_cast<std::uint64_t>(c.unrelayed));

    // The rate comes back: two seconds later that many more pass, and no more.
    const int again = static_cast<int>(2 * c.per_second);
    std::vector<ReliableEvent> later;
    for (int n = sent; n < sent + again + 3; ++n) later.push_back(c.make(n));
    room.send(1, later, 7 * SECOND);
    EXPECT_EQ(c.copies(room.server), static_cast<std::size_t>(c.burst) + static_cast<std::size_t>(again));
  }
}

TEST(FloodLimits, ASlashCommandDrawsOnTheChatRateToo) {
  Room room;
  room.add(1, "flooder");
  room.add(2, "bystander");
  std::vector<ReliableEvent> commands(static_cast<std::size_t>(CHAT_RATE.cap) + 5, ChatLine{1, "/role"});
  room.send(1, commands, SECOND);
  EXPECT_EQ(count_held<ChatLine>(room.server, 1), static_cast<std::size_t>(CHAT_RATE.cap));
  EXPECT_EQ(room.server.unrelayed_events, 5u);
}

// Fills what the server holds for player `id` to the bound, or one past it.
void stall(Room& room, std::uint8_t id, bool overflow) {
  Connection& connection = room.server.players.at(id).connection;
  while (connection.held_events() < Connection::MAX_HELD_EVENTS) connection.queue_event(ClockSync{1});
  if (overflow) connection.queue_event(ClockSync{1});
  ASSERT_EQ(connection.overflowed(), overflow);
}

TEST(LaggingPlayers, APlayerWhoseConnectionOverflowsIsRemovedAndTheOthersHearOfIt) {
  Room room;
  room.add(1, "talker");
  room.add(2, "stalled");
  room.add(3, "listener");
  stall(room, 2, false);

  // One more copy for the stalled client, carried by an ordinary chat line from another.
  room.send(1, {ChatLine{1, "hello"}}, 2 * SECOND);

  EXPECT_FALSE(room.server.players.contains(2));
  EXPECT_FALSE(room.server.addr_index.contains(addr_v4(2, 4000)));
  EXPECT_THAT(room.server.events,
              ::testing::Contains(ServerEvent{server_event::Left{2, std::string(CANT_KEEP_UP), "stalled"}}));
  EXPECT_THAT(held_events_of<RosterRemove>(room.server, 3), ::testing::ElementsAre(RosterRemove{2}));
  EXPECT_THAT(held_events_of<RosterRemove>(room.server, 1), ::testing::ElementsAre(RosterRemove{2}));
  EXPECT_EQ(room.server.feed.back().text, "stalled left");
}

TEST(LaggingPlayers, TheTickRemovesAnOverflowedPlayerBeforeAnySnapshotGoesToIt) {
  Room room;
  room.add(1, "ann");
  room.add(2, "bo");
  stall(room, 2, true);

  const std::vector<Outgoing> out = tick(room.server, SECOND);
  EXPECT_FALSE(room.server.players.contains(2));
  for (const Outgoing& packet : out) EXPECT_NE(packet.to, addr_v4(2, 4000));
  EXPECT_THAT(room.server.events,
              ::testing::Contains(ServerEvent{server_event::Left{2, std::string(CANT_KEEP_UP), "bo"}}));
}

TEST(LaggingPlayers, NewsOfOneRemovalThatOverflowsAnotherRemovesThatOneToo) {
  Room room;
  room.add(1, "ann");
  room.add(2, "bo");
  room.add(3, "cy");
  stall(room, 2, true);
  stall(room, 3, false);

  // A packet from ann with nothing in it: only bo has overflowed so far.
  room.send(1, {}, SECOND);
  EXPECT_THAT(room.server.players, ::testing::SizeIs(1));
  EXPECT_THAT(held_events_of<RosterRemove>(room.server, 1), ::testing::ElementsAre(RosterRemove{2}, RosterRemove{3}));
}

// Hellos under a new name each time from one socket address: every one is a rejoin.
std::vector<Outgoing> hello_as(Server& server, const SocketAddr& from, const std::string& name, std::uint64_t now_us,
                               Version version = {0, 1, 97}) {
  return deliver(server, from, hello_packet(name, version), now_us);
}

TEST(JoinRate, OneAddressJoiningUnderNewNamesIsHeldToItsRateAndOthersStillJoin) {
  CoreFixture f;
  Server& server = f.core();
  const SocketAddr flooder = addr_v4(9, 7000);
  int welcomed = 0;
  int unanswered = 0;
  for (int n = 0; n < 100; ++n) {
    const auto out = hello_as(server, flooder, fmt::format("name{}", n), SECOND);
    if (body_as<Welcome>(out) != nullptr) ++welcomed;
    if (out.empty()) ++unanswered;
  }
  EXPECT_EQ(welcomed, static_cast<int>(JoinRate::BURST));
  EXPECT_EQ(unanswered, 100 - static_cast<int>(JoinRate::BURST));
  // Another port of the same address shares its rate; another address does not.
  EXPECT_THAT(hello_as(server, addr_v4(9, 7001), "other port", SECOND), ::testing::IsEmpty());
  EXPECT_NE(body_as<Welcome>(hello_as(server, addr_v4(10, 7000), "neighbour", SECOND)), nullptr);

  // Half a second gives one more join.
  EXPECT_NE(body_as<Welcome>(hello_as(server, flooder, "late", SECOND + SECOND / 2)), nullptr);
  EXPECT_THAT(hello_as(server, flooder, "later", SECOND + SECOND / 2), ::testing::IsEmpty());
}

TEST(JoinRate, RefusalsCountToo) {
  struct Case {
    const char* what;
    Version version;
    std::function<void(Server&)> prepare;
  };
  const Case cases[] = {
      {"wrong version", {0, 2, 0}, [](Server&) {}},
      {"banned name", {0, 1, 97}, [](Server& s) { s.perms.banned.insert("name"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreFixture f;
    c.prepare(f.core());
    std::size_t refused = 0;
    for (int n = 0; n < 50; ++n) {
      if (body_as<Refuse>(hello_as(f.core(), addr_v4(9, 7000), "name", SECOND, c.version)) != nullptr) ++refused;
    }
    EXPECT_EQ(refused, static_cast<std::size_t>(JoinRate::BURST));
    EXPECT_EQ(f.core().events.size(), static_cast<std::size_t>(JoinRate::BURST));
  }
}

TEST(JoinRate, AHelloRepeatedBecauseTheWelcomeWasLostIsAlwaysAnswered) {
  CoreFixture f;
  const SocketAddr from = addr_v4(9, 7000);
  for (int n = 0; n < static_cast<int>(JoinRate::BURST) - 1; ++n) {
    ASSERT_NE(
        body_as<Welcome>(hello_as(f.core(), addr_v4(9, static_cast<std::uint16_t>(100 + n)), fmt::format("p{}", n), 0)),
        nullptr);
  }
  ASSERT_NE(body_as<Welcome>(hello_as(f.core(), from, "ann", 0)), nullptr);
  // The client heard nothing yet, so it says Hello again: the same Welcome, every time.
  for (int n = 0; n < 50; ++n) EXPECT_NE(body_as<Welcome>(hello_as(f.core(), from, "ann", 0)), nullptr);
}

TEST(JoinRate, AnIpv6NetworkIsOneAddressAndTheTableStaysBounded) {
  JoinRate rate;
  std::array<std::uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
  for (int n = 0; n < static_cast<int>(JoinRate::BURST); ++n) {
    ip[15] = static_cast<std::uint8_t>(n);
    ip[9] = static_cast<std::uint8_t>(n * 7);
    EXPECT_TRUE(rate.take(SocketAddr::v6(ip, 1000), 0));
  }
  ip[15] = 200;
  EXPECT_FALSE(rate.take(SocketAddr::v6(ip, 1000), 0));
  ip[7] = 1;  // the next /64
  EXPECT_TRUE(rate.take(SocketAddr::v6(ip, 1000), 0));

  // A stream of new addresses, all at once and then spread out, never grows the table past
  // its bound.
  for (std::uint32_t n = 0; n < 3 * JoinRate::CAPACITY; ++n) {
    rate.take(SocketAddr::v4({11, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n)},
                             1),
              n < JoinRate::CAPACITY ? 0 : n * 5000);
    ASSERT_LE(rate.remembered(), JoinRate::CAPACITY);
  }
}

TEST(DisplayNames, AStreamOfNewNamesLeavesOnlyTheNamesThatAreStillNeeded) {
  CoreFixture f;
  Server& server = f.core();
  GameClient keeper(addr_v4(1, 1), "Keeper");
  join(server, keeper, 0);
  server.perms.roles["modrik"] = Role::Moderator;
  server.perms.record_display_name("ModRik");

  // Rejoins under new names, slow enough to pass the join rate.
  const SocketAddr flooder = addr_v4(9, 7000);
  const std::uint8_t keeper_id = server.addr_index.at(keeper.addr);
  for (std::uint64_t n = 0; n < 2000; ++n) {
    const std::uint64_t now = SECOND + n * SECOND;
    ASSERT_NE(body_as<Welcome>(hello_as(server, flooder, fmt::format("Name{}", n), now)), nullptr);
    // The keeper takes in the news of every rejoin, as a playing client does.
    keeper.take(over_the_wire(server.players.at(keeper_id).connection.build_packet(Empty{})));
    deliver(server, keeper.addr, keeper.ack_packet(), now);
  }
  ASSERT_NE(body_as<Welcome>(hello_as(server, flooder, "ModRik", 3000 * SECOND)), nullptr);
  deliver(server, flooder, hello_packet("Last"), 3001 * SECOND);

  // The joined players and the role holder, whose name keeps its form after leaving.
  EXPECT_THAT(server.perms.display_names,
              ::testing::UnorderedElementsAre(::testing::Pair("keeper", "Keeper"), ::testing::Pair("last", "Last"),
                                              ::testing::Pair("modrik", "ModRik")));

  // A role taken away frees its name at the next tick; joined players keep theirs.
  server.perms.roles.erase("modrik");
  server.perms.roles["keeper"] = Role::Guest;
  server.perms.roles.erase("keeper");
  server.perms.generation++;
  deliver(server, keeper.addr, keeper.connection->build_packet(Empty{}), 3001 * SECOND);
  tick(server, 3002 * SECOND);
  EXPECT_THAT(server.perms.display_names,
              ::testing::UnorderedElementsAre(::testing::Pair("keeper", "Keeper"), ::testing::Pair("last", "Last")));
}

TEST(FeedTimes, EveryEntryCarriesTheTimeOfTheOperationThatPushedIt) {
  CoreFixture f;
  Server& server = f.core();
  GameClient ann(addr_v4(1, 1), "Ann");
  const std::uint8_t id = join(server, ann, 1 * SECOND);
  auto send = [&](ReliableEvent event, std::uint64_t now_us) {
    ann.connection->queue_event(std::move(event));
    deliver(server, ann.addr, ann.connection->build_packet(Empty{}), now_us);
  };
  send(ChatLine{id, "hello"}, 9 * SECOND);
  send(Death{0}, 12 * SECOND);
  send(ChatLine{id, "/name Jack"}, 15 * SECOND);

  std::vector<std::pair<std::string, std::uint64_t>> stamps;
  for (const FeedEntry& entry : server.feed) stamps.emplace_back(entry.text, entry.time_us);
  EXPECT_THAT(stamps, ::testing::ElementsAre(::testing::Pair("Ann joined", 1 * SECOND),
                                             ::testing::Pair("Ann: hello", 9 * SECOND),
                                             ::testing::Pair("Ann died", 12 * SECOND),
                                             ::testing::Pair("Ann is now known as Jack.", 15 * SECOND)));
  EXPECT_EQ(feed_since(server, 1, 20 * SECOND).front().age_s, 11u);
}

// One client floods every kind that is copied to the others, and Hellos under new names from
// a second port, at full rate for several seconds of server time, while two others play.
TEST(FloodWhilePlaying, TheOthersKeepTheirSnapshotsHearOfALeaverAndNothingGrows) {
  CoreFixture f;
  Server& server = f.core();
  GameClient ann(addr_v4(1, 1), "Ann"), bob(addr_v4(2, 1), "Bob"), dave(addr_v4(3, 1), "Dave");
  GameClient mal(addr_v4(9, 1), "Mal");
  join(server, ann, 0);
  join(server, bob, 0);
  const std::uint8_t dave_id = join(server, dave, 0);
  const std::uint8_t mal_id = join(server, mal, 0);
  Flood flood(mal_id, mal.connection->token());
  const SocketAddr hellos = addr_v4(9, 2);

  std::map<std::string, std::uint64_t> snapshot_ticks;
  std::map<std::string, std::uint64_t> heard_dave_leave;
  std::size_t most_held = 0;
  std::uint64_t next_tick = 0;
  const std::uint64_t dave_leaves = 2 * SECOND;
  for (std::uint64_t now = 0; now < 5 * SECOND; now += 1000) {
    // A thousand packets a second of eight events each, one of every copied kind in turn.
    deliver(server, mal.addr, *decode_packet(flood.next_events()), now);
    deliver(server, hellos, *decode_packet(flood.next_hello()), now);
    if (now == dave_leaves) deliver(server, dave.addr, dave.connection->build_packet(Bye{0}), now);

    if (now < next_tick) continue;
    next_tick += TICK;
    const std::vector<Outgoing> out = tick(server, now);
    for (GameClient* honest : {&ann, &bob}) {
      for (const Outgoing& packet : out) {
        if (packet.to != honest->addr) continue;
        if (std::holds_alternative<Snapshot>(packet.packet.body)) ++snapshot_ticks[honest->name];
        for (const ReliableEvent& event : honest->take(packet.packet)) {
          const auto* removed = std::get_if<RosterRemove>(&event);
          if (removed != nullptr && removed->id == dave_id && !heard_dave_leave.contains(honest->name)) {
            heard_dave_leave[honest->name] = now;
          }
        }
      }
      deliver(server, honest->addr, honest->connection->build_packet(State{now, {}}), now);
    }
    for (const auto& [id, player] : server.players) most_held = std::max(most_held, player.connection.held_events());
  }

  const std::uint64_t ticks = 5 * SECOND / TICK;
  for (const char* name : {"Ann", "Bob"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(find_player_by_name(server, name).has_value());
    EXPECT_GE(snapshot_ticks[name], ticks);
    ASSERT_TRUE(heard_dave_leave.contains(name));
    EXPECT_LE(heard_dave_leave[name] - dave_leaves, SECOND);
  }
  EXPECT_LE(most_held, Connection::MAX_HELD_EVENTS);
  EXPECT_GT(server.unrelayed_events, 0u);
  // Memory by construction: names, join rates and the feed hold what is needed and no more.
  EXPECT_LE(server.perms.display_names.size(), server.players.size());
  EXPECT_LE(server.join_rate.remembered(), 10u);
  EXPECT_LE(server.feed.size(), FEED_CAPACITY);
}

}  // namespace
}  // namespace orvane::test
