// The pump between the server core and the plugins: queued events go to the plugins, and what
// the plugins ask for reaches the server's players, with its build gates and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/plugins/plugin_host.h"
#include "server/tests/plugin_fixture.h"

namespace orvane {
namespace {

using test::held_events_of;
using test::LoadedPlugins;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

TEST(PluginPump, WithoutAVoiceServerPluginsSeeVoiceOff) {
  PumpFixture f;
  f.plugins.load_plugin(
      "v", "on('command', function(p) log(tostring(voiceEnabled()) .. ' ' .. tostring(voiceConnected(p.id))) end)");
  EXPECT_THAT(f.command(2, "x"), ElementsAre("[v] false false"));
  EXPECT_EQ(voice_snapshot(f.server()), VoiceSnapshot{});
}

}  // namespace
}  // namespace orvane
