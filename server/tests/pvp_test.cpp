// PvP rules: damage decisions, passive mode and its delayed exit, the hurt lock, teams,
// records that outlive a visit, the status flags and the statuses the tick sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/chat.h"
#include "server/pvp.h"
#include "server/tests/core_fixture.h"
#include "server/tick.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the PvP rules by calling the server's own functions with hand-picked times in
// microseconds, so no test has to wait for a delay to run out. Most tests work on a bare PvpState:
// they plant or join records, run commands or ask for a decision, then look at the answer and at
// what is left in the state. Records carry over from one call to the next, so the order of calls
// and their rising times are part of what is tested. The last test goes through a server core
// instead: typed chat lines change the state, and the tick turns the differences into events for
// each client.
constexpr std::uint64_t S = 1'000'000;  // one second in microseconds

// The mode's bits of the status flags.
constexpr std::uint8_t mode_bits(PvpMode mode) { return static_cast<std::uint8_t>(static_cast<unsigned>(mode) << 4); }

// The id 1 is a filler, since the caller looks only at the flags. This is more than a read: asking
// for the list also completes a passive exit whose time has come, so a call can change `state`.
std::uint8_t flags_of(PvpState& state, std::string_view name, std::uint64_t now_us) {
  return pvp_status_list(state, {{1, std::string(name)}}, now_us).at(0).flags;
}

TEST(MayHurt, DecidesByModePassiveModeAndTeams) {
  struct Side {
    bool passive = false;
    // Set only together with `passive`: a player who is leaving stays passive until this time.
    std::optional<std::uint64_t> pending_until;
    std::uint8_t team = 0;
  };
  struct Case {
    PvpMode mode;
    Side attacker;
    Side victim;
    std::uint8_t expected;
    std::string what;
  };
  // Far enough from zero to put exits on both sides of it: `leaving(now + 1)` is one microsecond
  // short of done, `leaving(now)` is exactly due.
  const std::uint64_t now = 100 * S;
  const Side passive{true, std::nullopt, 0};
  const auto leaving = [](std::uint64_t at) { return Side{true, at, 0}; };
  const auto team = [](std::uint8_t number) { return Side{false, std::nullopt, number}; };
  const std::vector<Case> cases = {
      {PvpMode::Off, {}, {}, HURT_PVP_OFF, "off: nobody hurts anybody"},
      {PvpMode::Off, passive, passive, HURT_PVP_OFF, "off comes before passive mode"},
      {PvpMode::On, {}, {}, HURT_ALLOWED, "on: allowed"},
      {PvpMode::On, passive, {}, HURT_ATTACKER_PASSIVE, "a passive attacker can't hurt"},
      {PvpMode::On, passive, passive, HURT_ATTACKER_PASSIVE, "the attacker is asked first"},
      {PvpMode::On, {}, passive, HURT_VICTIM_PASSIVE, "a passive victim can't be hurt"},
      {PvpMode::On, leaving(now + 1), {}, HURT_ATTACKER_PASSIVE, "still passive while leaving"},
      {PvpMode::On, {}, leaving(now + 1), HURT_VICTIM_PASSIVE, "still protected while leaving"},
      {PvpMode::On, leaving(now), {}, HURT_ALLOWED, "the exit takes effect when its time has come"},
      {PvpMode::On, team(2), team(2), HURT_ALLOWED, "teams count only in teams mode"},
      {PvpMode::Teams, team(2), team(2), HURT_SAME_TEAM, "same team"},
      {PvpMode::Teams, {}, {}, HURT_ALLOWED, "team 0 is no team"},
      {PvpMode::Teams, team(1), team(2), HURT_ALLOWED, "other team"},
      {PvpMode::Teams, team(0), team(3), HURT_ALLOWED, "attacker without a team"},
      {PvpMode::Teams, team(2), Side{true, std::nullopt, 2}, HURT_VICTIM_PASSIVE, "passive before teams"},
      {PvpMode::OptIn, {}, {}, HURT_ALLOWED, "opt-in players who opted in"},
  };
  for (const Case& c : cases) {
    // A new state for each case, so that no record or completed exit from one row can influence
    // the next.
    PvpState state(c.mode);
    // Overwrites the fields a new record got from the server's mode. That is why the opt-in row
    // with two empty sides means players who have opted in, although new opt-in records start
    // passive.
    auto set_up = [&](std::string_view name, const Side& side) {
      PvpRecord& record = pvp_record(state, name, 0);
      record.passive = side.passive;
      record.pending_until = side.pending_until;
      record.team = side.team;
    };
    // The letters differ between storing and asking, for both names, so each row also checks that
    // names are matched without regard to case.
    set_up("attacker", c.attacker);
    set_up("Victim", c.victim);
    EXPECT_EQ(may_hurt(state, "ATTACKER", "victim", now), c.expected) << c.what;
  }
}

// Asking about unknown names must work and leave records behind. Ben's record has to exist even
// though Ann's passive mode alone settles the answer, and both are stored under lower-case names.
TEST(MayHurt, MakesRecordsForBothNames) {
  PvpState opt_in(PvpMode::OptIn);
  // Fresh opt-in players start passive.
  EXPECT_EQ(may_hurt(opt_in, "Ann", "Ben", 0), HURT_ATTACKER_PASSIVE);
  EXPECT_TRUE(opt_in.records.contains("ann"));
  EXPECT_TRUE(opt_in.records.contains("ben"));
  EXPECT_TRUE(opt_in.records.at("ben").passive);

  PvpState off(PvpMode::Off);
  EXPECT_EQ(may_hurt(off, "Ann", "Ben", 0), HURT_PVP_OFF);
}

// One player's commands in turn, each at its own time, with the reply and broadcast.
struct Step {
  std::uint64_t at_us;
  std::string line;
  std::optional<std::string> reply;  // none: not a PvP command
  // Steps that leave this out still check something: the comparison then demands that nothing is
  // broadcast.
  std::optional<std::string> broadcast = std::nullopt;
};

// All steps share one state, so each starts from what the earlier ones left behind. The commands
// always come from "Alice", while records planted by a test use the key "alice".
void run_steps(PvpState& state, const std::vector<Step>& steps,
               const std::function<void(std::uint64_t)>& before = nullptr) {
  for (const Step& step : steps) {
    if (before) before(step.at_us);
    const auto answer = handle_pvp_command(state, "Alice", step.line, step.at_us);
    const std::string label = fmt::format("{} at {} us", step.line, step.at_us);
    // An empty reply isn't enough here: for a line that is no PvP command the handler must return
    // no answer at all.
    if (!step.reply) {
      EXPECT_FALSE(answer.has_value()) << label;
      continue;
    }
    // Stops the remaining steps, because reading an absent answer would be invalid. It leaves only
    // this helper; the calling test goes on with its own checks after it.
    ASSERT_TRUE(answer.has_value()) << label;
    EXPECT_EQ(answer->reply, *step.reply) << label;
    EXPECT_EQ(answer->broadcast, step.broadcast) << label;
  }
}

// Replies are compared word for word, so a changed text in the server has to be changed here as
// well.
const std::string USAGE = "Use /passive, /pvp, /pvp status (and /team N on a teams server).";
const std::string PASSIVE_ON = "Passive mode on: players can't hurt you and you can't hurt them.";
const std::string LEAVING = "Leaving passive mode: PvP turns on in 30 s. Keep your weapon away until then.";

// With PvP off the switches answer that it is off, yet `/pvp off` still gets the usage text,
// because "off" is not an argument `/pvp` takes. No step expects a broadcast.
TEST(PvpCommands, OnAServerWithPvpOff) {
  PvpState state(PvpMode::Off);
  run_steps(state, {
                       {S, "/passive", "PvP is off on this server: nobody can hurt you."},
                       {S, "/passive on", "PvP is off on this server: nobody can hurt you."},
                       {S, "/passive off", "PvP is off on this server."},
                       {S, "/pvp", "PvP is off on this server."},
                       {S, "/pvp status", "Server PvP rule: off. Nobody can hurt another player."},
                       {S, "/passive STATUS", "Server PvP rule: off. Nobody can hurt another player."},
                       {S, "/pvp off", USAGE},
                       {S, "/team 1", "This server doesn't use teams."},
                   });
}

// The exit asked for at 4 s would be due at 34 s. Going passive at 15 s drops it, and the new one
// from 16 s is due at 46 s. If the first due time survived, the step one microsecond before 46 s
// would find PvP already on. The last lines show that a matching prefix, as in `/pvpx`, doesn't
// make a PvP command, and that blank lines are left alone.
TEST(PvpCommands, PassiveModeWithItsDelayedExit) {
  PvpState state(PvpMode::On);
  run_steps(state,
            {
                {1 * S, "/pvp", "PvP is already on for you."},
                {1 * S, "/passive off", "PvP is already on for you."},
                {1 * S, "/pvp status", "Server PvP rule: on. PvP is on for you."},
                {2 * S, "/PASSIVE", PASSIVE_ON, "Alice is in passive mode."},
                {3 * S, "/passive on", "You are already in passive mode."},
                {3 * S, "/pvp status", "Server PvP rule: on. You are in passive mode."},
                {4 * S, "/pvp ON", LEAVING, "Alice leaves passive mode in 30 s."},
                // 19.5 s left: a part second counts as a whole one.
                {14 * S + S / 2, "/pvp", "PvP turns on in 20 s."},
                {14 * S + S / 2, "/passive status", "Server PvP rule: on. You are passive; PvP turns on in 20 s."},
                // Going passive again while leaving cancels the exit.
                {15 * S, "/passive", PASSIVE_ON, "Alice is in passive mode."},
                {16 * S, "/passive off", LEAVING, "Alice leaves passive mode in 30 s."},
                {46 * S - 1, "/pvp", "PvP turns on in 1 s."},
                {46 * S, "/pvp", "PvP is already on for you."},
                {47 * S, "/pvp off", USAGE},
                {47 * S, "/passive maybe", USAGE},
                {47 * S, "/team 2", "This server doesn't use teams."},
                {47 * S, "/team", "This server doesn't use teams."},
                {47 * S, "/pvpx", std::nullopt},
                {47 * S, "/kick bob", std::nullopt},
                {47 * S, "", std::nullopt},
                {47 * S, "   ", std::nullopt},
            });
}

// The remaining time is rounded up to whole seconds: at 1.5 s there are 119.5 s left, shown as
// 120, and one microsecond before the end still shows 1. At exactly 121 s the lock is over, and
// the status no longer mentions it.
TEST(PvpCommands, TheHurtLockKeepsAnAttackerOutOfPassiveMode) {
  PvpState state(PvpMode::On);
  // A hit at 1 s locks until 121 s.
  pvp_record(state, "alice", S).hurt_lock_until = S + HURT_LOCK_US;
  run_steps(state,
            {
                {S + S / 2, "/passive", "You hurt a player recently: passive mode unlocks in 120 s."},
                {S + S / 2, "/pvp status", "Server PvP rule: on. PvP is on for you. Passive mode unlocks in 120 s."},
                {120 * S, "/passive", "You hurt a player recently: passive mode unlocks in 1 s."},
                {121 * S - 1, "/passive", "You hurt a player recently: passive mode unlocks in 1 s."},
                {121 * S, "/pvp status", "Server PvP rule: on. PvP is on for you."},
                {121 * S, "/passive", PASSIVE_ON, "Alice is in passive mode."},
            });
}

// Covers how the number is read. A sign needs digits after it, leading zeros are fine, and words
// after the number are ignored, so `008 and more` means team 8. 256 must be refused before it is
// narrowed to eight bits, where it would become 0 and mean leaving the team. Going passive keeps
// the team.
TEST(PvpCommands, TeamsOnATeamsServer) {
  PvpState state(PvpMode::Teams);
  const std::string usage = "Use /team N with N from 1 to 8 (0 leaves your team).";
  run_steps(state, {
                       {S, "/team", usage},
                       {S, "/team 9", usage},
                       {S, "/team -1", usage},
                       {S, "/team x", usage},
                       {S, "/team +", usage},
                       {S, "/team 256", usage},
                       {S, "/team 1.0", usage},
                       {S, "/pvp status", "Server PvP rule: teams. PvP is on for you. No team."},
                       {S, "/TEAM +3", "You are on team 3.", "Alice joined team 3."},
                       {S, "/pvp status", "Server PvP rule: teams. PvP is on for you. Team 3."},
                       {S, "/team 0", "You left your team.", "Alice left their team."},
                       {S, "/team 008 and more", "You are on team 8.", "Alice joined team 8."},
                       {S, "/passive", PASSIVE_ON, "Alice is in passive mode."},
                       {S, "/passive status", "Server PvP rule: teams. You are in passive mode. Team 8."},
                   });
}

TEST(PvpCommands, OptInPlayersStartPassiveAndOptInAfterThirtySeconds) {
  PvpState state(PvpMode::OptIn);
  pvp_on_join(state, "Alice", 0);
  // Passive without the pending flag: joining an opt-in server starts no exit by itself.
  EXPECT_EQ(flags_of(state, "alice", 0), mode_bits(PvpMode::OptIn) | PVP_FLAG_PASSIVE);

  run_steps(state, {
                       {S, "/passive", "You are already in passive mode."},
                       {S, "/pvp", LEAVING, "Alice leaves passive mode in 30 s."},
                       {S + S / 2, "/pvp status", "Server PvP rule: opt-in. You are passive; PvP turns on in 30 s."},
                   });
  // The exit asked for at 1 s is due at 31 s. Looking one microsecond early must neither report
  // PvP as on nor complete the exit.
  EXPECT_EQ(flags_of(state, "alice", 31 * S - 1), mode_bits(PvpMode::OptIn) | PVP_FLAG_PASSIVE | PVP_FLAG_PENDING);
  EXPECT_EQ(may_hurt(state, "Alice", "nobody-passive", 31 * S - 1), HURT_ATTACKER_PASSIVE);
  // The first look after the time has come finds the switch done.
  EXPECT_EQ(flags_of(state, "alice", 31 * S), mode_bits(PvpMode::OptIn) | PVP_FLAG_ON);
  // The due time must be cleared, not just ignored once it has passed.
  EXPECT_FALSE(state.records.at("alice").pending_until.has_value());
}

// The records are filled in the order pending exit, end of the hurt lock, passive, team. The mode
// bits are written out as numbers in the expected flags, so renumbering the modes would fail here,
// while `mode_bits` would silently follow. A team is reported only in teams mode: the rows with
// team 5 and team 4 in other modes expect 0.
TEST(PvpStatusFlags, DescribeEachPlayer) {
  struct Case {
    PvpMode mode;
    PvpRecord record;
    std::uint8_t flags;
    std::uint8_t team;
  };
  const std::uint64_t now = 10 * S;
  const std::vector<Case> cases = {
      {PvpMode::Off, {}, 0, 0},
      {PvpMode::Off, {std::nullopt, 0, false, 5}, 0, 0},
      {PvpMode::On, {}, 0x20 | PVP_FLAG_ON, 0},
      {PvpMode::On, {std::nullopt, now + 1, false, 0}, 0x20 | PVP_FLAG_ON | PVP_FLAG_HURT_LOCK, 0},
      {PvpMode::On, {std::nullopt, now, false, 0}, 0x20 | PVP_FLAG_ON, 0},  // the lock ended just now
      {PvpMode::On, {now + 1, 0, true, 4}, 0x20 | PVP_FLAG_PASSIVE | PVP_FLAG_PENDING, 0},
      {PvpMode::OptIn, {std::nullopt, 0, true, 0}, 0x10 | PVP_FLAG_PASSIVE, 0},
      {PvpMode::Teams, {std::nullopt, 0, false, 4}, 0x30 | PVP_FLAG_ON, 4},
      {PvpMode::Teams, {std::nullopt, 0, true, 7}, 0x30 | PVP_FLAG_PASSIVE, 7},
  };
  for (const Case& c : cases) {
    PvpState state(c.mode);
    state.records["bob"] = c.record;
    // Id 3 is asked for before id 1 to show that the list keeps the order of the request.
    // "Newcomer" has no record yet and must get the mode's starting values.
    const auto list = pvp_status_list(state, {{3, "bob"}, {1, "Newcomer"}}, now);
    const std::uint8_t fresh = c.mode == PvpMode::Off     ? 0
                               : c.mode == PvpMode::OptIn ? (0x10 | PVP_FLAG_PASSIVE)
                                                          : (mode_bits(c.mode) | PVP_FLAG_ON);
    EXPECT_THAT(list, ElementsAre(PvpStatusEntry{3, c.flags, c.team}, PvpStatusEntry{1, fresh, 0}))
        << static_cast<int>(c.mode) << " " << static_cast<int>(c.flags);
  }
}

TEST(PvpRecords, OutliveAVisitOnlyWhileTheHurtLockRuns) {
  PvpState state(PvpMode::Teams);
  // The join returns the stored record itself, so the writes below change the state. They are
  // finished before the next player joins, and the reference isn't used after that.
  PvpRecord& bob = pvp_on_join(state, "Bob", 0);
  bob.team = 4;
  bob.hurt_lock_until = 121 * S;
  pvp_on_join(state, "carl", 0).team = 2;

  // Leaving during the lock keeps the record; leaving without one drops it.
  pvp_on_leave(state, "Bob", 10 * S);
  pvp_on_leave(state, "carl", 10 * S);
  EXPECT_THAT(state.departed, ElementsAre("bob"));
  EXPECT_TRUE(state.records.contains("bob"));
  EXPECT_FALSE(state.records.contains("carl"));

  // Back under the same name in other letters: the same team and lock.
  const PvpRecord back = pvp_on_join(state, "BOB", 20 * S);
  EXPECT_EQ(back.team, 4);
  EXPECT_EQ(back.hurt_lock_until, 121 * S);
  // Coming back must also take the name off the departed list. Otherwise a later join, finding the
  // lock expired, could drop the record of a player who is present.
  EXPECT_THAT(state.departed, IsEmpty());
  // Carl left without a lock, so he starts again without his team 2.
  EXPECT_EQ(pvp_on_join(state, "Carl", 20 * S).team, 0);

  // Away again; somebody joining before the lock ran out leaves the record alone...
  pvp_on_leave(state, "bob", 30 * S);
  // One microsecond before Bob's lock ends at 121 s. Erin then joins at exactly 121 s, which
  // already counts as over.
  pvp_on_join(state, "dave", 121 * S - 1);
  EXPECT_TRUE(state.records.contains("bob"));
  // ...and somebody joining after it gives it up.
  pvp_on_join(state, "erin", 121 * S);
  EXPECT_FALSE(state.records.contains("bob"));
  EXPECT_THAT(state.departed, IsEmpty());
}

// Every lock lasts until 200 s and every departure is at 1 s, so nothing expires and only the
// limit can remove a record. The 65 names p0 to p64 leave p1 to p64, which is 64.
TEST(PvpRecords, The65thLockedDepartureDropsTheOldest) {
  PvpState state(PvpMode::On);
  for (int i = 0; i < 65; ++i) {
    const std::string name = fmt::format("p{}", i);
    // Has to come before the departure: a player who leaves without a running lock isn't kept at
    // all.
    pvp_on_join(state, name, 0).hurt_lock_until = 200 * S;
    pvp_on_leave(state, name, S);
  }
  EXPECT_EQ(state.departed.size(), MAX_DEPARTED);
  EXPECT_EQ(state.departed.front(), "p1");
  EXPECT_EQ(state.departed.back(), "p64");
  EXPECT_FALSE(state.records.contains("p0"));
  EXPECT_TRUE(state.records.contains("p1"));
  // Nobody is present any more, so the records and the departed list must be equally long. A
  // larger number would mean that a dropped name left its record behind.
  EXPECT_EQ(state.records.size(), MAX_DEPARTED);
}

// ---- The statuses the tick sends ----

struct TickRoom : CoreFixture {
  explicit TickRoom(Config config) : CoreFixture(std::move(config), VERSION_0_1_97, {.port_per_id = true}) {}

  // Registers the player with the PvP state at time 0, so the record exists before the first tick
  // compares anything.
  void add(std::uint8_t id, std::string name, Version build) {
    put(id, name, build);
    pvp_on_join(server.pvp, name, 0);
  }

  // Takes the way of a typed chat line instead of calling the PvP handler directly. The direct
  // output is thrown away, because the test looks at what the tick sends afterwards.
  void type(std::uint8_t id, std::string_view line, std::uint64_t now_us) {
    std::vector<Outgoing> out;
    handle_chat_line(server, id, line, now_us, out);
  }

  // A tick at `now_us` with everybody still heard from.
  void tick_at(std::uint64_t now_us) {
    // The test jumps from 2 s to 31 s in one go; without this the players could look as if they
    // had gone silent.
    for (auto& [id, player] : server.players) player.last_heard_us = now_us;
    tick(server, now_us);
  }

  // The PvpStatus events the server's connection to `id` holds; it then starts afresh.
  std::vector<PvpStatus> statuses(std::uint8_t id) { return taken<PvpStatus>(id); }

  Server& server = core();
};

// Bob's older build must receive the same statuses as Alice's. The first tick sends each client
// both players; after that only Alice's changed entry is expected, not Bob's unchanged one.
TEST(PvpStatuses, FollowTypedCommandsAndTheEndOfAPassiveExitOnATeamsServer) {
  Config config;
  config.pvp = PvpMode::Teams;
  TickRoom room(config);
  room.add(1, "alice", {0, 1, 97});
  room.add(2, "bob", {0, 0, 79});
  const std::uint8_t teams = mode_bits(PvpMode::Teams);

  room.tick_at(S / 2);
  const std::vector<PvpStatus> start = {{1, teams | PVP_FLAG_ON, 0}, {2, teams | PVP_FLAG_ON, 0}};
  EXPECT_EQ(room.statuses(1), start);
  EXPECT_EQ(room.statuses(2), start);

  struct Typed {
    std::uint64_t typed_at;
    std::string line;
    PvpStatus alice;  // what both clients are sent at the next comparison
  };
  // Each line is typed after one tick and before the next: at 0.5 s plus a microsecond, 1 s and
  // 1.5 s, with ticks at 1 s, 1.5 s and 2 s. The `/pvp` at 1.5 s makes the exit due at 31.5 s.
  const std::vector<Typed> steps = {
      {S / 2 + 1, "/team 3", {1, teams | PVP_FLAG_ON, 3}},
      {S, "/passive", {1, teams | PVP_FLAG_PASSIVE, 3}},
      {3 * S / 2, "/pvp", {1, teams | PVP_FLAG_PASSIVE | PVP_FLAG_PENDING, 3}},
  };
  std::uint64_t now = S / 2;
  for (const Typed& step : steps) {
    room.type(1, step.line, step.typed_at);
    now += S / 2;
    room.tick_at(now);
    // Taking the statuses empties them, so a single entry proves that this tick sent nothing else
    // and leaves a clean start for the next step.
    EXPECT_THAT(room.statuses(1), ElementsAre(step.alice)) << step.line;
    EXPECT_THAT(room.statuses(2), ElementsAre(step.alice)) << step.line;
  }

  // While the exit runs nothing changes; when its time has come the tick finds PvP on
  // without anybody typing anything.
  room.tick_at(31 * S);
  // Only Bob's side is emptied here. Anything sent to Alice at 31 s would still be waiting and
  // would break the single-entry check after the next tick.
  EXPECT_THAT(room.statuses(2), IsEmpty());
  // Exactly 30 s after the `/pvp` typed at 1.5 s, the first moment at which the exit is due.
  room.tick_at(31 * S + S / 2);
  EXPECT_THAT(room.statuses(1), ElementsAre(PvpStatus{1, teams | PVP_FLAG_ON, 3}));
  EXPECT_THAT(room.statuses(2), ElementsAre(PvpStatus{1, teams | PVP_FLAG_ON, 3}));
}

}  // namespace
}  // namespace orvane::test
