// The world relay's own rules, without a server around it: who hosts which cluster, and
// what a host's cache keeps, streams, replays and lets through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "server/relay.h"
#include "server/tests/relay_fixture.h"

namespace orvane {
namespace {

using test::entity;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compares false with every number, itself included, so a distance computed from it passes no
// "less than" test. The cases put it into positions and entity coordinates to show that such a
// value is skipped and does not disturb its neighbours.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// In the relay's unit, microseconds. Every time passed to the relay here is a multiple of this or
// a literal in the same unit.
constexpr std::uint64_t SECOND = 1'000'000;
// The relay's clock in the cluster cases: long after everyone's last change.
constexpr std::uint64_t NOW = 600 * SECOND;

// One player as a cluster case sets it up.
struct Someone {
  // 0 stands for "no player" throughout the relay, so a case must set this.
  std::uint8_t id = 0;
  // True by default, so the cases spell out the players that do not offer to host.
  bool eligible = true;
  std::optional<Point3> at{};                // none: no position yet
  std::optional<Point3> sampled{};           // the previous sample; `at` when none
  std::uint8_t host = 0;                     // its host before the recalculation; 0 none
  // The default of 60 s is past the 10 s during which a new host is not merged away, and past the
  // time in which a fresh member may stray up to 320. A case about either has to set a shorter
  // age.
  std::uint64_t assigned_ago = 60 * SECOND;  // when it got that host
  // Its wanted level. 0 leaves no entry in the relay's map, which is the same as never having had
  // a level.
  std::uint8_t wanted = 0;
  // Age of its last request to host. The cases treat 180 s as already expired, and when levels are
  // equal the smaller age wins.
  std::optional<std::uint64_t> requested_ago{};
  std::optional<std::uint64_t> wanted_ended_ago{};
  // How long ago it got its cluster by handover. A member cannot take the cluster from it at 19 s,
  // but can from 20 s on.
  std::optional<std::uint64_t> handed_over_ago{};
};

// Builds the state by writing the relay's maps directly. Going through its operations would
// recalculate the hosts after each step, and a case could not start from an arrangement the rules
// are about to change. The ages become absolute times by subtraction from NOW, which at 600 s is
// larger than the ages used, so the unsigned result does not wrap.
WorldRelay relay_with(const std::vector<Someone>& people, std::uint8_t primary = 0) {
  WorldRelay relay;
  relay.now_us = NOW;
  for (const Someone& p : people) {
    // The index creates the record even for a player without a position; `known` then stays unset.
    // Every player in play needs such an entry, as expect_invariants checks for those that have a
    // host.
    PositionRecord& record = relay.positions[p.id];
    if (p.at) {
      record.known = true;
      record.current = record.last_sample = *p.at;
      // The gap between the two samples is what counts as movement. With `at` 0 and `sampled` -20
      // the player moved 20; without `sampled` both are equal and it stands still.
      record.previous_sample = p.sampled.value_or(*p.at);
      record.sample_time_us = NOW - SECOND;
    }
    if (p.eligible) relay.eligible.insert(p.id);
    // A player without a host gets neither a host entry nor an assignment, so absence means "none"
    // and a 0 is not stored as a host.
    if (p.host != 0) {
      relay.host_of[p.id] = p.host;
      relay.assignments[p.id] = Assignment{NOW - p.assigned_ago, p.host};
    }
    if (p.wanted != 0) relay.wanted[p.id] = p.wanted;
    if (p.requested_ago) relay.host_requests[p.id] = NOW - *p.requested_ago;
    if (p.wanted_ended_ago) relay.wanted_ended[p.id] = NOW - *p.wanted_ended_ago;
    if (p.handed_over_ago) relay.handed_over[p.id] = NOW - *p.handed_over_ago;
  }
  // Runs after all players are in, because a host is recognised by being its own host. Each one
  // gets an empty cache, as the relay keeps exactly one per host.
  for (const auto& [player, host] : relay.host_of) {
    if (player == host) relay.caches.try_emplace(host);
  }
  relay.primary_host = primary;
  return relay;
}

// A recalculation may move a player through several hosts, for example when its host merges and it
// then finds another, but it must report the end result once. The id is widened to int so that a
// failure prints a number and not a character.
void expect_no_player_twice(const std::vector<HostChange>& changes) {
  std::set<std::uint8_t> seen;
  for (const HostChange& change : changes) EXPECT_TRUE(seen.insert(change.player).second) << int{change.player};
}

// Holds after every recalculation: each player with a host has a position entry, each host hosts
// itself so there are no chains of hosts, caches exist for exactly the hosts, and a primary host
// is set exactly when there is at least one host.
void expect_invariants(const WorldRelay& relay) {
  std::set<std::uint8_t> hosts;
  for (const auto& [player, host] : relay.host_of) {
    EXPECT_TRUE(relay.positions.contains(player)) << int{player};
    // An ASSERT because the next line's at() would throw on a missing host. It leaves this
    // function only; the calling test goes on.
    ASSERT_TRUE(relay.host_of.contains(host)) << int{host};
    EXPECT_EQ(relay.host_of.at(host), host) << "the host of " << int{player} << " does not host";
    hosts.insert(host);
  }
  // Comparing the two sets catches both directions: a host without a cache and a cache left behind
  // by a player that stopped hosting.
  std::set<std::uint8_t> cached;
  for (const auto& [host, cache] : relay.caches) cached.insert(host);
  EXPECT_EQ(cached, hosts);
  EXPECT_EQ(relay.primary_host == 0, hosts.empty());
}

TEST(RelayClusters, AssignHostsAsTheRulesSay) {
  using Map = std::map<std::uint8_t, std::uint8_t>;
  // `expected` is the complete player-to-host map afterwards, while `changes` lists just the
  // players whose host differs from before, in id order, with host 0 for one that lost its host. A
  // player that had none and still has none is not listed. `primary` comes last so that most cases
  // can leave it out.
  struct Case {
    const char* what;
    std::vector<Someone> people;
    Map expected;
    std::vector<HostChange> changes;
    std::uint8_t primary = 0;
  };
  const Point3 origin{0, 0, 0};
  // Places players on one axis, so the difference of two arguments is their distance.
  const auto x = [](double v) { return Point3{v, 0, 0}; };
  // Many cases sit right on a limit, to fix whether it is inclusive: hosts 99 apart merge and
  // hosts 100 apart do not; a member attached 5 s ago stays at 320 and leaves at 321. In the chain
  // at 0, 60 and 120, the first two are 60 apart, so 2 gives up to 1. Host 3 was near 2 but is 120
  // from 1, so it stays; merging all close pairs at once would have swallowed it.
  const std::vector<Case> cases = {
      {"a lone eligible player hosts its own area", {{.id = 1, .at = origin}}, {{1, 1}}, {{1, 1}}},
      {"nobody eligible: nobody hosts, the old cluster has no host",
       {{.id = 1, .eligible = false, .at = origin, .host = 1}, {.id = 2, .eligible = false, .at = x(5), .host = 1}},
       {},
       {{1, 0}, {2, 0}}},
      {"a player that is not eligible follows the only host 500 away",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .eligible = false, .at = x(500)}},
       {{1, 1}, {2, 1}},
       {{2, 1}}},
      {"the first eligible player without a position hosts; the others join it at distance 0",
       {{.id = 1}, {.id = 2, .at = x(1000)}, {.id = 3, .eligible = false}},
       {{1, 1}, {2, 1}, {3, 1}},
       {{1, 1}, {2, 1}, {3, 1}}},
      {"a player without a position follows the primary host, not the lowest",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(1000), .host = 2}, {.id = 3, .eligible = false}},
       {{1, 1}, {2, 2}, {3, 2}},
       {{3, 2}},
       2},
      {"two idle hosts 99 apart standing still: the higher id gives up",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(99), .host = 2}},
       {{1, 1}, {2, 1}},
       {{2, 1}}},
      {"two idle hosts 100 apart stay apart",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(100), .host = 2}},
       {{1, 1}, {2, 2}},
       {}},
      {"equally near two hosts: the lower id",
       {{.id = 1, .at = origin, .host = 1},
        {.id = 2, .at = x(200), .host = 2},
        {.id = 3, .eligible = false, .at = x(100)}},
       {{1, 1}, {2, 2}, {3, 1}},
       {{3, 1}}},
      {"an eligible player exactly 100 from the only host hosts on its own",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(100)}},
       {{1, 1}, {2, 2}},
       {{2, 2}}},
      {"merges go one pair at a time: the far end of a chain of three stays apart",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(60), .host = 2}, {.id = 3, .at = x(120), .host = 3}},
       {{1, 1}, {2, 1}, {3, 3}},
       {{2, 1}}},
      {"the lower id moved 20 more than the other: it gives up",
       {{.id = 1, .at = origin, .sampled = x(-20), .host = 1}, {.id = 2, .at = x(99), .host = 2}},
       {{1, 2}, {2, 2}},
       {{1, 2}}},
      {"the lower id moved only 15 more: the higher id still gives up",
       {{.id = 1, .at = origin, .sampled = x(-15), .host = 1}, {.id = 2, .at = x(99), .host = 2}},
       {{1, 1}, {2, 1}},
       {{2, 1}}},
      {"a host of 5 s is not merged away",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(50), .host = 2, .assigned_ago = 5 * SECOND}},
       {{1, 1}, {2, 2}},
       {}},
      {"a host of exactly 10 s is",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(50), .host = 2, .assigned_ago = 10 * SECOND}},
       {{1, 1}, {2, 1}},
       {{2, 1}}},
      {"an idle host gives up to a requesting one, whatever the ids",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(50), .host = 2, .requested_ago = SECOND}},
       {{1, 2}, {2, 2}},
       {{1, 2}}},
      {"the members of a host that gave up find the host that took over",
       {{.id = 1, .at = origin, .host = 1},
        {.id = 2, .at = x(50), .host = 2},
        {.id = 3, .at = x(90), .host = 2},
        {.id = 4, .eligible = false, .at = x(130), .host = 2}},
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
       {{2, 1}, {3, 1}, {4, 1}}},
      {"an eligible member 200 away leaves and hosts its own area",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(200), .host = 1}},
       {{1, 1}, {2, 2}},
       {{2, 2}}},
      {"an eligible member 160 away stays",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(160), .host = 1}},
       {{1, 1}, {2, 1}},
       {}},
      {"a member attached 5 s ago stays up to 320 away",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(320), .host = 1, .assigned_ago = 5 * SECOND}},
       {{1, 1}, {2, 1}},
       {}},
      {"a member attached 5 s ago leaves beyond 320",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(321), .host = 1, .assigned_ago = 5 * SECOND}},
       {{1, 1}, {2, 2}},
       {{2, 2}}},
      {"a wanted member takes over an idle host's whole cluster",
       {{.id = 1, .at = origin, .host = 1},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2},
        {.id = 3, .at = x(20), .host = 1}},
       {{1, 2}, {2, 2}, {3, 2}},
       {{1, 2}, {2, 2}, {3, 2}}},
      {"not from a host that got its cluster by handover 19 s ago",
       {{.id = 1, .at = origin, .host = 1, .handed_over_ago = 19 * SECOND},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2}},
       {{1, 1}, {2, 1}},
       {}},
      {"nor from a host whose wanted level ended 3 s ago",
       {{.id = 1, .at = origin, .host = 1, .wanted_ended_ago = 3 * SECOND},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2}},
       {{1, 1}, {2, 1}},
       {}},
      {"but from one whose wanted level ended 4 s ago",
       {{.id = 1, .at = origin, .host = 1, .wanted_ended_ago = 4 * SECOND},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2}},
       {{1, 2}, {2, 2}},
       {{1, 2}, {2, 2}}},
      {"a requesting member takes over even a wanted host",
       {{.id = 1, .at = origin, .host = 1, .wanted = 5}, {.id = 2, .at = x(10), .host = 1, .requested_ago = SECOND}},
       {{1, 2}, {2, 2}},
       {{1, 2}, {2, 2}}},
      {"not a host that requests too",
       {{.id = 1, .at = origin, .host = 1, .requested_ago = 9 * SECOND},
        {.id = 2, .at = x(10), .host = 1, .requested_ago = SECOND}},
       {{1, 1}, {2, 1}},
       {}},
      {"a request of 180 s no longer counts",
       {{.id = 1, .at = origin, .host = 1}, {.id = 2, .at = x(10), .host = 1, .requested_ago = 180 * SECOND}},
       {{1, 1}, {2, 1}},
       {}},
      {"two wanted members: the higher level wins",
       {{.id = 1, .at = origin, .host = 1},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2},
        {.id = 3, .at = x(20), .host = 1, .wanted = 3}},
       {{1, 3}, {2, 3}, {3, 3}},
       {{1, 3}, {2, 3}, {3, 3}}},
      {"same level: the more recent request wins",
       {{.id = 1, .at = origin, .host = 1},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2, .requested_ago = SECOND},
        {.id = 3, .at = x(20), .host = 1, .wanted = 2, .requested_ago = 2 * SECOND}},
       {{1, 2}, {2, 2}, {3, 2}},
       {{1, 2}, {2, 2}, {3, 2}}},
      {"same level, no request: the lower id wins",
       {{.id = 1, .at = origin, .host = 1},
        {.id = 2, .at = x(10), .host = 1, .wanted = 2},
        {.id = 3, .at = x(20), .host = 1, .wanted = 2}},
       {{1, 2}, {2, 2}, {3, 2}},
       {{1, 2}, {2, 2}, {3, 2}}},
      {"a player at a position that is not a number is nobody's nearest host",
       {{.id = 1, .at = Point3{NOT_A_NUMBER, 0, 0}, .host = 1},
        {.id = 2, .at = x(900), .host = 2},
        {.id = 3, .eligible = false, .at = x(10)}},
       {{1, 1}, {2, 2}, {3, 2}},
       {{3, 2}}},
      {"with only such a host in play, a non-eligible player has no host in reach",
       {{.id = 1, .at = Point3{0, NOT_A_NUMBER, 0}, .host = 1}, {.id = 2, .eligible = false, .at = x(10)}},
       {{1, 1}},
       {}},
      {"an eligible player at an infinite position hosts alone; its members leave it",
       {{.id = 1, .at = Point3{std::numeric_limits<double>::infinity(), 0, 0}, .host = 1},
        {.id = 2, .at = x(10), .host = 1}},
       {{1, 1}, {2, 2}},
       {{2, 2}}},
      {"a player that turned eligibility off stops hosting and follows the nearest host",
       {{.id = 1, .eligible = false, .at = origin, .host = 1},
        {.id = 2, .at = x(300), .host = 2},
        {.id = 3, .at = x(10), .host = 1}},
       {{1, 3}, {2, 2}, {3, 3}},
       {{1, 3}, {3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorldRelay relay = relay_with(c.people, c.primary);
    // The only call under test. It returns the changes and also updates the relay, so both are
    // checked: a change missing from the list would leave a client unaware of its new host even
    // though the map is right.
    const std::vector<HostChange> changes = relay.assign_hosts();
    EXPECT_EQ(relay.host_of, c.expected);
    EXPECT_EQ(changes, c.changes);
    expect_no_player_twice(changes);
    expect_invariants(relay);
    // Each reported change must be stamped with the relay's clock, since the next recalculation
    // judges the age of a host or member by it. A player left without a host keeps an entry too,
    // with host 0: in the second case both players have one.
    for (const HostChange& change : changes) {
      EXPECT_EQ(relay.assignments.at(change.player).host, change.host);
      EXPECT_EQ(relay.assignments.at(change.player).time_us, NOW);
    }
  }
}

TEST(RelayClusters, AHandoverIsRecordedAndProtectsTheNewHost) {
  WorldRelay relay = relay_with(
      {{.id = 1, .at = Point3{0, 0, 0}, .host = 1}, {.id = 2, .at = Point3{10, 0, 0}, .host = 1, .wanted = 2}});
  // Player 2 has level 2 and the host none, so 2 takes the cluster here. The returned changes are
  // covered by the table above; this test is about the time recorded for the handover.
  relay.assign_hosts();
  EXPECT_EQ(relay.handed_over.at(2), NOW);
  // Player 1 now wants too, at a higher level; 2 keeps the cluster while its handover is fresh.
  relay.wanted[1] = 6;
  // Erased directly, without set_wanted_level, so no end of a wanted level is recorded for player
  // 2. The handover time is then what holds player 1 back at 19 s.
  relay.wanted.erase(2);
  relay.now_us = NOW + 19 * SECOND;
  EXPECT_THAT(relay.assign_hosts(), IsEmpty());
  // Exactly 20 s after the handover the protection is over, and player 1 with level 6 takes the
  // cluster from a host without a level.
  relay.now_us = NOW + 20 * SECOND;
  EXPECT_EQ(relay.assign_hosts(), (std::vector<HostChange>{{1, 1}, {2, 1}}));
}

TEST(RelayClusters, OperationsChangeTheirStateAndRecalculate) {
  WorldRelay relay;
  // Offering to host before any position: an entry without one, and a host at once.
  EXPECT_EQ(relay.set_relay_eligible(1, true), (std::vector<HostChange>{{1, 1}}));
  // The player is in play without a known position, which is enough to host. Others join it at
  // distance 0.
  EXPECT_FALSE(relay.positions.at(1).known);
  // Player 2 does not offer to host yet, so it follows 1. Offering afterwards changes nothing,
  // because an eligible member within reach stays where it is.
  EXPECT_EQ(relay.relay_player_joined(2), (std::vector<HostChange>{{2, 1}}));
  EXPECT_EQ(relay.set_relay_eligible(2, true), (std::vector<HostChange>{}));
  EXPECT_EQ(relay.primary_host, 1);
  EXPECT_TRUE(relay.is_host(1));
  EXPECT_FALSE(relay.is_host(0));
  // A host is not counted among its own members, although the host map holds it with itself as
  // host.
  EXPECT_THAT(relay.members_of(1), ElementsAre(2));

  // Level 0 without a level before records nothing; after one it records the end.
  relay.set_wanted_level(2, 0);
  // The end time keeps a host from losing its cluster for a few seconds after its level drops.
  // Recording one for a player that never had a level would give it that protection for nothing.
  EXPECT_FALSE(relay.wanted_ended.contains(2));
  // Moves the relay's clock to 7 s. set_wanted_level takes no time of its own, so the end recorded
  // below is stamped with this clock.
  relay.update_positions({{1, {0, 0, 0}}, {2, {5, 0, 0}}}, 7 * SECOND);
  relay.set_wanted_level(1, 3);
  EXPECT_EQ(relay.set_wanted_level(1, 0), (std::vector<HostChange>{}));
  EXPECT_EQ(relay.wanted_ended.at(1), 7 * SECOND);
  EXPECT_EQ(relay.now_us, 7 * SECOND) << "a wanted level does not move the clock";

  // Withdrawing hands the cluster on; the player follows as an ordinary one.
  EXPECT_EQ(relay.set_relay_eligible(1, false), (std::vector<HostChange>{{1, 2}, {2, 2}}));
  EXPECT_EQ(relay.primary_host, 2);
  EXPECT_EQ(relay.host_of_player(1), 2);
}

TEST(RelayClusters, HostingRequestsAreThrottledAndOnlyCountFromEligibleMembers) {
  WorldRelay relay;
  relay.set_relay_eligible(1, true);
  relay.set_relay_eligible(2, true);
  relay.relay_player_joined(3);  // not eligible
  // Puts the three within 6 of each other, so distance plays no part in who hosts, and sets the
  // clock to 50 s, before the first request.
  relay.update_positions({{1, {0, 0, 0}}, {2, {5, 0, 0}}, {3, {6, 0, 0}}}, 50 * SECOND);
  ASSERT_EQ(relay.host_of_player(2), 1);

  // Each refused request must leave host_requests empty, as checked below. If a refusal were
  // recorded, it would start the throttle, and could count as a pending request once the player
  // does become eligible or a member.
  EXPECT_THAT(relay.request_hosting(1, 51 * SECOND), IsEmpty()) << "a host asking to host";
  EXPECT_THAT(relay.request_hosting(3, 51 * SECOND), IsEmpty()) << "a player that does not offer";
  EXPECT_THAT(relay.request_hosting(9, 51 * SECOND), IsEmpty()) << "a player without a host";
  EXPECT_THAT(relay.request_hosting(0, 51 * SECOND), IsEmpty());
  EXPECT_TRUE(relay.host_requests.empty());

  // The handover happens inside the call, and player 3, who did not ask, moves along with the
  // cluster.
  EXPECT_EQ(relay.request_hosting(2, 52 * SECOND), (std::vector<HostChange>{{1, 2}, {2, 2}, {3, 2}}));
  EXPECT_EQ(relay.now_us, 52 * SECOND) << "an accepted request moves the clock forward";
  // Back to 1 by hand, to see the throttle: within 2 s nothing, at 2 s a new handover.
  relay.host_of = {{1, 1}, {2, 1}, {3, 1}};
  // Removes the record of the handover just made, so that the throttle is what refuses the request
  // at 53 s.
  relay.handed_over.clear();
  EXPECT_THAT(relay.request_hosting(2, 53 * SECOND), IsEmpty());
  // A throttled request does not renew the stored time. The 2 s therefore run from the last
  // accepted request at 52 s, and one at 54 s goes through; with renewal, a player asking every
  // second would never be heard.
  EXPECT_EQ(relay.host_requests.at(2), 52 * SECOND);
  EXPECT_FALSE(relay.request_hosting(2, 54 * SECOND).empty());
  EXPECT_EQ(relay.host_requests.at(2), 54 * SECOND);
}

TEST(RelayClusters, PositionsAreSampledEveryFiveSeconds) {
  WorldRelay relay;
  // The first known position is also the first sample, taken at 1 s. The next one is due at 6 s,
  // not at a multiple of five.
  relay.update_positions({{1, {0, 0, 0}}}, 1 * SECOND);
  relay.update_positions({{1, {10, 0, 0}}}, 5 * SECOND);
  // A copy, which later updates do not touch. It has to be read again after the next update.
  PositionRecord record = relay.positions.at(1);
  EXPECT_EQ(record.current, (Point3{10, 0, 0}));
  EXPECT_EQ(record.last_sample, (Point3{0, 0, 0})) << "4 s after the first sample";
  // Five seconds after the first sample, the old sample moves to `previous_sample` and the current
  // position becomes the new one. The position 10 reported in between was never sampled, so the
  // movement measured is 20.
  relay.update_positions({{1, {20, 0, 0}}}, 6 * SECOND);
  record = relay.positions.at(1);
  EXPECT_EQ(record.previous_sample, (Point3{0, 0, 0}));
  EXPECT_EQ(record.last_sample, (Point3{20, 0, 0}));
  EXPECT_EQ(record.sample_time_us, 6 * SECOND);
}

TEST(RelayClusters, AForgottenPlayerYieldsNoChangeAndItsMembersMoveOn) {
  WorldRelay relay;
  // Order matters: player 1 is the first to offer and becomes the host, and the later ones join
  // it. The positions below are all within 30 of it, so they stay.
  for (const std::uint8_t id : std::initializer_list<std::uint8_t>{1, 2, 3}) relay.set_relay_eligible(id, true);
  relay.relay_player_joined(4);
  relay.update_positions({{1, {0, 0, 0}}, {2, {10, 0, 0}}, {3, {20, 0, 0}}, {4, {30, 0, 0}}}, 50 * SECOND);
  // Written straight into the host's cache, with a default entity, just to have something that
  // must not survive. at() would throw if player 1 did not host.
  relay.caches.at(1).cached_entities.emplace(entity_key(1, 5), CachedEntity{});
  relay.wanted[1] = 2;
  relay.light_requests[1] = RequestWindow{1, 1};

  // No entry for player 1 itself, as nobody is left to tell. Its three members find a host again
  // in the same call, and 2, the lowest eligible id, takes over.
  const std::vector<HostChange> changes = relay.relay_forget_player(1);
  EXPECT_EQ(changes, (std::vector<HostChange>{{2, 2}, {3, 2}, {4, 2}}));
  EXPECT_FALSE(relay.caches.contains(1)) << "the cache goes with its host";
  // The new host starts with an empty cache. What the departed host simulated is not carried over.
  EXPECT_TRUE(relay.caches.at(2).cached_entities.empty());
  EXPECT_FALSE(relay.wanted.contains(1));
  EXPECT_FALSE(relay.light_requests.contains(1));
  EXPECT_FALSE(relay.assignments.contains(1));
  // The forgotten player was the primary host, so the role has to move as well; otherwise players
  // without a position would be sent to a host that is gone.
  EXPECT_EQ(relay.primary_host, 2);
  expect_invariants(relay);
}

// ---- Caches ----

// Player 1 hosts, 2 follows it, 3 has a host of its own far away.
WorldRelay hosting_relay() {
  WorldRelay relay;
  relay.set_relay_eligible(1, true);
  relay.relay_player_joined(2);
  relay.set_relay_eligible(3, true);
  // Until now player 3, without a position, was a member of 1. At 5000 away it leaves and hosts on
  // its own, which the caches for 1 and 3 depend on. Player 2 stays at distance 0.
  relay.update_positions({{1, {0, 0, 0}}, {2, {0, 0, 0}}, {3, {5000, 0, 0}}}, SECOND);
  return relay;
}

// Returns a reference into the relay, so the relay must outlive it. Throws when `host` does not
// host.
const std::unordered_map<std::uint32_t, CachedEntity>& cached(const WorldRelay& relay, std::uint8_t host = 1) {
  return relay.caches.at(host).cached_entities;
}

TEST(RelayCache, IngestTakesWhatTheRulesAllow) {
  WorldRelay relay = hosting_relay();
  const std::uint64_t t = 2 * SECOND;

  // Player 2 is a member and 0 is nobody; neither may fill a cache, not even that of the host it
  // follows.
  relay.ingest_host_entities(2, 10, {entity(1, 0)}, t);
  relay.ingest_host_entities(0, 10, {entity(1, 0)}, t);
  EXPECT_TRUE(cached(relay).empty()) << "from a player that does not host";

  AmbientEntity bad_float = entity(2, 0);
  bad_float.triple[1] = std::numeric_limits<float>::quiet_NaN();
  // Four entities, two with a value that is not a number. These are dropped one by one, and the
  // two with id 3 are stored side by side because kind is part of the key.
  relay.ingest_host_entities(1, 10, {entity(1, NOT_A_NUMBER), bad_float, entity(3, 4), entity(3, 5, 0)}, t);
  EXPECT_EQ(cached(relay).size(), 2u) << "the rest of the packet is still taken";
  EXPECT_TRUE(relay.caches.at(1).caches(1, 3));
  EXPECT_TRUE(relay.caches.at(1).caches(0, 3)) << "the kinds are separate id spaces";

  struct Update {
    const char* what;
    std::uint64_t stamp;
    std::uint64_t after_us;
    bool taken;
  };
  // An equal stamp is accepted, because one world may be sent in several packets with the same
  // stamp. An older one counts as late and is ignored, until the stored entity has gone more than
  // 250 ms without an update: 250'000 is still refused, 250'001 is taken.
  for (const Update& u : std::vector<Update>{{"same stamp", 10, 0, true},
                                             {"newer stamp", 11, 0, true},
                                             {"older stamp", 5, 0, false},
                                             {"older stamp, cached 250 ms ago", 5, 250'000, false},
                                             {"older stamp, cached more than 250 ms ago", 5, 250'001, true}}) {
    SCOPED_TRACE(u.what);
    WorldRelay r = hosting_relay();
    r.ingest_host_entities(1, 10, {entity(7, 1)}, t);
    r.ingest_host_entities(1, u.stamp, {entity(7, 2)}, t + u.after_us);
    const CachedEntity& kept = cached(r).at(entity_key(1, 7));
    EXPECT_EQ(kept.entity.x, u.taken ? 2.0 : 1.0);
    // An accepted older stamp replaces the newer one: in the last row 5 takes the place of 10.
    // Later packets from the restarted count are then no longer late.
    EXPECT_EQ(kept.stamp, u.taken ? u.stamp : 10u);
    EXPECT_EQ(kept.received_us, u.taken ? t + u.after_us : t);
  }
}

TEST(RelayCache, AFullCacheTakesUpdatesButNoNewEntity) {
  WorldRelay relay = hosting_relay();
  // One entity per call, with ids from 0 up, until the cache is exactly full.
  for (std::uint16_t id = 0; id < MAX_CACHED_ENTITIES; ++id) relay.ingest_host_entities(1, 1, {entity(id, 0)}, SECOND);
  ASSERT_EQ(cached(relay).size(), MAX_CACHED_ENTITIES);
  // Both kinds of entry in one packet: the unknown id 600 is refused and the known id 3 after it
  // is still updated. A full cache must not freeze the entities already in it.
  relay.ingest_host_entities(1, 2, {entity(600, 0), entity(3, 42)}, SECOND);
  EXPECT_EQ(cached(relay).size(), MAX_CACHED_ENTITIES);
  EXPECT_FALSE(relay.caches.at(1).caches(1, 600));
  EXPECT_EQ(cached(relay).at(entity_key(1, 3)).entity.x, 42.0);
}

TEST(RelayCache, PruneRunsEvery100MsAndDropsWhatStoppedUpdating) {
  WorldRelay empty;
  EXPECT_FALSE(empty.prune_entities(SECOND)) << "no host, no prune";

  WorldRelay relay = hosting_relay();
  relay.ingest_host_entities(1, 1, {entity(1, 0), entity(2, 0, 1, LONG_LIVED_FLAG)}, 0);
  // The result tells whether a prune ran, not whether it dropped something: this one returns true
  // and removes nothing. It also starts the 100 ms until the next, so the call at 1'099'999 comes
  // one microsecond too early.
  EXPECT_TRUE(relay.prune_entities(1'000'000));
  EXPECT_FALSE(relay.prune_entities(1'099'999));
  EXPECT_EQ(cached(relay).size(), 2u) << "exactly 1 s without an update is not yet too long";

  struct Step {
    std::uint64_t at;
    bool pruned;
    std::size_t left;
  };
  // Both entities were last updated at 0. The ordinary one goes at 1.1 s, being older than 1 s.
  // The long-lived one is kept at exactly 5 s; at 5.05 s no prune is due, as the last was 50 ms
  // before, and at 5'100'001 it is dropped.
  for (const Step& s : std::vector<Step>{{1'100'000, true, 1},
                                         {1'200'000, true, 1},
                                         {5'000'000, true, 1},
                                         {5'050'000, false, 1},
                                         {5'100'001, true, 0}}) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(relay.prune_entities(s.at), s.pruned);
    EXPECT_EQ(cached(relay).size(), s.left);
  }
}

TEST(RelayCache, StreamingPicksTheNearestWithinRangeAndQuota) {
  struct Case {
    const char* what;
    std::vector<AmbientEntity> entities;
    std::vector<std::uint16_t> expected;
  };
  // The viewer stands at 0, so an entity's distance is the absolute value of its x. The order of
  // the expected ids counts: far-visible entities first, then ordinary ones, then long-lived ones,
  // each group by distance.
  const std::vector<Case> cases = {
      {"200 away is out of reach", {entity(1, 200)}, {}},
      {"150 away is in reach", {entity(1, 150)}, {1}},
      {"far-visible 200 away comes, before an ordinary one 100 away",
       {entity(1, 100), entity(2, 200, 1, FAR_VISIBLE_FLAG)},
       {2, 1}},
      {"far-visible beyond 500 does not", {entity(1, 501, 1, FAR_VISIBLE_FLAG)}, {}},
      {"nearest first, equal distances by id", {entity(5, 30), entity(4, -30), entity(3, 10)}, {3, 4, 5}},
      {"long-lived ones after the ordinary ones", {entity(1, 50, 1, LONG_LIVED_FLAG), entity(2, 60)}, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorldRelay relay = hosting_relay();
    relay.ingest_host_entities(1, 1, c.entities, SECOND);
    std::vector<std::uint16_t> ids;
    for (const AmbientEntity& e : relay.stream_nearby_entities(2, {0, 0, 0})) ids.push_back(e.id);
    EXPECT_EQ(ids, c.expected);
  }

  // Equal distance and id: kind 0 before kind 1.
  WorldRelay relay = hosting_relay();
  // Sent with kind 1 first, so that the expected order cannot come from the order of arrival.
  relay.ingest_host_entities(1, 1, {entity(9, 5, 1), entity(9, 5, 0)}, SECOND);
  const auto both = relay.stream_nearby_entities(2, {0, 0, 0});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].kind, 0);
  EXPECT_THAT(relay.stream_nearby_entities(1, {0, 0, 0}), IsEmpty()) << "a host gets nothing";
  EXPECT_THAT(relay.stream_nearby_entities(3, {0, 0, 0}), IsEmpty()) << "another host's entities";
  EXPECT_THAT(relay.stream_nearby_entities(9, {0, 0, 0}), IsEmpty()) << "a player without a host";
  EXPECT_THAT(relay.stream_nearby_entities(2, {NOT_A_NUMBER, 0, 0}), IsEmpty()) << "a position that is not a number";
}

TEST(RelayCache, StreamingQuotasTakeTheNearestOfEachGroup) {
  WorldRelay relay = hosting_relay();
  std::vector<AmbientEntity> entities;
  // Ids run against distance so that order by id would be wrong.
  for (std::uint16_t i = 0; i < 200; ++i) entities.push_back(entity(static_cast<std::uint16_t>(1000 - i), i * 0.5));
  // Long-lived entities lie between the ordinary ones: id 2000 at 0.25, between id 1000 at 0 and
  // id 999 at 0.5. Sorting by distance alone would mix the groups, and the two quotas would not
  // show.
  for (std::uint16_t i = 0; i < 100; ++i) {
    entities.push_back(entity(static_cast<std::uint16_t>(2000 - i), i * 0.5 + 0.25, 1, LONG_LIVED_FLAG));
  }
  // Sends the entities in packets of 12 under one stamp. All of them are less than 100 away, so it
  // is the quotas and not the range that cut the result.
  for (std::size_t start = 0; start < entities.size(); start += 12) {
    relay.ingest_host_entities(1, 1,
                               {entities.begin() + static_cast<std::ptrdiff_t>(start),
                                entities.begin() + static_cast<std::ptrdiff_t>(std::min(entities.size(), start + 12))},
                               SECOND);
  }
  const std::vector<AmbientEntity> streamed = relay.stream_nearby_entities(2, {0, 0, 0});
  ASSERT_EQ(streamed.size(), STREAM_QUOTA + LONG_LIVED_STREAM_QUOTA);
  // The nearest have the highest ids, so they are expected counting down from 1000, and the second
  // group, which follows the first, from 2000.
  for (std::size_t i = 0; i < STREAM_QUOTA; ++i) EXPECT_EQ(streamed[i].id, 1000 - i) << i;
  for (std::size_t i = 0; i < LONG_LIVED_STREAM_QUOTA; ++i) EXPECT_EQ(streamed[STREAM_QUOTA + i].id, 2000 - i) << i;
}

TEST(RelayCache, HistoriesKeepTheLatestPerEntityWithinTheirLimits) {
  WorldRelay relay = hosting_relay();
  EXPECT_FALSE(relay.record_host_message(2, EntityAttributes{1, {}})) << "from a member";
  EXPECT_FALSE(relay.record_host_message(1, EntityData{0, 0, {1}})) << "data for entity 0";
  // Refused messages use up no sequence number.
  EXPECT_EQ(relay.next_seq, 0u);

  // Fills the history with one message for each entity, the limit itself included, so that the
  // next distinct entity has to push one out.
  for (std::uint16_t id = 1; id <= MAX_ATTRIBUTE_HISTORY; ++id) {
    ASSERT_TRUE(relay.record_host_message(1, EntityAttributes{id, {{id, 0}}}));
  }
  // A newer message for entity 1 replaces it without removing anything.
  relay.record_host_message(1, EntityAttributes{1, {{9, 9}}});
  const auto& attributes = relay.caches.at(1).attribute_history;
  EXPECT_EQ(attributes.size(), MAX_ATTRIBUTE_HISTORY);
  EXPECT_EQ(attributes.entries().at(1).values, (std::vector<U32Pair>{{9, 9}}));
  // The 257th distinct entity pushes out the one whose message is oldest: entity 2 now.
  relay.record_host_message(1, EntityAttributes{500, {}});
  EXPECT_EQ(attributes.size(), MAX_ATTRIBUTE_HISTORY);
  EXPECT_FALSE(attributes.entries().contains(2));
  EXPECT_TRUE(attributes.entries().contains(1));

  // The sequence is shared by both histories and by every host.
  const std::uint64_t before = relay.next_seq;
  relay.record_host_message(3, EntityData{0, 4, {1}});
  relay.record_host_message(1, EntityData{0, 4, {1}});
  EXPECT_EQ(relay.caches.at(3).data_history.entries().at(4).seq, before + 1);
  EXPECT_EQ(relay.caches.at(1).data_history.entries().at(4).seq, before + 2);

  // Five more entities than the data history holds. Entity 4, which has a message already, is
  // replaced when its turn comes and does not count twice.
  for (std::uint16_t id = 1; id <= MAX_DATA_HISTORY + 5; ++id) relay.record_host_message(1, EntityData{0, id, {}});
  EXPECT_EQ(relay.caches.at(1).data_history.size(), MAX_DATA_HISTORY);
}

TEST(RelayCache, ReplayGivesTheNewestMessagesOfEntitiesStillCached) {
  WorldRelay relay = hosting_relay();
  EXPECT_TRUE(relay.replay_host_state(2).attributes.empty()) << "not a host";

  // Entities 1..100 of kind 1 and 1..150 of kind 0; messages for 1..200 of both kinds.
  std::vector<AmbientEntity> entities;
  // Ids 1 to 100 are cached as both kinds and 101 to 150 as kind 0 alone. Messages are recorded
  // for ids up to 200, so the newest 50 of each type belong to entities that are not cached.
  for (std::uint16_t id = 1; id <= 100; ++id) entities.push_back(entity(id, 0, 1));
  for (std::uint16_t id = 1; id <= 150; ++id) entities.push_back(entity(id, 0, 0));
  for (std::size_t i = 0; i < entities.size(); i += 12) {
    relay.ingest_host_entities(1, 1,
                               {entities.begin() + static_cast<std::ptrdiff_t>(i),
                                entities.begin() + static_cast<std::ptrdiff_t>(std::min(entities.size(), i + 12))},
                               SECOND);
  }
  for (std::uint16_t id = 1; id <= 200; ++id) {
    relay.record_host_message(1, EntityAttributes{id, {{id, 1}}});
    relay.record_host_message(1, EntityData{7, id, {id}});
  }
  // Walks from the newest message back and passes over 200 to 151, whose entities are not cached.
  // The replay limit counts what is left, so both lists start at 150 and run down without a gap.
  const HostReplay replay = relay.replay_host_state(1);
  ASSERT_EQ(replay.attributes.size(), REPLAYED_ATTRIBUTES);
  EXPECT_EQ(replay.attributes.front(), (EntityAttributes{150, {{150, 1}}})) << "newest still cached first";
  EXPECT_EQ(replay.attributes.back().entity, 150 - REPLAYED_ATTRIBUTES + 1);
  ASSERT_EQ(replay.data.size(), REPLAYED_DATA);
  // Recorded with 7 in the first field and replayed with 0, so the replayed message is not an
  // exact copy of the recorded one.
  EXPECT_EQ(replay.data.front(), (EntityData{0, 150, {150}})) << "with id 0";
  EXPECT_EQ(replay.data.back().entity, 150 - REPLAYED_DATA + 1);

  // Data counts only for kind-0 entities; attributes for either kind.
  WorldRelay only_kind_1 = hosting_relay();
  only_kind_1.ingest_host_entities(1, 1, {entity(5, 0, 1)}, SECOND);
  only_kind_1.record_host_message(1, EntityAttributes{5, {}});
  only_kind_1.record_host_message(1, EntityData{0, 5, {}});
  only_kind_1.record_host_message(1, EntityAttributes{6, {}});
  // Entity 5 is cached as kind 1, so its attributes are replayed and its data is not. Entity 6 is
  // not cached at all and its attributes are left out.
  const HostReplay narrow = only_kind_1.replay_host_state(1);
  EXPECT_EQ(narrow.attributes, (std::vector<EntityAttributes>{{5, {}}}));
  EXPECT_THAT(narrow.data, IsEmpty());
}

TEST(RelayCache, RequestWindowsLimitWhatReachesTheHost) {
  WorldRelay relay = hosting_relay();
  relay.ingest_host_entities(1, 1, {entity(5, 0, 1), entity(6, 0, 0)}, SECOND);
  const std::uint64_t t = 2 * SECOND;

  struct Case {
    const char* what;
    std::uint8_t requester;
    std::uint16_t entity;
    std::uint8_t action;
    // Whether to forward, and the host concerned. The host is given on a refusal too when the
    // requester is a member; it is 0 when the requester hosts or is unknown.
    RequestDecision expected;
  };
  for (const Case& c : std::vector<Case>{
           {"a member asking about a kind-1 entity", 2, 5, 1, {true, 1}},
           {"the heavy action 3", 2, 5, 3, {true, 1}},
           {"an action from 0x80 up", 2, 5, 0x80, {true, 1}},
           {"an entity cached only as kind 0", 2, 6, 1, {false, 1}},
           {"an entity not cached", 2, 7, 1, {false, 1}},
           {"action 0", 2, 5, 0, {false, 1}},
           {"action 5", 2, 5, 5, {false, 1}},
           {"action 0x7F", 2, 5, 0x7F, {false, 1}},
           {"the host itself", 1, 5, 1, {false, 0}},
           {"a player the relay does not know", 9, 5, 1, {false, 0}},
       }) {
    SCOPED_TRACE(c.what);
    // Each case gets its own copy. With a shared relay, the accepted requests would use up the
    // window for the cases after them.
    WorldRelay r = relay;
    EXPECT_EQ(r.forward_entity_request(c.requester, c.entity, c.action, t), c.expected);
  }

  // 16 light requests a second; refused ones don't use the window up.
  WorldRelay light = relay;
  // Asks about entity 7, which is not cached. If these five refusals counted, the loop below would
  // fail before its end.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(light.forward_entity_request(2, 7, 1, t).forward);
  for (std::uint32_t i = 0; i < LIGHT_REQUESTS_PER_WINDOW; ++i) {
    EXPECT_TRUE(light.forward_entity_request(2, 5, 2, t + i).forward) << i;
  }
  // The window opened with the first accepted request at t, so this one is still inside it by a
  // microsecond, and a full second after t the next window begins.
  EXPECT_FALSE(light.forward_entity_request(2, 5, 1, t + 999'999).forward) << "the 17th in one second";
  EXPECT_TRUE(light.forward_entity_request(2, 5, 0x80, t + 999'999).forward) << "heavy has its own window";
  EXPECT_TRUE(light.forward_entity_request(2, 5, 1, t + 1'000'000).forward) << "a second later, a new window";

  WorldRelay heavy = relay;
  // Alternates action 3 with one from the upper range, to show that both draw on the same window.
  for (std::uint32_t i = 0; i < HEAVY_REQUESTS_PER_WINDOW; ++i) {
    EXPECT_TRUE(heavy.forward_entity_request(2, 5, i % 2 == 0 ? 3 : 0xFF, t).forward) << i;
  }
  EXPECT_FALSE(heavy.forward_entity_request(2, 5, 3, t).forward);
}

TEST(RelayCache, SupersedingDropsQueuedMessagesForTheSameEntityOnly) {
  // Holds two attribute messages for entity 7, one at each end, among events that share its id or
  // its type but not both.
  const std::deque<ReliableEvent> queue{EntityAttributes{7, {{1, 1}}}, EntityData{0, 7, {1}},
                                        ObjectState{0, 7, 0, 0, 0, 1}, EntityAttributes{8, {}},
                                        EntityAttributes{7, {{2, 2}}}};
  struct Case {
    const char* what;
    ReliableEvent live;
    std::deque<ReliableEvent> left;
  };
  for (const Case& c : std::vector<Case>{
           {"attributes for 7",
            EntityAttributes{7, {}},
            {EntityData{0, 7, {1}}, ObjectState{0, 7, 0, 0, 0, 1}, EntityAttributes{8, {}}}},
           {"data for 7",
            EntityData{0, 7, {}},
            {EntityAttributes{7, {{1, 1}}}, ObjectState{0, 7, 0, 0, 0, 1}, EntityAttributes{8, {}},
             EntityAttributes{7, {{2, 2}}}}},
           {"attributes for another entity", EntityAttributes{9, {}}, queue},
           {"any other event", ObjectState{0, 7, 0, 0, 0, 1}, queue},
       }) {
    SCOPED_TRACE(c.what);
    std::deque<ReliableEvent> q = queue;
    // Only removes from the queue: the live message is not added, so `left` does not contain it.
    // Both queued attributes for 7 go, not just the last, and the remaining events keep their
    // order.
    supersede_queued(q, c.live);
    EXPECT_EQ(q, c.left);
  }
}

}  // namespace
}  // namespace orvane
