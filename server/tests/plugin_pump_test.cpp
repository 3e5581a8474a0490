// The pump between the server core and the plugins: queued events go to the plugins, and what
// the plugins ask for reaches the server's players, with its build gates and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "server/plugins/plugin_host.h"
#include "server/relay_events.h"
#include "server/remove.h"
#include "server/tests/plugin_fixture.h"
#include "server/tick.h"

namespace orvane {
namespace {

using test::held_events;
using test::held_events_of;
using test::LoadedPlugins;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using PumpFixture = test::PluginServer;

TEST(PluginPump, EachActionReachesTheServerByItsRules) {
  PumpFixture f;
  f.plugins.load_plugin("act", R"lua(
on("command", function(p)
  emitNet(2, "shop", "open")
  emitNet(3, "shop", "too old for net events")
  emitNet(9, "shop", "nobody there")
  chat(0, "to everyone")
  chat(3, "just you")
  chat(9, "nobody there")
  chat(4, "\1ctl\127" .. string.rep("a", 250))
  setCharacter(2, "  Sir Ann  ")
  voiceConnect(2)
  voiceDisconnect(2)
  setVoiceRange(2, 5)
  log("done")
end)
)lua");
  const auto lines = f.command(2, "act");

  EXPECT_THAT(lines, ElementsAre("voiceConnect: this server has no voice (set voice = true in orvane-server.toml)",
                                 "[act] done"));
  Server& s = f.server();
  EXPECT_THAT(held_events_of<NetEvent>(s, 2), ElementsAre(NetEvent{"shop", "open"}));
  EXPECT_THAT(held_events_of<NetEvent>(s, 3), IsEmpty());
  EXPECT_THAT(held_events_of<ChatLine>(s, 2), ElementsAre(ChatLine{0, "to everyone"}));
  EXPECT_THAT(held_events_of<ChatLine>(s, 3), ElementsAre(ChatLine{0, "to everyone"}, ChatLine{0, "just you"}));
  EXPECT_THAT(held_events_of<ChatLine>(s, 4),
              ElementsAre(ChatLine{0, "to everyone"}, ChatLine{0, "ctl" + std::string(197, 'a')}));
  // The new character goes to the others (a 0.0.123 client too), not to the player itself.
  EXPECT_EQ(s.players.at(2).character, "Sir Ann");
  EXPECT_TRUE(s.players.at(2).has_character);
  EXPECT_THAT(held_events_of<CharacterName>(s, 2), IsEmpty());
  EXPECT_THAT(held_events_of<CharacterName>(s, 3), ElementsAre(CharacterName{2, "Sir Ann"}));
  EXPECT_THAT(held_events_of<CharacterName>(s, 4), ElementsAre(CharacterName{2, "Sir Ann"}));
  EXPECT_TRUE(s.plugin_events.empty());
}

TEST(PluginPump, ACharacterSetForOneEventShowsInTheNextEventsSnapshot) {
  PumpFixture f;
  f.plugins.load_plugin("names", R"lua(
on("playerJoined", function(p) setCharacter(p.id, "Knight") setCharacter(p.id, "Knight") end)
on("command", function(p, cmd)
  if cmd == "clear" then setCharacter(p.id, "") return end
  local seen = {}
  for _, q in ipairs(players()) do seen[#seen + 1] = q.id .. "=" .. q.character end
  log(p.character .. " | " .. table.concat(seen, " "))
end)
)lua");
  Server& s = f.server();
  // Both events in one pump: the join's action is applied before the command is handed out.
  s.plugin_events.emplace_back(plugin_event::PlayerJoined{4, "Bob", true});
  s.plugin_events.emplace_back(plugin_event::Command{4, "Bob", "look", ""});
  EXPECT_THAT(pump_plugins(f.plugins.host, s), ElementsAre("[names] Knight | 2= 3= 4=Knight"));
  // Set twice, told once.
  EXPECT_THAT(held_events_of<CharacterName>(s, 2), ElementsAre(CharacterName{4, "Knight"}));

  // An empty character clears the flag, so the client's own names count again.
  EXPECT_THAT(f.command(4, "clear"), IsEmpty());
  EXPECT_FALSE(s.players.at(4).has_character);
  EXPECT_EQ(s.players.at(4).character, "");
  EXPECT_THAT(held_events_of<CharacterName>(s, 2), ElementsAre(CharacterName{4, "Knight"}, CharacterName{4, ""}));
}

TEST(PluginPump, LinesComeInActionOrderAcrossPluginsAndEvents) {
  PumpFixture f;
  f.plugins.folder.add("one", "log('loaded one') on('command', function(p, cmd) log('one ' .. cmd) end)");
  f.plugins.folder.add("two", "on('command', function(p, cmd) log('two ' .. cmd) error('oops') end)");
  f.plugins.load();
  Server& s = f.server();
  s.plugin_events.emplace_back(plugin_event::Command{2, "Ann", "first", ""});
  s.plugin_events.emplace_back(plugin_event::Command{4, "Bob", "second", ""});
  const auto lines = pump_plugins(f.plugins.host, s);
  EXPECT_THAT(lines, ElementsAre("[one] loaded one", "[one] one first", "[two] two first",
                                 "[two] error in command: [string \"two/server.lua\"]:1: oops", "[one] one second",
                                 "[two] two second", "[two] error in command: [string \"two/server.lua\"]:1: oops"));
  EXPECT_TRUE(s.plugin_events.empty());
  // Nothing queued: nothing to do.
  EXPECT_THAT(pump_plugins(f.plugins.host, s), IsEmpty());
}

// The text a plugin put into an event it sent: a chat line's, a net event's payload, a
// character name's; empty for the server's own kinds.
std::string plugin_text(const ReliableEvent& event) {
  if (const auto* line = std::get_if<ChatLine>(&event)) return line->from == 0 ? line->text : "";
  if (const auto* net = std::get_if<NetEvent>(&event)) return net->payload;
  if (const auto* name = std::get_if<CharacterName>(&event)) return name->text;
  return "";
}

// Fills what player `id`'s connection holds with the server's own events, up to `held`.
void stall(Server& server, std::uint8_t id, std::size_t held) {
  Connection& connection = server.players.at(id).connection;
  while (connection.held_events() < held) connection.queue_event(ClockSync{1});
}

TEST(PluginBacklog, EachKindAPluginSendsStopsAtTheBacklogAndIsReportedInOneLine) {
  constexpr std::size_t SENT = PLUGIN_BACKLOG_LIMIT + 40;
  struct Case {
    const char* call;  // sends its i-th text
    const char* kind;
  };
  const Case cases[] = {
      {"chat(0, 'x' .. i)", "chat lines"},
      {"chat(4, 'x' .. i)", "chat lines"},
      {"emitNet(4, 'score', 'x' .. i)", "net events"},
      {"setCharacter(2, 'x' .. i)", "character names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    PumpFixture f;
    f.plugins.load_plugin("flood", fmt::format("on('command', function() for i = 1, {} do {} end end)", SENT, c.call));
    EXPECT_THAT(f.command(2, "go"),
                ElementsAre(fmt::format("[flood] 40 {} dropped: players can't take more now", c.kind)));
    // Player 4 got the first ones, in order, and is still well short of overflowing.
    std::vector<std::string> texts;
    for (const ReliableEvent& event : held_events(f.server(), 4)) texts.push_back(plugin_text(event));
    ASSERT_EQ(texts.size(), PLUGIN_BACKLOG_LIMIT);
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], fmt::format("x{}", i + 1));
    EXPECT_FALSE(f.server().players.at(4).connection.overflowed());
    // Sending on: nothing more is queued and nobody is removed.
    EXPECT_THAT(f.command(2, "go"),
                ElementsAre(fmt::format("[flood] {} {} dropped: players can't take more now", SENT, c.kind)));
    EXPECT_EQ(f.server().players.at(4).connection.held_events(), PLUGIN_BACKLOG_LIMIT);
    (void)tick(f.server(), 1'000'000);
    EXPECT_TRUE(f.server().players.contains(4));
  }
}

TEST(PluginBacklog, OnlyThePlayerWithoutRoomMissesAnEventAndEveryKindIsCounted) {
  PumpFixture f;
  f.plugins.load_plugin("mixed", R"lua(
on("command", function()
  chat(0, "first")
  chat(0, "second")
  emitNet(4, "score", "7")
  emitNet(2, "score", "7")
  setCharacter(2, "Sir Ann")
end)
)lua");
  Server& s = f.server();
  stall(s, 4, PLUGIN_BACKLOG_LIMIT - 1);
  EXPECT_THAT(
      f.command(2, "go"),
      ElementsAre("[mixed] 1 chat line, 1 net event and 1 character name dropped: players can't take more now"));
  EXPECT_THAT(held_events_of<ChatLine>(s, 4), ElementsAre(ChatLine{0, "first"}));
  EXPECT_THAT(held_events_of<NetEvent>(s, 4), IsEmpty());
  EXPECT_THAT(held_events_of<CharacterName>(s, 4), IsEmpty());
  // The others get everything.
  EXPECT_THAT(held_events_of<ChatLine>(s, 2), ElementsAre(ChatLine{0, "first"}, ChatLine{0, "second"}));
  EXPECT_THAT(held_events_of<ChatLine>(s, 3), ElementsAre(ChatLine{0, "first"}, ChatLine{0, "second"}));
  EXPECT_THAT(held_events_of<NetEvent>(s, 2), ElementsAre(NetEvent{"score", "7"}));
  EXPECT_THAT(held_events_of<CharacterName>(s, 3), ElementsAre(CharacterName{2, "Sir Ann"}));
  EXPECT_EQ(s.players.at(2).character, "Sir Ann");
}

TEST(PluginBacklog, TheDropLineNamesEachPluginThatSentOncePerEvent) {
  PumpFixture f;
  // The top level's chat waits for the first event and counts for its own plugin.
  f.plugins.folder.add("a_greeter", R"lua(
for i = 1, 300 do chat(0, "welcome " .. i) end
on("command", function() log("hi") end)
)lua");
  f.plugins.folder.add("b_chatty", "on('command', function() for i = 1, 300 do chat(0, 'more') end end)");
  f.plugins.folder.add("c_quiet", "on('command', function() chat(0, 'quiet') end)");
  f.plugins.load();
  Server& s = f.server();
  s.plugin_events.emplace_back(plugin_event::Command{2, "Ann", "one", ""});
  s.plugin_events.emplace_back(plugin_event::Command{2, "Ann", "two", ""});
  EXPECT_THAT(pump_plugins(f.plugins.host, s),
              ElementsAre("[a_greeter] hi", "[a_greeter] 44 chat lines dropped: players can't take more now",
                          "[b_chatty] 300 chat lines dropped: players can't take more now",
                          "[c_quiet] 1 chat line dropped: players can't take more now", "[a_greeter] hi",
                          "[b_chatty] 300 chat lines dropped: players can't take more now",
                          "[c_quiet] 1 chat line dropped: players can't take more now"));
}

TEST(PluginBacklog, TheServersOwnEventsKeepTheirRoomAndAStalledClientIsStillRemoved) {
  PumpFixture f;
  f.plugins.load_plugin("flood", "on('command', function() for i = 1, 2000 do chat(0, 'spam') end end)");
  Server& s = f.server();
  for (int round = 0; round < 3; ++round) (void)f.command(2, "go");
  ASSERT_EQ(s.players.at(4).connection.held_events(), PLUGIN_BACKLOG_LIMIT);

  // Another player's chat line, a command reply, the tick's news and a leave all still reach
  // player 4.
  f.core.send(2, {ChatLine{2, "still there?"}}, 1'000'000);
  f.core.send(4, {ChatLine{4, "/pvp status"}}, 1'000'000);
  (void)tick(s, 1'000'000);
  remove_player(s, 3, "bye", 1'000'000);
  const std::vector<ChatLine> lines = held_events_of<ChatLine>(s, 4);
  EXPECT_THAT(lines, Contains(ChatLine{2, "still there?"}));
  EXPECT_THAT(lines, Contains(ChatLine{0, "Server PvP rule: on. PvP is on for you."}));
  EXPECT_THAT(held_events_of<PvpStatus>(s, 4), Not(IsEmpty()));
  EXPECT_THAT(held_events_of<RosterRemove>(s, 4), ElementsAre(RosterRemove{3}));
  EXPECT_GT(s.players.at(4).connection.held_events(), PLUGIN_BACKLOG_LIMIT);

  // A client that never acknowledges still falls behind the server's own events, and goes.
  stall(s, 4, Connection::MAX_HELD_EVENTS);
  broadcast_event(s, ClockSync{2});
  (void)tick(s, 2'000'000);
  EXPECT_FALSE(s.players.contains(4));
  EXPECT_THAT(s.events, Contains(ServerEvent{server_event::Left{4, std::string(CANT_KEEP_UP), "Bob"}}));
  EXPECT_TRUE(s.players.contains(2));
}

TEST(PluginPump, WithoutAVoiceServerPluginsSeeVoiceOff) {
  PumpFixture f;
  f.plugins.load_plugin(
      "v", "on('command', function(p) log(tostring(voiceEnabled()) .. ' ' .. tostring(voiceConnected(p.id))) end)");
  EXPECT_THAT(f.command(2, "x"), ElementsAre("[v] false false"));
  EXPECT_EQ(voice_snapshot(f.server()), VoiceSnapshot{});
}

}  // namespace
}  // namespace orvane
