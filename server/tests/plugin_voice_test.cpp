// Plugins and the voice server, in-process: a plugin connects a joining player to voice (the
// client gets "voice:connect" with its ticket, which no line ever shows), sees who is
// connected, and disconnects and ranges players through the voice state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/plugins/plugin_host.h"
#include "server/relay_events.h"
#include "server/tests/plugin_fixture.h"
#include "server/tests/voice_fixture.h"

namespace orvane {
namespace {

using test::held_events_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* VOICE_PLUGIN = R"lua(
on("playerJoined", function(p) voiceConnect(p.id) end)
on("command", function(p, cmd, args)
  if cmd == "status" then
    log(tostring(voiceEnabled()) .. " " .. tostring(voiceConnected(p.id)))
  elseif cmd == "off" then
    voiceDisconnect(tonumber(args))
  elseif cmd == "range" then
    setVoiceRange(p.id, tonumber(args))
  elseif cmd == "connect" then
    voiceConnect(tonumber(args))
  end
end)
)lua";

// The plugin server with a voice server of its own port and the voice plugin loaded.
struct VoicePlugins : test::PluginServer {
  VoicePlugins() : test::PluginServer(voice_config()) {
    server().voice = voice.voice;
    plugins.load_plugin("voice", VOICE_PLUGIN);
  }
  static Config voice_config() {
    Config config;
    config.voice_port = 40000;  // a port of its own: the client is told the one voice bound
    return config;
  }

  test::VoiceFixture voice;
};

TEST(PluginVoice, APluginConnectsAJoiningPlayerAndTheTicketStaysOffTheConsole) {
  VoicePlugins f;
  const auto lines = f.pump(plugin_event::PlayerJoined{2, "Ann", true});
  EXPECT_THAT(lines, IsEmpty());
  const auto events = held_events_of<NetEvent>(f.server(), 2);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "voice:connect");
  EXPECT_THAT(events[0].payload, ::testing::MatchesRegex("port=40000;cert=f{64};token=[0-9a-f]{32};range=20"));
  EXPECT_EQ(events[1], (NetEvent{"voice:range", "id=3;m=20"}));
  EXPECT_EQ(events[2], (NetEvent{"voice:range", "id=4;m=20"}));
  EXPECT_EQ(f.voice.ticket_count(), 1u);

  // A client too old for net events gets no ticket; an absent player neither, and that one
  // is reported.
  EXPECT_THAT(f.pump(plugin_event::PlayerJoined{3, "Old", false}),
              ElementsAre("voiceConnect: player #3 is gone or their build is too old"));
  EXPECT_THAT(f.command(2, "connect", "9"), ElementsAre("voiceConnect: player #9 is gone or their build is too old"));
  EXPECT_EQ(f.voice.ticket_count(), 1u);
}

TEST(PluginVoice, PluginsSeeTheConnectedPlayersAsOfThePumpsStart) {
  VoicePlugins f;
  EXPECT_THAT(f.command(2, "status"), ElementsAre("[voice] true false"));
  const std::uint32_t session = f.voice.add_session(2);
  EXPECT_THAT(f.command(2, "status"), ElementsAre("[voice] true true"));
  EXPECT_THAT(f.command(4, "status"), ElementsAre("[voice] true false"));

  // Disconnecting ends the session and tells the client; the snapshot changes with the next
  // pump only.
  f.server().plugin_events.push_back(plugin_event::Command{4, "Bob", "off", "2"});
  f.server().plugin_events.push_back(plugin_event::Command{2, "Ann", "status", ""});
  EXPECT_THAT(pump_plugins(f.plugins.host, f.server()), ElementsAre("[voice] true true"));
  EXPECT_FALSE(f.voice.has_session(session));
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 2), ElementsAre(NetEvent{"voice:disconnect", ""}));
  EXPECT_THAT(f.command(2, "status"), ElementsAre("[voice] true false"));
  // The old client is disconnected from voice but hears nothing of it.
  EXPECT_THAT(f.command(2, "off", "3"), IsEmpty());
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 3), IsEmpty());
}

TEST(PluginVoice, ARangeIsClampedAndAnnouncedToScriptClients) {
  VoicePlugins f;
  EXPECT_THAT(f.command(2, "range", "500"), IsEmpty());
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 2), ElementsAre(NetEvent{"voice:range", "id=2;m=200"}));
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 4), ElementsAre(NetEvent{"voice:range", "id=2;m=200"}));
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 3), IsEmpty());
}

TEST(PluginVoice, APlayerWithoutRoomMissesVoiceNewsAsDroppedNotAsGone) {
  VoicePlugins f;
  const std::uint32_t session = f.voice.add_session(2);
  Connection& connection = f.server().players.at(2).connection;
  while (connection.held_events() < PLUGIN_BACKLOG_LIMIT) connection.queue_event(ClockSync{1});

  EXPECT_THAT(f.command(4, "connect", "2"), ElementsAre("[voice] 1 net event dropped: players can't take more now"));
  EXPECT_EQ(f.voice.ticket_count(), 0u);
  // Disconnecting still ends the session; only the client's news of it is lost.
  EXPECT_THAT(f.command(4, "off", "2"), ElementsAre("[voice] 1 net event dropped: players can't take more now"));
  EXPECT_FALSE(f.voice.has_session(session));
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 2), IsEmpty());
  EXPECT_FALSE(connection.overflowed());
}

TEST(PluginVoice, WithoutAVoiceServerOnlyConnectingIsReported) {
  VoicePlugins f;
  f.server().voice.reset();
  EXPECT_THAT(f.pump(plugin_event::PlayerJoined{2, "Ann", true}),
              ElementsAre("voiceConnect: this server has no voice (set voice = true in orvane-server.toml)"));
  EXPECT_THAT(f.command(2, "off", "2"), IsEmpty());
  EXPECT_THAT(f.command(2, "range", "5"), IsEmpty());
  EXPECT_THAT(f.command(2, "status"), ElementsAre("[voice] false false"));
  EXPECT_THAT(held_events_of<NetEvent>(f.server(), 2), IsEmpty());
}

}  // namespace
}  // namespace orvane
