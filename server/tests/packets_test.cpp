/*
 * Feeds reliable events and whole packets into a server and checks what ends up in the players'
 * queues, the server's counters and its logs. A typical server test starts from four_players, may
 * place players on the map, sends as one of them at a given microsecond time, and then reads
 * queues with held, held_of or held_since. Time is an argument, so token refills and cooldowns are
 * worked out exactly with no waiting. Two kinds of refusal are kept apart: a quiet drop, and a
 * drop that also raises unrelayed_events. The object-map, ray and text rules are also tested by
 * calling their functions directly, with no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvane-base/text.h"
#include "server/packets.h"
#include "server/pvp.h"
#include "server/tests/core_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A server with players put straight into it (no catch-up events), whose clients send
// reliable events in packets and whose connections show what the server queued for them.
struct Game : CoreFixture {
  explicit Game(Config config = {}) : CoreFixture(std::move(config)) {}

  Server& server() { return core(); }

  // The default build is recent enough to get world events, death lines, character names and
  // trainer answers, so tests that need a gated client must pass an older one.
  void add(std::uint8_t id, std::string name, Version build = {0, 1, 97}) { put(id, std::move(name), build); }

  std::vector<Outgoing> send_one(std::uint8_t id, const ReliableEvent& event, std::uint64_t now_us) {
    return send(id, {event}, now_us);
  }

  // What the server queued for player `id` after the first `mark` events.
  std::vector<ReliableEvent> held_since(std::uint8_t id, std::size_t mark) {
    std::vector<ReliableEvent> events = held(id);
    // The mark is cut to the queue's length, so a mark past the end gives an empty result and not
    // an invalid iterator. With 11 events held and a mark of 10, only the last one is left.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(mark, events.size())));
    return events;
  }
};

// Four players: alice (1) sends; bob (2) is current; carl (3) runs 0.0.92 and dora (4) 0.0.93,
// either side of the world-event gate.
Game four_players(Config config = {}) {
  // Nobody is given a position here, and range checks let players without a state through. Tests
  // of distance rules must therefore call place first, while tests of other rules can ignore
  // distance.
  Game game(std::move(config));
  game.add(1, "alice");
  game.add(2, "bob");
  game.add(3, "carl", {0, 0, 92});
  game.add(4, "dora", {0, 0, 93});
  return game;
}

// The shooter id is 9, which no player in these games has, so an expected copy with the sender's
// id shows that the server writes that id itself. The default direction has length 1 and passes
// the ray check.
Shot shot_at(double x, double y, double z, float dx = 0, float dy = 0, float dz = 1) {
  return Shot{9, x, y, z, dx, dy, dz, 5};
}

TEST(EventRules, EveryKindIsForwardedDroppedOrCountedAsItsRuleSays) {
  struct Case {
    const char* what;
    ReliableEvent sent;
    // Must be set in a row where `to` is not empty, because the check below dereferences it for
    // those recipients.
    std::optional<ReliableEvent> copy;  // what each recipient gets
    std::set<std::uint8_t> to;
    // True when the event must raise unrelayed_events by one; false covers both forwarded events
    // and those dropped quietly.
    bool counted = false;
  };
  const std::array<std::uint8_t, 6> six{1, 2, 3, 4, 5, 6};
  // Many rows claim sender 9 and expect 1, the real sender. Several also send a value past its
  // limit to show the correction: damage 300 becomes 250, wanted level 9 becomes 6, blend 1.7
  // becomes 1.0 and flags 0xFF become 3. Where `to` leaves out carl or dora, the client's build is
  // what decides, as with the world event that skips carl on 0.0.92 but reaches dora on 0.0.93.
  const std::vector<Case> cases = {
      {"chat line", ChatLine{9, "hi"}, ChatLine{1, "hi"}, {2, 3, 4}},
      {"shot", shot_at(1, 2, 3), Shot{1, 1, 2, 3, 0, 0, 1, 5}, {2, 3, 4}},
      {"damage", Damage{9, 2, 300}, Damage{1, 2, 250}, {2}},
      {"player attributes", PlayerAttributes{9, {{1, 2}}}, PlayerAttributes{1, {{1, 2}}}, {2, 3, 4}},
      {"wanted level", WantedLevel{9, 9}, WantedLevel{1, 6}, {2, 3, 4}},
      {"own entity bytes", EntityBytes{9, 0, six}, EntityBytes{1, 0, six}, {2, 3, 4}},
      {"host entity bytes", EntityBytes{9, 5, six}, std::nullopt, {}},
      {"own entity data", EntityData{9, 0, {7}}, EntityData{1, 0, {7}}, {2, 3, 4}},
      {"host entity data", EntityData{9, 5, {7}}, std::nullopt, {}},
      {"weather sync", WeatherSync{3, 4, 1.7f}, WeatherSync{3, 4, 1.0f}, {2, 3, 4}},
      {"object state", ObjectState{9, 77, 1, 2, 3, 0xFF}, ObjectState{1, 77, 1, 2, 3, 3}, {2, 3, 4}},
      {"world event", WorldEvent{9, 2, 5, 1, 2, 3}, WorldEvent{1, 2, 5, 1, 2, 3}, {2, 4}},
      {"world event of kind 0", WorldEvent{9, 0, 5, 1, 2, 3}, std::nullopt, {}, true},
      {"player pairs", PlayerPairs{9, {{1, 1}}}, PlayerPairs{1, {{1, 1}}}, {2, 4}},
      {"trainer request", TrainerRequest{7, 0, {1, 2}}, TrainerGranted{7, 0}, {1}},
      {"death", Death{0}, ChatLine{0, "alice died"}, {1, 2}},
      {"character name", CharacterName{9, " Red "}, CharacterName{1, "Red"}, {2}},
      {"net event without plugins", NetEvent{"x", "y"}, std::nullopt, {}},
      {"relay eligible without ambient", RelayEligible{true}, std::nullopt, {}, true},
      {"entity attributes without ambient", EntityAttributes{5, {}}, std::nullopt, {}, true},
      {"entity action without ambient", EntityAction{5, 1, 2, 3, 4}, std::nullopt, {}, true},
      {"entity request without ambient", EntityRequest{5, 4}, std::nullopt, {}, true},
      {"roster add", RosterAdd{1, "x"}, std::nullopt, {}, true},
      {"roster remove", RosterRemove{2}, std::nullopt, {}, true},
      {"reserved 4", Reserved4{1}, std::nullopt, {}, true},
      {"reserved 5", Reserved5{}, std::nullopt, {}, true},
      {"server weather", ServerWeather{1, 1.0f}, std::nullopt, {}, true},
      {"clock sync", ClockSync{10}, std::nullopt, {}, true},
      {"relay host", RelayHost{1}, std::nullopt, {}, true},
      {"pvp status", PvpStatus{1, 1, 0}, std::nullopt, {}, true},
      {"trainer granted", TrainerGranted{1, 0}, std::nullopt, {}, true},
      {"trainer refused", TrainerRefused{1, 0, 1, 0}, std::nullopt, {}, true},
      {"role list", RoleList{{{1, 4}}}, std::nullopt, {}, true},
  };

  std::set<std::uint8_t> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kinds.insert(event_wire_id(c.sent));
    // A new game for each row keeps tokens, queued events and the counter of one row from
    // affecting the next.
    Game game = four_players();
    game.send_one(1, c.sent, 1'000'000);
    for (std::uint8_t id = 1; id <= 4; ++id) {
      SCOPED_TRACE(static_cast<int>(id));
      if (c.to.contains(id)) {
        // With one argument ElementsAre demands exactly one queued event, so an extra copy or a
        // side message fails as well as a wrong one.
        EXPECT_THAT(game.held(id), ElementsAre(*c.copy));
      } else {
        EXPECT_THAT(game.held(id), IsEmpty());
      }
    }
    EXPECT_EQ(game.server().unrelayed_events, c.counted ? 1u : 0u);
  }
  // There are 33 rows, but entity bytes, entity data and world events have two each, and the set
  // keeps one wire id per kind, giving 30. A new kind needs a row here and a higher number.
  EXPECT_EQ(kinds.size(), 30u) << "every event kind has a row";
}

// A shot may start at most 50 from the shooter, so (50, 0, 0) passes and (0, 50.01, 0) does not.
// The other three fail on a zero direction, a NaN position and a NaN direction.
TEST(EventRules, ShotsMustStartNearTheShooterAndReachOnlyThoseInHearingRange) {
  Game game = four_players();
  game.place(1, 0, 0, 0);
  game.place(2, -400, 0, 0);   // exactly at the edge of hearing range of a shot from alice
  game.place(3, 0, 400.5, 0);  // just beyond
  // dora has no state yet and hears everything.
  game.send(1,
            {shot_at(50, 0, 0), shot_at(0, 50.01, 0), shot_at(0, 0, 0, 0, 0, 0),
             Shot{9, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 1, 5}, shot_at(0, 0, 0, NOT_A_NUMBER, 0, 1)},
            1'000'000);
  EXPECT_THAT(game.held_of<Shot>(2), IsEmpty()) << "the one shot that passed started 450 from bob";
  EXPECT_THAT(game.held_of<Shot>(4), ElementsAre(Shot{1, 50, 0, 0, 0, 0, 1, 5}));

  // Hearing range is measured from where the shot starts and includes its edge: from the origin
  // bob is exactly 400 away and hears it, while carl at 400.5 does not.
  game.send_one(1, shot_at(0, 0, 0), 1'000'000);
  EXPECT_EQ(game.held_of<Shot>(2).size(), 1u);
  EXPECT_THAT(game.held_of<Shot>(3), IsEmpty());
  EXPECT_EQ(game.held_of<Shot>(4).size(), 2u);
  EXPECT_EQ(game.server().unrelayed_events, 0u) << "refused shots are not counted";
}

TEST(EventRules, RayNeedsFiniteNumbersAndALengthAboveOneMillionth) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(is_valid_ray({1, 2, 3}, {0, 0, 1}));
  EXPECT_TRUE(is_valid_ray({0, 0, 0}, {0.0011f, 0, 0}));
  EXPECT_FALSE(is_valid_ray({0, 0, 0}, {0.0009f, 0, 0}));
  EXPECT_FALSE(is_valid_ray({0, 0, 0}, {0, 0, 0}));
  EXPECT_FALSE(is_valid_ray({inf, 0, 0}, {0, 0, 1}));
  EXPECT_FALSE(is_valid_ray({0, 0, 0}, {0, INF, 1}));
  EXPECT_FALSE(is_valid_ray({0, 0, 0}, {0, 0, NOT_A_NUMBER}));
}

// Each comparison with NaN is false, so a check that rejects when the distance exceeds the limit
// would let NaN through. Range checks have to accept only when the distance is within the limit,
// and this test holds them to that for both the sender and the receiver.
TEST(EventRules, APositionThatIsNotANumberIsInNobodysRange) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Game game = four_players();
  // A client that reports a NaN position must not shoot from anywhere or hit anybody.
  game.place(1, nan, 0, 0);
  game.place(2, 0, 0, 0);
  game.send(1, {shot_at(0, 0, 0), Damage{1, 2, 10}}, 1'000'000);
  EXPECT_THAT(game.held_of<Shot>(4), IsEmpty()) << "dora hears every shot that is let through";
  EXPECT_THAT(game.held_of<Damage>(2), IsEmpty());

  // Nor be hit from afar, nor hear shots from everywhere.
  game.place(1, 0, 0, 0);
  game.place(2, nan, 0, 0);
  game.send(1, {shot_at(0, 0, 0), Damage{1, 2, 10}}, 1'000'000);
  EXPECT_THAT(game.held_of<Shot>(2), IsEmpty());
  // The count is 1 and not 2 because the shot from the NaN position was refused earlier; this one
  // starts at a valid shooter, so only bob misses it.
  EXPECT_EQ(game.held_of<Shot>(4).size(), 1u);
  EXPECT_THAT(game.held_of<Damage>(2), IsEmpty());
}

TEST(EventRules, DamageNeedsAnotherJoinedVictimInRangeAndIsCappedAt250) {
  Game game = four_players();
  game.place(1, 0, 0, 0);
  game.place(2, 1000, 0, 0);
  game.place(3, 0, 0, 1000.5);
  // In order: alice hitting herself, carl just past the range of 1000, an id that has not joined,
  // and two hits on bob, who stands exactly on the edge and so counts as in range. Only the last
  // two arrive, the first of them cut from 300 to 250.
  game.send(1, {Damage{1, 1, 10}, Damage{1, 3, 10}, Damage{1, 9, 10}, Damage{1, 2, 300}, Damage{1, 2, 40}}, 1'000'000);
  EXPECT_THAT(game.held_of<Damage>(2), ElementsAre(Damage{1, 2, 250}, Damage{1, 2, 40}));
  EXPECT_THAT(game.held_of<Damage>(3), IsEmpty());
  EXPECT_THAT(game.held(1), IsEmpty());
  // The hurt lock falls on the attacker, is stored under the player's name, and runs from the time
  // of the hit.
  EXPECT_EQ(pvp_record(game.server().pvp, "alice", 1'000'000).hurt_lock_until, 1'000'000 + HURT_LOCK_US);
}

TEST(EventRules, TheWeatherAuthorityAloneSetsTheWeatherWithTheBlendClamped) {
  Game game = four_players();
  game.send(2, {WeatherSync{1, 1, 0.5f}}, 1'000'000);
  EXPECT_EQ(game.server().weather_sync, std::nullopt) << "bob is not the lowest id";

  // A blend below zero is raised to 0, the lower end of the range whose upper end is 1.
  game.send(1, {WeatherSync{2, 3, -0.2f}}, 1'000'000);
  EXPECT_EQ(game.server().weather_sync, (WeatherSync{2, 3, 0.0f}));
  // A NaN has no nearest bound to be clamped to, so the whole report is refused and the previous
  // weather stays.
  game.send(1, {WeatherSync{5, 5, NOT_A_NUMBER}}, 1'000'000);
  EXPECT_EQ(game.server().weather_sync, (WeatherSync{2, 3, 0.0f})) << "a NaN blend is dropped";

  // A chosen authority wins while it is joined; after it leaves the lowest id counts again.
  game.server().weather_authority = 3;
  EXPECT_EQ(weather_authority_now(game.server()), 3);
  // Alice has the lowest id but is ignored while the chosen authority, carl, is joined.
  game.send(1, {WeatherSync{6, 6, 1.0f}}, 1'000'000);
  EXPECT_EQ(game.server().weather_sync, (WeatherSync{2, 3, 0.0f}));
  game.send(3, {WeatherSync{7, 7, 1.0f}}, 1'000'000);
  EXPECT_EQ(game.server().weather_sync, (WeatherSync{7, 7, 1.0f}));

  // The Bye removes carl while weather_authority still holds 3, so the lookup has to check that
  // the chosen player is joined before using the id.
  game.send(3, {}, 1'000'000, Bye{});
  EXPECT_EQ(weather_authority_now(game.server()), 1);
  game.send(1, {WeatherSync{8, 8, 1.0f}}, 1'000'000);
  EXPECT_EQ(game.server().weather_sync, (WeatherSync{8, 8, 1.0f}));
  EXPECT_EQ(game.server().unrelayed_events, 0u);

  // With nobody joined there is no lowest id, and the result is 0.
  Game nobody;
  EXPECT_EQ(weather_authority_now(nobody.server()), 0);
}

TEST(EventRules, WantedLevelsAreCappedAtSix) {
  Game game = four_players();
  game.send(1, {WantedLevel{1, 200}}, 1'000'000);
  EXPECT_THAT(game.held_of<WantedLevel>(2), ElementsAre(WantedLevel{1, 6}));
}

TEST(EventRules, ObjectStatesNeedFiniteCoordinatesOrAreCounted) {
  Game game = four_players();
  // Unlike a refused shot, a state with a bad coordinate raises the counter. It must also leave no
  // entry in the map.
  game.send(1, {ObjectState{1, 1, NOT_A_NUMBER, 0, 0, 1}, ObjectState{1, 1, 0, INF, 0, 1}}, 1'000'000);
  EXPECT_EQ(game.server().unrelayed_events, 2u);
  EXPECT_TRUE(game.server().object_states.entries.empty());
  // World events follow the same rule on their coordinates, which takes the counter from 2 to 3.
  game.send(1, {WorldEvent{1, 1, 1, 0, 0, NOT_A_NUMBER}}, 1'000'000);
  EXPECT_EQ(game.server().unrelayed_events, 3u);
}

// Both reports have the same value and coordinates and so share one entry, whose flags are joined
// as 1 | 2 = 3. The copies sent to bob keep 1 and 2, since each forward repeats one report and not
// the stored total.
TEST(ObjectStateMap, CombinesFlagsPerObjectWhileEachForwardCarriesItsOwn) {
  Game game = four_players();
  game.send(1, {ObjectState{1, 42, 1, 2, 3, 1}, ObjectState{1, 42, 1, 2, 3, 2}}, 1'000'000);
  const auto& entries = game.server().object_states.entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.flags, 3);
  EXPECT_EQ(entries.begin()->second.seq, 2u);
  EXPECT_THAT(game.held_of<ObjectState>(2),
              ElementsAre(ObjectState{1, 42, 1, 2, 3, 1}, ObjectState{1, 42, 1, 2, 3, 2}));
}

// 0.0f and -0.0f are equal as numbers but differ in the sign bit, so they make two entries, and
// the other value makes the third. Comparing bits also gives a key a consistent order or equality
// whatever floats it holds.
TEST(ObjectStateMap, KeysCompareCoordinatesByTheirBits) {
  ObjectStates states;
  record_object_state(states, ObjectState{0, 1, 0.0f, 0, 0, 1});
  record_object_state(states, ObjectState{0, 1, -0.0f, 0, 0, 2});
  record_object_state(states, ObjectState{0, 2, 0.0f, 0, 0, 1});
  EXPECT_EQ(states.entries.size(), 3u);
}

TEST(ObjectStateMap, The2001stObjectEvictsTheOneReportedLongestAgo) {
  ObjectStates states;
  // Fills the map to its limit of 2000, with object 1 holding the oldest report at this point.
  for (std::uint32_t value = 1; value <= 2000; ++value) {
    record_object_state(states, ObjectState{0, value, 0, 0, 0, 1});
  }
  // Object 1 is reported again, so object 2 is now the oldest report.
  record_object_state(states, ObjectState{0, 1, 0, 0, 0, 2});
  // A repeated report updates its entry in place, so a full map evicts nothing for it.
  EXPECT_EQ(states.entries.size(), 2000u);
  record_object_state(states, ObjectState{0, 2001, 0, 0, 0, 1});
  EXPECT_EQ(states.entries.size(), 2000u);
  EXPECT_TRUE(states.entries.contains({1, 0, 0, 0}));
  EXPECT_FALSE(states.entries.contains({2, 0, 0, 0}));
  EXPECT_TRUE(states.entries.contains({2001, 0, 0, 0}));
  EXPECT_EQ(states.entries.at({1, 0, 0, 0}).flags, 3);
  // The counter follows reports and not entries: 2000 to fill the map, one repeat and one new
  // object make 2002. Eviction does not lower it.
  EXPECT_EQ(states.counter, 2002u);
}

TEST(TokenBuckets, ThirtyShotsPassAtOnceThenOneEvery50Ms) {
  Game game = four_players();
  // The bucket holds 30 shots. All 31 carry the same time, so nothing refills between them and the
  // last one is dropped without being counted.
  game.send(1, std::vector<ReliableEvent>(31, shot_at(0, 0, 0)), 1'000'000);
  EXPECT_EQ(game.held_of<Shot>(2).size(), 30u);
  game.send(1, std::vector<ReliableEvent>(2, shot_at(0, 0, 0)), 1'050'000);
  EXPECT_EQ(game.held_of<Shot>(2).size(), 31u) << "20 a second: one token back after 50 ms";
  EXPECT_EQ(game.server().unrelayed_events, 0u);
}

TEST(TokenBuckets, ShotsThatFailTheirChecksSpendNoToken) {
  Game game = four_players();
  game.place(1, 0, 0, 0);
  // These start 100 from alice, past the limit of 50. If they took tokens, the 30 valid shots sent
  // at the same instant would find the bucket empty.
  game.send(1, std::vector<ReliableEvent>(40, shot_at(100, 0, 0)), 1'000'000);
  game.send(1, std::vector<ReliableEvent>(30, shot_at(0, 0, 0)), 1'000'000);
  EXPECT_EQ(game.held_of<Shot>(4).size(), 30u);
}

// The token is taken before the PvP rules decide, the opposite of the order for shots that fail
// their checks. The hurt lock comes after that decision, so a forbidden hit does not lock the
// attacker.
TEST(TokenBuckets, DamageThatPvpForbidsStillSpendsItsTokenAndSetsNoHurtLock) {
  Game game = four_players();
  pvp_record(game.server().pvp, "bob", 0).passive = true;
  game.send(1, std::vector<ReliableEvent>(30, Damage{1, 2, 5}), 1'000'000);
  EXPECT_THAT(game.held_of<Damage>(2), IsEmpty());
  EXPECT_EQ(pvp_record(game.server().pvp, "alice", 1'000'000).hurt_lock_until, 0u);

  // PvP now allows the hit and the clock has not moved, so the empty bucket is the only thing left
  // to stop the next one.
  pvp_record(game.server().pvp, "bob", 1'000'000).passive = false;
  game.send(1, {Damage{1, 2, 5}}, 1'000'000);
  EXPECT_THAT(game.held_of<Damage>(2), IsEmpty()) << "the thirty refused hits used every token";
  game.send(1, {Damage{1, 2, 5}}, 1'050'000);
  EXPECT_THAT(game.held_of<Damage>(2), ElementsAre(Damage{1, 2, 5}));
  EXPECT_EQ(game.server().unrelayed_events, 0u);
}

TEST(TokenBuckets, SixWantedLevelsPassAtOnce) {
  Game game = four_players();
  game.send(1, std::vector<ReliableEvent>(7, WantedLevel{1, 2}), 1'000'000);
  EXPECT_EQ(game.held_of<WantedLevel>(2).size(), 6u);
  EXPECT_EQ(game.server().unrelayed_events, 0u);
  // Half a second at 2 tokens a second gives back one token, so one more level passes.
  game.send(1, {WantedLevel{1, 2}}, 1'500'000);
  EXPECT_EQ(game.held_of<WantedLevel>(2).size(), 7u) << "2 a second: one back after 500 ms";
}

// One bucket serves all three kinds, so 27 rounds of three events make 81 against 80 tokens. Being
// over this limit raises unrelayed_events, whereas extra shots or wanted levels are dropped
// quietly.
TEST(TokenBuckets, ObjectStatesWorldEventsAndPairsShareEightyTokensAndTheRestIsCounted) {
  Game game = four_players();
  std::vector<ReliableEvent> burst;
  for (int i = 0; i < 27; ++i) {
    burst.push_back(ObjectState{1, static_cast<std::uint32_t>(i), 0, 0, 0, 1});
    burst.push_back(WorldEvent{1, 1, 0, 0, 0, 0});
    // The pair list is pushed last in each round, which makes it the 81st event. Bob must be the
    // recipient that is counted, because carl's build gets no world events or pairs.
    burst.push_back(PlayerPairs{1, {}});
  }
  ASSERT_EQ(burst.size(), 81u);
  game.send(1, burst, 1'000'000);
  const std::size_t forwarded =
      game.held_of<ObjectState>(2).size() + game.held_of<WorldEvent>(2).size() + game.held_of<PlayerPairs>(2).size();
  EXPECT_EQ(forwarded, 80u);
  EXPECT_EQ(game.held_of<PlayerPairs>(2).size(), 26u) << "the 81st, a pair list, is the one dropped";
  EXPECT_EQ(game.server().unrelayed_events, 1u);
  // All 27 object states came before the bucket ran dry, so each was recorded under its own value.
  EXPECT_EQ(game.server().object_states.entries.size(), 27u);
}

TEST(TrainerRequests, AreAnsweredThroughThePermissionGate) {
  Config config;
  config.perms.roles["alice"] = Role::Admin;
  Game game = four_players(config);
  // These cover an unknown node, a node the server does not carry out, a grant, and the same node
  // again at once. The last is refused with the whole 2000 ms cooldown still to wait, and the
  // other refusals carry a wait of 0.
  game.send(1,
            {TrainerRequest{1, 30, {}}, TrainerRequest{2, 19, {}}, TrainerRequest{3, 7, {}}, TrainerRequest{4, 7, {}}},
            1'000'000);
  // Bob has no role in the config, so node 2 is refused to him while node 0 is open to him.
  game.send(2, {TrainerRequest{5, 2, {}}, TrainerRequest{6, 0, {}}}, 1'000'000);

  EXPECT_THAT(game.held(1), ElementsAre(TrainerRefused{1, 30, 2, 0}, TrainerRefused{2, 19, 5, 0}, TrainerGranted{3, 7},
                                        TrainerRefused{4, 7, 4, 2000}));
  EXPECT_THAT(game.held(2), ElementsAre(TrainerRefused{5, 2, 1, 0}, TrainerGranted{6, 0}));
  EXPECT_THAT(
      log_of(game.server()),
      ElementsAre(ServerEvent{server_event::Perm{1, "?30", "refused: unknown node"}},
                  ServerEvent{server_event::Perm{1, "world.time", "refused: not carried out by the server yet"}},
                  ServerEvent{server_event::Perm{1, "trainer.vehicle.spawn", "granted"}},
                  ServerEvent{server_event::Perm{1, "trainer.vehicle.spawn", "refused: cooldown"}},
                  ServerEvent{server_event::Perm{2, "trainer.self.god", "refused: no node"}},
                  ServerEvent{server_event::Perm{2, "trainer.self.heal", "granted"}}));
  // The world.time request never reached the gate: only the unknown node, the two vehicle
  // requests and bob's two requests were audited.
  EXPECT_EQ(game.server().perms.audit.size(), 5u);
}

TEST(TrainerRequests, ARateLimitedAnswerCarriesTheWaitRoundedUpToMilliseconds) {
  Game game = four_players();
  game.send(2, std::vector<ReliableEvent>(10, TrainerRequest{1, 0, {}}), 1'000'000);
  EXPECT_EQ(game.held_of<TrainerGranted>(2).size(), 10u);
  // 498.5 ms later the bucket holds 0.997 tokens: a token is 1,500 us away.
  game.send(2, {TrainerRequest{2, 0, {}}}, 1'498'500);
  // The 0.003 of a token still missing takes 1,500 us at 2 tokens a second, and the answer says 2
  // ms. Rounding down to 1 ms would have the client try again before the token is there. The mark
  // of 10 skips the earlier grants.
  EXPECT_THAT(game.held_since(2, 10), ElementsAre(TrainerRefused{2, 0, 3, 2}));
}

TEST(TrainerRequests, OldClientsGetNoAnswerButTheRequestIsLogged) {
  Game game = four_players();
  // Build 0.0.94 is too old to be sent an answer. The gate still decides, so the log shows a grant
  // that the client is never told about.
  game.add(5, "emma", {0, 0, 94});
  game.send(5, {TrainerRequest{1, 0, {}}}, 1'000'000);
  EXPECT_THAT(game.held(5), IsEmpty());
  EXPECT_THAT(log_of(game.server()), ElementsAre(ServerEvent{server_event::Perm{5, "trainer.self.heal", "granted"}}));
}

TEST(Deaths, NameTheKillerOnlyWhenItIsAnotherJoinedPlayer) {
  Game game = four_players();
  // The killer ids are bob, alice herself, none, and an id that has not joined. Only the first
  // names a killer; the rest fall back to the plain line.
  game.send(1, {Death{2}, Death{1}, Death{0}, Death{77}}, 1'000'000);
  ASSERT_EQ(game.server().feed.size(), 4u);
  std::vector<std::string> texts;
  for (const FeedEntry& entry : game.server().feed) {
    EXPECT_EQ(entry.kind, static_cast<std::uint8_t>(FeedKind::Death));
    texts.push_back(entry.text);
  }
  EXPECT_THAT(texts, ElementsAre("bob killed alice", "alice died", "alice died", "alice died"));
  EXPECT_THAT(game.held_of<ChatLine>(1), ElementsAre(ChatLine{0, "bob killed alice"}, ChatLine{0, "alice died"},
                                                     ChatLine{0, "alice died"}, ChatLine{0, "alice died"}));
  EXPECT_THAT(game.held(4), IsEmpty()) << "0.0.93 is below the death-line build";
}

TEST(CharacterNames, AreCleanedForwardedOnceAndIgnoredAfterAChosenName) {
  Game game = four_players();
  // The first two names are the same once control characters and outer blanks are gone, so the
  // second changes nothing and is not sent on. The empty name is a real change: it is forwarded
  // and clears the stored one.
  game.send(1, {CharacterName{1, "  Red Fox\t "}, CharacterName{1, "Red Fox"}, CharacterName{1, ""}}, 1'000'000);
  EXPECT_THAT(game.held_of<CharacterName>(2), ElementsAre(CharacterName{1, "Red Fox"}, CharacterName{1, ""}));
  EXPECT_EQ(game.server().players.at(1).character, "");

  // has_character marks a name that was chosen, and while it is set the client's own reports
  // neither replace the name nor reach other players.
  game.server().players.at(2).has_character = true;
  game.server().players.at(2).character = "Chosen";
  game.send(2, {CharacterName{2, "Other"}}, 1'000'000);
  EXPECT_EQ(game.server().players.at(2).character, "Chosen");
  EXPECT_THAT(game.held_of<CharacterName>(1), IsEmpty());
}

TEST(NetEvents, BecomePluginEventsOnlyWithPluginsAndAName) {
  Game game = four_players();
  game.server().plugins_enabled = true;
  // The event with an empty name is dropped, and the named one is queued for plugins with the
  // sender's id, 2, added.
  game.send(2, {NetEvent{"", "x"}, NetEvent{"ping", "{}"}}, 1'000'000);
  EXPECT_THAT(game.server().plugin_events, ElementsAre(PluginEvent{plugin_event::Net{2, "ping", "{}"}}));
  for (std::uint8_t id = 1; id <= 4; ++id) EXPECT_THAT(game.held(id), IsEmpty());
}

TEST(PlayerPackets, AreIgnoredFromUnknownAddressesOrWithAnotherToken) {
  Game game = four_players();
  Packet packet = game.streams[1].packet({Death{0}}, PingRequest{5});
  // Port 4001 is not alice's, whose address is port 4000, so the right token does not help.
  // Flipping one bit of the token then makes the packet fail from the right address too.
  EXPECT_THAT(deliver(game.server(), addr_v4(1, 4001), packet, 2'000'000), IsEmpty());
  packet.token ^= 1;
  EXPECT_THAT(deliver(game.server(), addr_v4(1, 4000), packet, 2'000'000), IsEmpty());
  EXPECT_TRUE(game.server().feed.empty());
  // The time last heard stays at 0, so packets refused in this way do not make the player look
  // active.
  EXPECT_EQ(game.server().players.at(1).last_heard_us, 0u);
}

TEST(PlayerPackets, APingIsAnsweredThroughTheConnectionAndHearingFromThePlayerIsNoted) {
  Game game = four_players();
  // The reply returns the number from the request together with the server's time in microseconds,
  // and it carries the player's own token.
  const auto out = game.send(1, {}, 2'000'000, PingRequest{0xABCDEF});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, addr_v4(1, 4000));
  EXPECT_EQ(out[0].packet.token, game.server().players.at(1).connection.token());
  EXPECT_EQ(out[0].packet.ack, 0) << "it acknowledges the ping's packet";
  EXPECT_EQ(std::get<PingReply>(out[0].packet.body), (PingReply{0xABCDEF, 2'000'000}));
  EXPECT_EQ(game.server().players.at(1).last_heard_us, 2'000'000u);
}

TEST(PlayerPackets, ADuplicatePacketDeliversNothingAgain) {
  Game game = four_players();
  const Packet packet = game.streams[1].packet({Death{0}}, Empty{});
  deliver(game.server(), addr_v4(1, 4000), packet, 2'000'000);
  deliver(game.server(), addr_v4(1, 4000), packet, 3'000'000);
  EXPECT_EQ(game.server().feed.size(), 1u);
  // The time stays at that of the first delivery, so a repeated packet does not count as hearing
  // from the player again.
  EXPECT_EQ(game.server().players.at(1).last_heard_us, 2'000'000u);
}

TEST(PlayerPackets, AStaleStateIsDroppedButItsEventsAreHandled) {
  Game game = four_players();
  PlayerState newer;
  newer.x = 10;
  PlayerState older;
  older.x = 5;
  Packet first = game.streams[1].packet({}, State{1, older});
  Packet second = game.streams[1].packet({}, State{2, newer});
  // The death is added after both packets are built, and takes its number from the stream's
  // counter so that the server can accept it as a new event. Delivering the packets in reverse
  // order then makes state 1 arrive after state 2.
  first.events.emplace_back(game.streams[1].next_event++, Death{0});
  deliver(game.server(), addr_v4(1, 4000), second, 2'000'000);
  deliver(game.server(), addr_v4(1, 4000), first, 2'100'000);
  ASSERT_TRUE(game.server().players.at(1).state.has_value());
  EXPECT_EQ(game.server().players.at(1).state->x, 10);
  EXPECT_EQ(game.server().players.at(1).state_time_us, 2'000'000u);
  // The packet itself is new even though its state is old, so the time last heard moves on while
  // state_time_us keeps the time of the newer state.
  EXPECT_EQ(game.server().players.at(1).last_heard_us, 2'100'000u);
  EXPECT_EQ(game.server().feed.size(), 1u) << "the stale packet's death still counts";
}

TEST(PlayerPackets, AByeRemovesThePlayerAndDropsTheRestOfThePacket) {
  Game game = four_players();
  // The Bye in the body is acted on before the events in the same packet. If the events came
  // first, the feed would also hold a death line and bob would get the attributes.
  const auto out = game.send(1, {Death{0}, PlayerAttributes{1, {}}}, 2'000'000, Bye{0});
  EXPECT_THAT(out, IsEmpty());
  EXPECT_FALSE(game.server().players.contains(1));
  EXPECT_FALSE(game.server().addr_index.contains(addr_v4(1, 4000)));
  EXPECT_THAT(log_of(game.server()), ElementsAre(ServerEvent{server_event::Left{1, "bye", "alice"}}));
  ASSERT_EQ(game.server().feed.size(), 1u);
  EXPECT_EQ(game.server().feed.front().text, "alice left");
  EXPECT_THAT(game.held(2), ElementsAre(RosterRemove{1}));
}

TEST(PlayerPackets, EventsAfterACommandThatRemovedTheSenderFindNobody) {
  Config config;
  config.perms.roles["alice"] = Role::Admin;
  Game game = four_players(config);
  // The name was banned (say by the roles file) and the sweep has not run yet; alice's own
  // /ban then sweeps her out in the middle of her packet.
  game.server().perms.banned.insert("alice");
  // The ban on carl triggers a sweep of banned names that also takes alice, while two of the
  // packet's events are still waiting. The sender must be looked up again for each event, because
  // a reference kept from the first would point to a removed player.
  const auto out = game.send(1, {ChatLine{1, "/ban carl"}, Death{0}, PlayerAttributes{1, {}}}, 2'000'000);
  EXPECT_FALSE(game.server().players.contains(1));
  EXPECT_EQ(out.size(), 4u) << "two Bye packets each for alice and carl";
  for (const FeedEntry& entry : game.server().feed) EXPECT_NE(entry.text, "alice died");
  EXPECT_THAT(game.held_of<PlayerAttributes>(2), IsEmpty());
}

TEST(TextRules, StripControlDropsC0DelAndC1Only) {
  // The literals are split because a hex escape takes in as many hex digits as follow, so \x7F and
  // a "c" in one literal would be read as one number. C2 85 and C2 9F are C1 controls in UTF-8 and
  // go, while C2 A0, the no-break space just above that range, stays.
  EXPECT_EQ(strip_control("a\tb\x7F"
                          "c\xC2\x85"
                          "d\xC2\xA0"
                          "e\xC2\x9F"
                          "f"),
            "abcd\xC2\xA0"
            "ef");
  EXPECT_EQ(strip_control(""), "");
}

TEST(TextRules, SlugKeepsLettersDigitsAndDashesAndCountsCharacters) {
  EXPECT_EQ(slug_text("Ann-Marie 2!", 24), "Ann-Marie_2_");
  EXPECT_EQ(slug_text("\xC3\xA9t\xC3\xA9", 24), "_t_") << "a two-byte letter is one '_'";
  EXPECT_EQ(slug_text("../etc", 24), "___etc");
  EXPECT_EQ(slug_text("abcdef", 3), "abc");
  // A byte that is not valid UTF-8 counts as one character and becomes one '_', so the letters
  // around it are kept.
  EXPECT_EQ(slug_text("a\xFF"
                      "b",
                      24),
            "a_b");
}

TEST(TextRules, PrintableAsciiDropsBlanksQuotesBackslashesAndOtherCharacters) {
  // Characters that are not allowed are removed with nothing in their place, unlike in slug_text,
  // so the words close up and the two-byte letter leaves no trace.
  EXPECT_EQ(printable_ascii("0.1.97 (build \"x\\y\") \xC3\xA9", 24), "0.1.97(buildxy)");
  EXPECT_EQ(printable_ascii("abcdef", 4), "abcd");
  EXPECT_EQ(printable_ascii(" \t\r\n", 24), "");
}

}  // namespace
}  // namespace orvane::test
