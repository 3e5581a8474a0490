// The core commands /weather, /time, /kick and /ban under each role, the world clock they
// set, and kicks with their packets, announcements and feed entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/chat.h"
#include "server/commands.h"
#include "server/remove.h"
#include "server/roles_file.h"
#include "server/tests/core_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Line = std::pair<std::uint8_t, std::string>;  // (from, text) of a ChatLine
using Feed = std::pair<std::uint8_t, std::string>;  // (kind, text) of a feed entry

// Well away from zero, so that a sync time set by a command can be told from the initial 0.
constexpr std::uint64_t NOW = 50'000'000;

// A server with players put straight into its maps, and what their connections receive.
struct Room : CoreFixture {
  // With a port per id, the player with id 2 is at port 4002, so the ban tests can tell from its
  // address whom a packet is meant for.
  explicit Room(Config config = {}) : CoreFixture(std::move(config), VERSION_0_1_97, {.port_per_id = true}) {}

  std::uint8_t add(std::uint8_t id, std::string name, Version build = {0, 1, 97}) {
    put(id, std::move(name), build);
    return id;
  }

  // Lines typed without a time share one instant, which falls inside any cool-down. Tests that
  // need time to pass give their own.
  void type(std::uint8_t id, std::string_view text, std::uint64_t now_us = NOW) {
    handle_chat_line(server, id, text, now_us, out);
  }

  // Takes the lines off the queue, so each call reports what came since the last one.
  std::vector<Line> lines(std::uint8_t id) {
    std::vector<Line> result;
    for (const auto& line : taken<ChatLine>(id)) result.emplace_back(line.from, line.text);
    return result;
  }

  // Copies the entries without removing them, in the order they were added. The kinds checked
  // below are 4 for a kick and 5 for a ban.
  std::vector<Feed> feed() const {
    std::vector<Feed> entries;
    for (const auto& entry : server.feed) entries.emplace_back(entry.kind, entry.text);
    return entries;
  }

  Server& server = core();
  // Receives the farewell packets of kicked players. They cannot wait on a connection as chat
  // lines do, because that connection is removed with the player.
  std::vector<Outgoing> out;
};

// Gives each text the sender id 0, the mark of a line from the server, and keeps the order.
std::vector<Line> from_server(const std::vector<std::string>& texts) {
  std::vector<Line> lines;
  for (const auto& text : texts) lines.emplace_back(0, text);
  return lines;
}

TEST(CoreCommands, AnswerEachRoleWithTheirRepliesAndBroadcasts) {
  struct Case {
    // The role of alice, who types the line. The next field is the role of bob, the usual target,
    // since a kick or ban depends on both.
    Role actor;
    Role bob;
    std::string line;
    std::vector<std::string> to_sender;
    // Carl is the bystander: he reads broadcasts, or alice's own line when no handler took it.
    std::vector<Line> to_carl;
    // False also tells the loop to expect farewell packets.
    bool bob_stays = true;
  };
  // An unclaimed command reaches carl as ordinary chat from id 1, so those rows expect alice's id
  // and not 0.
  const auto said = [](std::string text) { return std::vector<Line>{Line{1, std::move(text)}}; };
  const std::vector<Case> cases = {
      // Refused by role: the node check comes first, before the arguments are looked at.
      {Role::Guest, Role::Player, "/weather mine", {"Your role (guest) can't change the weather."}, {}},
      {Role::Player, Role::Player, "/weather mine", {"Your role (player) can't change the weather."}, {}},
      {Role::Moderator, Role::Player, "/time 7", {"Your role (moderator) can't change the time."}, {}},
      {Role::Player, Role::Player, "/time 99", {"Your role (player) can't change the time."}, {}},
      {Role::Player, Role::Player, "/kick bob", {"Your role (player) can't do that."}, {}},
      {Role::Moderator, Role::Player, "/ban bob", {"Your role (moderator) can't do that."}, {}},
      {Role::Moderator, Role::Player, "/role bob banned", {"Your role (moderator) can't do that."}, {}},
      // Allowed.
      {Role::Admin, Role::Player, "/time 7", {"Time set to 07:00."}, from_server({"alice set the time to 07:00."})},
      {Role::Host,
       Role::Player,
       "/time 23:59 FREEZE",
       {"Time set to 23:59, frozen."},
       from_server({"alice set the time to 23:59, frozen."})},
      {Role::Admin,
       Role::Player,
       "/weather MINE",
       {"Everyone now gets your weather."},
       from_server({"alice set the weather for everyone."})},
      {Role::Admin, Role::Player, "/weather auto", {"The weather is automatic again."}, {}},
      {Role::Moderator,
       Role::Player,
       "/kick BOB",
       {"bob was kicked", "bob was kicked."},
       from_server({"bob was kicked"}),
       false},
      {Role::Admin,
       Role::Moderator,
       "/kick bob",
       {"bob was kicked", "bob was kicked."},
       from_server({"bob was kicked"}),
       false},
      {Role::Admin,
       Role::Player,
       "/ban Bob",
       {"bob was banned", "bob is banned."},
       from_server({"bob was banned"}),
       false},
      {Role::Admin,
       Role::Player,
       "/role bob banned",
       {"bob was banned", "bob is banned."},
       from_server({"bob was banned"}),
       false},
      // Usage and refusals by the target.
      {Role::Admin, Role::Player, "/weather sunny", {"Use /weather mine or /weather auto."}, {}},
      {Role::Admin, Role::Player, "/time noon", {"Use /time HH or /time HH:MM, then freeze or run."}, {}},
      {Role::Moderator, Role::Player, "/kick nobody", {"No player \"nobody\" here."}, {}},
      {Role::Moderator, Role::Player, "/kick bo\"b", {"No player \"bo\\\"b\" here."}, {}},
      {Role::Moderator, Role::Player, "/kick bobby", {"No player \"bobby\" here."}, {}},
      {Role::Moderator, Role::Moderator, "/kick bob", {"bob is a moderator: only someone above that can."}, {}},
      {Role::Admin, Role::Host, "/ban bob", {"bob is a host: only someone above that can."}, {}},
      {Role::Moderator, Role::Player, "/kick ALICE", {"Not on yourself."}, {}},
      {Role::Host, Role::Player, "/ban alice", {"Not on yourself."}, {}},
      // A word count no core command takes: nobody's command, so said as a chat line.
      {Role::Host, Role::Player, "/weather", {}, said("/weather")},
      {Role::Host, Role::Player, "/weather mine now", {}, said("/weather mine now")},
      {Role::Host, Role::Player, "/time", {}, said("/time")},
      {Role::Host, Role::Player, "/kick", {}, said("/kick")},
      {Role::Host, Role::Player, "/kick bob now", {}, said("/kick bob now")},
      {Role::Host, Role::Player, "/ban", {}, said("/ban")},
      {Role::Host, Role::Player, "/ban bob carl", {}, said("/ban bob carl")},
  };
  // A new room for each row keeps cool-downs, bans and a missing bob from reaching the next one.
  for (const Case& c : cases) {
    Room room;
    room.add(1, "alice");
    room.add(2, "bob");
    room.add(3, "carl");
    // The keys are player names in lower case. Setting them after the players are added is enough,
    // as the role is looked up when the command is handled.
    room.server.perms.roles["alice"] = c.actor;
    room.server.perms.roles["bob"] = c.bob;
    room.type(1, c.line);
    // A successful kick gives alice two lines: first the announcement everybody reads, then her
    // own reply, which ends in a full stop.
    EXPECT_EQ(room.lines(1), from_server(c.to_sender)) << c.line;
    EXPECT_EQ(room.lines(3), c.to_carl) << c.line;
    EXPECT_EQ(room.server.players.contains(2), c.bob_stays) << c.line;
    // Each removed player accounts for two packets, and a command that removes nobody produces
    // none.
    EXPECT_EQ(room.out.size(), c.bob_stays ? 0u : 2u) << c.line;
  }
}

TEST(TimeCommand, SetsFreezesKeepsAndRunsTheClock) {
  Room room;
  room.add(1, "alice");
  room.server.perms.roles["alice"] = Role::Host;  // no cool-downs in the way

  struct Step {
    std::string line;
    std::string reply;
    // The state expected after the step. A step without freeze or run keeps the state of the one
    // before, so the rows must run in this order.
    bool frozen;
  };
  // Numbers may have leading zeros or a plus sign, so "007:+05" is 07:05. The option is the word
  // after the time: an unknown one changes nothing, and words after it are ignored.
  const std::vector<Step> steps = {
      {"/TIME 7", "Time set to 07:00.", false},
      {"/time 7:5 freeze", "Time set to 07:05, frozen.", true},
      {"/time 8", "Time set to 08:00, frozen.", true},  // a frozen clock stays frozen
      {"/time 8 whatever", "Time set to 08:00, frozen.", true},
      {"/time 8 run", "Time set to 08:00.", false},
      {"/time +6", "Time set to 06:00.", false},
      {"/time 007:+05 run extra words", "Time set to 07:05.", false},
  };
  std::uint64_t now = NOW;
  for (const Step& step : steps) {
    // Steps are one second apart, less than the 3 s cool-down an admin would meet, and the new
    // time lets the sync check below tell one step from the next.
    now += 1'000'000;
    room.type(1, step.line, now);
    EXPECT_THAT(room.lines(1), ElementsAre(Line{0, step.reply})) << step.line;
    // There is no separate flag for a frozen clock; it is recognised by its very large number of
    // seconds per minute.
    EXPECT_EQ(clock_frozen(room.server.config.seconds_per_minute), step.frozen) << step.line;
    EXPECT_EQ(room.server.clock_synced_us, now) << step.line;
  }
  // Running again goes at the default speed.
  EXPECT_EQ(room.server.config.seconds_per_minute, 2.0);
}

TEST(TimeCommand, RefusesTimesOutsideTheDayWithTheUsageText) {
  Room room;
  room.add(1, "alice");
  room.server.perms.roles["alice"] = Role::Host;
  // The values sit just past the limits or are malformed: hour 24, minute 60, 65536 as one more
  // than 16 bits hold, an empty part on either side of the colon, a third part, and a doubled
  // sign.
  for (const std::string line : {"/time 24", "/time 12:60", "/time -1", "/time noon", "/time 12:", "/time :30",
                                 "/time 65536", "/time 1:2:3", "/time +", "/time 7.5", "/time ++7"}) {
    room.type(1, line);
    EXPECT_THAT(room.lines(1), ElementsAre(Line{0, "Use /time HH or /time HH:MM, then freeze or run."})) << line;
  }
  // No refused line touched the clock: the sync time is still 0 and the start is still minute 720,
  // which is 12:00.
  EXPECT_EQ(room.server.clock_synced_us, 0u);
  EXPECT_EQ(room.server.config.clock_start, 720);
}

TEST(TimeAndWeather, OnlyABadWeatherArgumentUsesTheGate) {
  Room room;
  room.add(1, "alice");
  // An admin may use both commands but is held to the cool-down, unlike the host in the tests
  // above.
  room.server.perms.roles["alice"] = Role::Admin;

  // A bad time never reaches the gate, so the next good one is allowed at once...
  room.type(1, "/time noon");
  room.type(1, "/time 6");
  EXPECT_THAT(room.lines(1),
              ElementsAre(Line{0, "Use /time HH or /time HH:MM, then freeze or run."}, Line{0, "Time set to 06:00."}));
  // ...and the good one started the 3 s cool-down.
  room.type(1, "/time 7", NOW + 2'999'999);
  // The limit is exact: at 2,999,999 microseconds the line is refused and at 3,000,000 it passes.
  // The refused attempt did not start the wait again.
  room.type(1, "/time 7", NOW + 3'000'000);
  EXPECT_THAT(room.lines(1), ElementsAre(Line{0, "Too fast: try again in a moment."}, Line{0, "Time set to 07:00."}));

  // A bad weather word has been through the gate already.
  room.type(1, "/weather sunny");
  room.type(1, "/weather mine");
  EXPECT_THAT(room.lines(1),
              ElementsAre(Line{0, "Use /weather mine or /weather auto."}, Line{0, "Too fast: try again in a moment."}));
  // The first weather line was bad and the second came too early, so nobody holds the weather.
  EXPECT_EQ(room.server.weather_authority, 0);
}

// The clock is stored as a start minute plus the time elapsed. Setting it means working back to a
// start that gives the wanted minute now, and since the start is a whole minute, the result can be
// one minute off.
TEST(WorldClock, RoundsTheBaseToAWholeMinute) {
  struct Case {
    double seconds_per_minute;
    std::uint64_t now_us;
    std::uint16_t minute;
    ClockMode mode;
    std::uint16_t base;  // clock_start afterwards
    // What clients are told is the minute the stored start really gives, which need not be the one
    // asked for: the third row asks for 720 and sends 719.
    std::uint16_t sent;  // the ClockSync minute
    double seconds_per_minute_after;
  };
  // E is the time elapsed in game minutes: 201 s at 2 s per minute is 100.5. The start is the
  // minute less E, rounded with halves going up and wrapped into 0 to 1439. So 720 - 100.5 = 619.5
  // becomes 620, and 2 - 5 = -3 becomes 1437. Frozen, E is practically 0.
  const std::vector<Case> cases = {
      {2.0, 201'000'000, 720, ClockMode::Keep, 620, 720, 2.0},  // E = 100.5: 619.5 rounds up
      {2.0, 203'000'000, 720, ClockMode::Keep, 619, 720, 2.0},  // E = 101.5: 618.5 rounds up
      {2.0, 201'400'000, 720, ClockMode::Keep, 619, 719, 2.0},  // E = 100.7: one below
      {2.0, 10'000'000, 2, ClockMode::Keep, 1437, 2, 2.0},      // wraps below midnight
      {2.0, 3'000'000'000, 60, ClockMode::Keep, 0, 60, 2.0},    // a whole day behind
      {2.0, 7'000'000, 300, ClockMode::Freeze, 300, 300, 1e12},
      {1e12, 5'000'000, 600, ClockMode::Run, 598, 600, 2.0},  // E = 2.5: 597.5 rounds up
      {1e12, 5'000'000, 600, ClockMode::Keep, 600, 600, 1e12},
      {5.0, 5'000'000, 600, ClockMode::Run, 599, 600, 5.0},  // a running clock keeps its speed
  };
  for (const Case& c : cases) {
    Room room;
    room.add(1, "alice");
    room.add(2, "bob", {0, 0, 10});  // no build gate
    // The speed must be in place before the call, because it decides both the elapsed minutes and
    // whether the clock counts as frozen.
    room.server.config.seconds_per_minute = c.seconds_per_minute;
    // Called directly, so neither a role nor a cool-down plays a part.
    set_world_clock(room.server, c.minute, c.mode, c.now_us);
    const std::string label = fmt::format("{} s/min at {} us to {}", c.seconds_per_minute, c.now_us, c.minute);
    EXPECT_EQ(room.server.config.clock_start, c.base) << label;
    EXPECT_EQ(room.server.config.seconds_per_minute, c.seconds_per_minute_after) << label;
    EXPECT_EQ(room.server.clock_synced_us, c.now_us) << label;
    EXPECT_THAT(room.taken<ClockSync>(1), ElementsAre(ClockSync{c.sent})) << label;
    EXPECT_THAT(room.taken<ClockSync>(2), ElementsAre(ClockSync{c.sent})) << label;
    // Computing the minute again from the stored fields must give the value that was sent, or
    // clients and server would show different times.
    EXPECT_EQ(clock_minute(room.server, c.now_us), c.sent) << label;
  }
}

TEST(Kick, SendsTwoByesAnnouncesAndRemovesWithoutALeftEntry) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  room.add(3, "carl");
  room.add(4, "dave", {0, 0, 99});  // too old for the announcement
  room.server.perms.roles["alice"] = Role::Moderator;
  // Queued but not yet sent, so the farewell packet is the last chance for it to reach bob.
  room.server.players.at(2).connection.queue_event(ChatLine{0, "still in flight"});
  // The token and the address are copied now because the kick erases the player entry that holds
  // them.
  const std::uint32_t bob_token = room.server.players.at(2).connection.token();
  const SocketAddr bob_addr = room.server.players.at(2).addr;

  room.type(1, "/kick BOB");

  ASSERT_EQ(room.out.size(), 2u);
  // The two packets are identical, so it is enough for bob that either one arrives.
  EXPECT_EQ(room.out[0], room.out[1]);
  const Packet bye = over_the_wire(room.out[0].packet);
  EXPECT_EQ(room.out[0].to, bob_addr);
  EXPECT_EQ(bye.token, bob_token);
  // The number is the reason: 2 for a kick, while the ban test below expects 3.
  EXPECT_EQ(bye.body, Body{Bye{2}});
  ASSERT_EQ(bye.events.size(), 1u);  // the kicked player's unacknowledged events ride along
  EXPECT_EQ(bye.events[0].second, (ReliableEvent{ChatLine{0, "still in flight"}}));

  EXPECT_FALSE(room.server.players.contains(2));
  // The address index is a second map that must follow the first; an entry left behind would lead
  // from bob's address to an id without a player.
  EXPECT_FALSE(room.server.addr_index.contains(bob_addr));
  EXPECT_THAT(room.lines(1), ElementsAre(Line{0, "bob was kicked"}, Line{0, "bob was kicked."}));
  EXPECT_THAT(room.lines(3), ElementsAre(Line{0, "bob was kicked"}));
  EXPECT_THAT(room.lines(4), IsEmpty());
  // The kick writes its own entry, so there is no second one for leaving.
  EXPECT_THAT(room.feed(), ElementsAre(Feed{4, "bob was kicked"}));
  // The event carries the name as well as the id, since the player can no longer be looked up. The
  // command itself is not logged as chat.
  EXPECT_THAT(room.server.events, ElementsAre(ServerEvent{server_event::Left{2, "kicked", "bob"}}));
  // The time handed in with the line has become the server's current time.
  EXPECT_EQ(room.server.now_us, NOW);
}

TEST(Kick, OfAPlayerWhoIsNotJoinedSendsNothing) {
  Room room;
  room.add(1, "alice");
  // Id 9 has no player. The call returns an empty list and announces nothing, so a caller need not
  // check first.
  EXPECT_THAT(kick_player(room.server, 9, BYE_KICKED, "kicked", NOW), IsEmpty());
  EXPECT_THAT(room.feed(), IsEmpty());
  EXPECT_THAT(room.server.events, IsEmpty());
}

TEST(Ban, KicksAJoinedPlayerAndRefusesAnAbsentOneAtItsNextJoin) {
  Config config;
  config.perms.roles["alice"] = Role::Admin;
  // Uses real handshakes, because the second half of the test is about what a hello gets back.
  CoreFixture fixture(config);
  Server& server = fixture.core();
  GameClient alice_client(addr_v4(1, 5000), "alice");
  GameClient bob_client(addr_v4(2, 5000), "bob");
  const std::uint8_t alice = join(server, alice_client, 1'000'000);
  const std::uint8_t bob = join(server, bob_client, 1'000'000);
  // The two joins left entries and events of their own; they are cleared so that the checks below
  // see those of the ban alone.
  server.feed.clear();
  server.events.clear();

  std::vector<Outgoing> out;
  handle_chat_line(server, alice, "/ban bob", 2'000'000, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, bob_client.addr);
  EXPECT_EQ(over_the_wire(out[1].packet).body, Body{Bye{3}});
  EXPECT_FALSE(server.players.contains(bob));
  ASSERT_EQ(server.feed.size(), 1u);
  EXPECT_EQ(server.feed.back().kind, 5);
  EXPECT_EQ(server.feed.back().text, "bob was banned");
  EXPECT_THAT(server.events, ElementsAre(ServerEvent{server_event::Left{bob, "banned", "bob"}}));

  // Nobody called carl is here: the name is banned all the same, and nobody is kicked.
  out.clear();
  // The generation counts changes to the permissions. One more after the command shows that the
  // ban was recorded although no player was removed.
  const std::uint64_t generation = server.perms.generation;
  handle_chat_line(server, alice, "/ban carl", 4'000'000, out);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(server.perms.generation, generation + 1);
  // Alice's queue still holds earlier lines, so the reply is looked for among them instead of
  // being matched alone.
  EXPECT_THAT(held_events_of<ChatLine>(server, alice), ::testing::Contains(ChatLine{0, "carl is banned."}));

  // "CARL" shows that the ban ignores letter case, and "bob" that the player who was kicked
  // earlier cannot come back.
  for (const std::string name : {"carl", "CARL", "bob"}) {
    GameClient banned(addr_v4(9, 6000), name);
    const auto refused = banned.hello(server, 5'000'000);
    const auto* refuse = body_as<Refuse>(refused);
    // Stops the test here if the answer is not a Refuse, as the next lines read through the
    // pointer.
    ASSERT_NE(refuse, nullptr) << name;
    EXPECT_EQ(refuse->reason, 3) << name;
    EXPECT_EQ(refuse->text, "you are banned from this server") << name;
  }
}

TEST(Ban, ANameLongerThanAnyPlayerNameIsNobodysAndWhatIsGivenSurvivesARestart) {
  Config config;
  // The role comes from the configuration, which is kept apart from roles given while running.
  // That is why perms.roles can be expected empty further down although alice is an admin.
  config.perms.roles["alice"] = Role::Admin;
  Room room(config);
  const std::uint8_t alice = room.add(1, "alice");
  // Exactly as long as a player name may be, so it must be accepted; one byte more can match no
  // player and must be refused.
  const std::string longest(PLAYER_NAME_BYTES, 'x');
  const std::string too_long = longest + "y";
  const std::string quoted = "a\\\"b";  // a\"b: what a name may hold that the file must escape

  struct Case {
    std::string line;
    std::string reply;
  };
  const Case refused[] = {
      {"/ban " + too_long, "No player \"" + too_long + "\" here."},
      {"/role " + too_long + " banned", "No player \"" + too_long + "\" here."},
      {"/role " + too_long + " moderator", "No player \"" + too_long + "\" here."},
  };
  std::uint64_t now = NOW;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.line);
    const std::uint64_t generation = room.server.perms.generation;
    // The time moves on 2 s with each line, so that no cool-down replaces the expected reply.
    room.type(alice, c.line, now += 2'000'000);
    EXPECT_THAT(room.lines(alice), ElementsAre(Line{0, c.reply}));
    // An unchanged generation shows that the refusal left the permissions alone, which the two
    // empty lists below confirm.
    EXPECT_EQ(room.server.perms.generation, generation);
  }
  EXPECT_THAT(room.server.perms.banned, IsEmpty());
  EXPECT_THAT(room.server.perms.roles, IsEmpty());

  // What is given goes through the roles file whole, so a restart keeps all of it.
  room.type(alice, "/ban " + longest, now += 2'000'000);
  room.type(alice, "/role " + quoted + " moderator", now += 2'000'000);
  room.type(alice, "/role Zed banned", now += 2'000'000);
  // Two bans, the longest name and zed, and one role for the quoted name.
  ASSERT_EQ(room.server.perms.banned.size(), 2u);
  ASSERT_EQ(room.server.perms.roles.size(), 1u);
  // Stands for a server starting afresh: the same configuration and nothing yet from the roles
  // file.
  Perms restarted(room.server.config.perms);
  EXPECT_THAT(apply_roles_file(restarted, roles_file_text(room.server.perms)).shown, IsEmpty());
  EXPECT_EQ(restarted.banned, room.server.perms.banned);
  EXPECT_EQ(restarted.roles, room.server.perms.roles);
  // Read back by the running server, its own file moves nothing.
  const std::uint64_t generation = room.server.perms.generation;
  // Applying the file again must be without effect, or the server would take its own writing for
  // an edit by somebody else.
  EXPECT_THAT(apply_roles_file(room.server.perms, roles_file_text(room.server.perms)).shown, IsEmpty());
  EXPECT_EQ(room.server.perms.generation, generation);
}

TEST(Ban, TheSweepKicksEveryBannedPlayerInIdOrder) {
  Room room;
  // Added out of id order, so the order checked below cannot come from the order of joining.
  room.add(5, "Eve");
  room.add(2, "bob");
  room.add(3, "dave");
  // The sweep looks at two sets, the bans given while running and those from the configuration;
  // one player is put in each. "eve" matches the player Eve because names are compared in lower
  // case.
  room.server.perms.banned.insert("eve");
  room.server.perms.config.banned.insert("bob");

  const auto out = kick_banned(room.server, NOW);

  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].to, addr_v4(2, 4002));
  EXPECT_EQ(out[1].to, addr_v4(2, 4002));
  EXPECT_EQ(out[2].to, addr_v4(5, 4005));
  EXPECT_EQ(out[3].to, addr_v4(5, 4005));
  EXPECT_THAT(room.feed(), ElementsAre(Feed{5, "bob was banned"}, Feed{5, "Eve was banned"}));
  // Dave, who stays, reads both announcements in the order of the kicks.
  EXPECT_THAT(room.lines(3), ElementsAre(Line{0, "bob was banned"}, Line{0, "Eve was banned"}));
  EXPECT_TRUE(room.server.players.contains(3));
  // A second sweep finds nobody: the bans remain, but the players are gone.
  EXPECT_THAT(kick_banned(room.server, NOW), IsEmpty());
}

TEST(Ban, ASweepThatAlsoTakesTheIssuerAnswersNobodyAndKeepsTheRestWhole) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  room.add(3, "carl");
  // She stays an admin until a sweep removes her, so her command is still carried out.
  room.server.perms.roles["alice"] = Role::Admin;
  // Banned by the roles file since she joined; the tick has not swept yet.
  room.server.perms.banned.insert("alice");

  // A ban does not kick its target alone: it sweeps every banned player, in id order. Alice, id 1,
  // therefore goes before bob, and the reply must cope with its addressee having gone.
  room.type(1, "/ban bob");

  EXPECT_FALSE(room.server.players.contains(1));
  EXPECT_FALSE(room.server.players.contains(2));
  // Two packets for each of the two players, alice's pair at the front.
  ASSERT_EQ(room.out.size(), 4u);
  EXPECT_EQ(room.out[0].to, addr_v4(1, 4001));
  EXPECT_EQ(room.out[2].to, addr_v4(2, 4002));
  // The issuer's reply had nowhere to go; the others read both announcements only.
  EXPECT_THAT(room.lines(3), ElementsAre(Line{0, "alice was banned"}, Line{0, "bob was banned"}));
  EXPECT_THAT(room.feed(), ElementsAre(Feed{5, "alice was banned"}, Feed{5, "bob was banned"}));
}

TEST(WeatherAuthority, IsNotInheritedByTheNextHolderOfTheId) {
  Config config;
  config.perms.roles["alice"] = Role::Admin;
  config.perms.roles["bob"] = Role::Admin;
  CoreFixture fixture(config);
  Server& server = fixture.core();
  GameClient alice_client(addr_v4(1, 5000), "alice");
  GameClient bob_client(addr_v4(2, 5000), "bob");
  const std::uint8_t alice = join(server, alice_client, 1'000'000);
  const std::uint8_t bob = join(server, bob_client, 1'000'000);

  std::vector<Outgoing> out;
  handle_chat_line(server, alice, "/weather mine", 2'000'000, out);
  // The holder of the weather is stored as a bare player id, so it has to be cleared when that
  // player leaves.
  ASSERT_EQ(server.weather_authority, alice);
  // Somebody else leaving changes nothing.
  remove_player(server, bob, "bye", 3'000'000);
  EXPECT_EQ(server.weather_authority, alice);

  remove_player(server, alice, "timed out", 4'000'000);
  // 0 means that no player sets the weather.
  EXPECT_EQ(server.weather_authority, 0);
  GameClient mallory(addr_v4(3, 5000), "mallory");
  // Both earlier ids are free by now and alice's is handed out again, which is the case where an
  // id left in place would give the weather to a stranger.
  EXPECT_EQ(join(server, mallory, 5'000'000), alice);  // the same id again
  EXPECT_EQ(server.weather_authority, 0);
}

}  // namespace
}  // namespace orvane::test
