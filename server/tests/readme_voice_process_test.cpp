// The README's voice set-up as an operator copies it: its example orvane-server.toml and its
// voice plugin, run by the real server program, give a joining player a ticket that signs in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/tests/process_fixture.h"
#include "server/tests/readme_text.h"
#include "testing/temp_dir.h"
#include "testing/voice_client.h"
#include "testing/voice_game.h"

namespace orvane {
namespace {

constexpr auto WAIT = test::PROCESS_WAIT;

TEST(ReadmeVoiceExample, TheExampleConfigurationWithThePluginGivesAJoiningPlayerVoice) {
  const auto lines = test::readme_lines();
  ASSERT_FALSE(lines.empty()) << "can't read " << ORVANE_README_FILE;
  const auto config = test::fenced_block_after(lines, test::README_EXAMPLE_HEADING);
  ASSERT_TRUE(config) << "no example file under \"" << test::README_EXAMPLE_HEADING << "\"";
  const auto plugin = test::fenced_block_after(lines, test::README_VOICE_HEADING);
  ASSERT_TRUE(plugin) << "no plugin under \"" << test::README_VOICE_HEADING << "\"";

  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::ofstream(dir / "orvane-server.toml") << *config;
  std::filesystem::create_directories(dir / "plugins" / "voice");
  std::ofstream(dir / "plugins" / "voice" / "server.lua") << *plugin;

  // The command line moves the example's port and address to a free one on loopback.
  auto server = test::start_server({}, dir.path());
  ASSERT_TRUE(server.process);
  ASSERT_TRUE(server.process->wait_for_line("plugin voice: loaded", WAIT)) << server.process->stderr_text();
  ASSERT_TRUE(server.process->wait_for_line("] voice: Mumble-protocol voice on tcp 127.0.0.1:", WAIT));

  auto game = test::join_as("Ann", server.port);
  auto fields = await_voice_connect(*game, 0, WAIT);
  ASSERT_TRUE(fields) << "the player got no voice:connect";
  EXPECT_EQ(fields->at("range"), "25") << "the example's voice_range";
  auto voice = VoiceTestClient::connect(SocketAddr::v4({127, 0, 0, 1}, server.port), WAIT);
  ASSERT_TRUE(voice) << voice.error();
  EXPECT_EQ((*voice)->fingerprint(), fields->at("cert"));
  ASSERT_TRUE((*voice)->send(mumble::Authenticate{"anyone", fields->at("token"), true}));
  EXPECT_TRUE((*voice)->next_of<mumble::ServerSync>(WAIT)) << "the ticket did not sign the player in";

  ASSERT_TRUE(server.process->write_line("quit"));
  EXPECT_EQ(server.process->wait_exit(WAIT), 0) << server.process->stderr_text();
}

}  // namespace
}  // namespace orvane
