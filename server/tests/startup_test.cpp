/*
 * Checks the steps from command line to running server: the arguments are parsed into a
 * configuration path and a list of overrides, which are then applied to a Config. The rest covers
 * turning port and version text into numbers and composing the line printed once the server
 * listens.
 */
#include "server/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(Startup, PortTakesAnOptionalPlusAndOnlyDigitsUpTo65535) {
  EXPECT_EQ(parse_port("7777"), 7777);
  EXPECT_EQ(parse_port("+0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  // 65536 is the first value past the range. Streaming the text into the failure message tells
  // which entry of the list failed.
  for (const char* bad : {"65536", "70000", "", "+", "-1", " 80", "80 ", "0x10", "++1", "1e3"}) {
    EXPECT_EQ(parse_port(bad), std::nullopt) << bad;
  }
}

TEST(Startup, ConfigurationFolderComesFromTheFirstConfigOption) {
  std::vector<std::string> two{"--config", "first/a.toml", "--config", "second/b.toml"};
  // With the option given twice, the folder comes from the first path and the file from the last,
  // so the two can point to different places.
  EXPECT_EQ(config_folder(two), "first");
  std::vector<std::string> bare{"--config", "a.toml"};
  EXPECT_EQ(config_folder(bare), ".");
  std::vector<std::string> none{"--port", "1"};
  EXPECT_EQ(config_folder(none), ".");
  std::vector<std::string> dangling{"--config"};
  EXPECT_EQ(config_folder(dangling), ".");

  // The file itself is the last one named.
  auto parsed = parse_command_line(two);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->config_path, "second/b.toml");
}

TEST(Startup, OverridesApplyInOrderAndCheckOnlyPortAndPvp) {
  // The second --pvp wins over the first because overrides run in the order given. The bind text
  // is stored as it stands, without a check that it is an address.
  std::vector<std::string> args{"--pvp",     "optin", "--port", "+42",        "--bind", "not an address",
                                "--ambient", "--pvp", "teams",  "--password", ""};
  auto parsed = parse_command_line(args);
  ASSERT_TRUE(parsed);
  Config config;
  ASSERT_TRUE(apply_overrides(config, parsed->overrides));
  EXPECT_EQ(config.pvp, PvpMode::Teams);
  EXPECT_EQ(config.port, 42);
  EXPECT_EQ(config.bind, "not an address");
  EXPECT_TRUE(config.ambient);
  EXPECT_EQ(config.password, "");
}

TEST(Startup, VersionTextPacksForTheCore) {
  EXPECT_EQ(parse_version_text("0.1.97"), (std::array<std::uint16_t, 3>{0, 1, 97}));
  // A part that is no number, like x, or does not fit 16 bits, like 70000, becomes 0 without
  // spoiling the others, and a fourth part is ignored.
  EXPECT_EQ(parse_version_text("2.x.70000.9"), (std::array<std::uint16_t, 3>{2, 0, 0}));
  EXPECT_EQ(pack_version({0, 1, 97}), 1ull << 16 | 97ull << 32);
}

TEST(Startup, ListeningLineNamesAddressLimitsAndChecks) {
  Config config;
  EXPECT_EQ(listening_line("0.0.0.0:7777", config),
            "orvane-server " + std::string(SERVER_VERSION) +
                " listening on udp 0.0.0.0:7777 (proto 0, max 16 players, password off, build check off)");
  config.password = "pw";
  // Merely holding a value here is what turns the build check to "on" in the line.
  config.exe_sha256.emplace();
  config.max_players = 4;
  EXPECT_EQ(listening_line("[::1]:5", config),
            "orvane-server " + std::string(SERVER_VERSION) +
                " listening on udp [::1]:5 (proto 0, max 4 players, password on, build check on)");
}

}  // namespace
}  // namespace orvane
