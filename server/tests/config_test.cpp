#include "server/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "orvane-base/text.h"
#include "server/tests/readme_text.h"

namespace orvane {
namespace {

Config read_ok(std::string_view text) {
  auto config = read_config(text);
  EXPECT_TRUE(config.has_value()) << text << " -> " << (config ? "" : config.error().message);
  return config ? *config : Config{};
}

TEST(ReadConfig, EmptyOrCommentOnlyTextGivesTheDefaults) {
  for (const std::string_view text : {"", "\n\n", "# only a comment\n   # another\r\n\t\n"}) {
    const Config c = read_ok(text);
    EXPECT_EQ(c.bind, "0.0.0.0");
    EXPECT_EQ(c.port, 7777);
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.motd, "");
    EXPECT_EQ(c.record, "");
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(c.description, "");
    EXPECT_TRUE(c.tags.empty());
    EXPECT_EQ(c.list_key_file, "");
    EXPECT_EQ(c.list_url, "");
    EXPECT_EQ(c.seconds_per_minute, 2.0);
    EXPECT_EQ(c.voice_range, 20.0);
    EXPECT_EQ(c.weather, 0u);
    EXPECT_EQ(c.clock_start, 720);
    EXPECT_EQ(c.voice_port, 0);
    EXPECT_FALSE(c.exe_sha256.has_value());
    EXPECT_FALSE(c.ambient);
    EXPECT_FALSE(c.voice);
    EXPECT_EQ(c.pvp, PvpMode::On);
    EXPECT_EQ(c.max_players, 16);
    EXPECT_EQ(c.lobby, Lobby::Local);
    EXPECT_EQ(c.perms.default_role, Role::Player);
    EXPECT_TRUE(c.perms.roles.empty());
    EXPECT_TRUE(c.perms.banned.empty());
    for (std::size_t r = 0; r < ROLE_COUNT; ++r) {
      EXPECT_EQ(c.perms.node_lists[r], default_nodes(static_cast<Role>(r)));
    }
  }
}

TEST(ReadConfig, ReadsEveryKey) {
  const Config c = read_ok(
      "bind = \"127.0.0.1\"\n"
      "port = +8000\n"
      "password = \"s3cret\"\n"
      "motd = \"Welcome!\\nHave fun\"\n"
      "record = \"paths\"\n"
      "name = \"  My server  \"\n"
      "description = \"A\\tB\"\n"
      "tags = \"rp, pvp\"\n"
      "list_key_file = \"key.txt\"\n"
      "list_url = \"https://list.example/api\"\n"
      "seconds_per_minute = 1.5e1\n"
      "voice_range = 0.5\n"
      "weather = 4294967295\n"
      "clock_start = 1439\n"
      "voice_port = 65535\n"
      "exe_sha256 = \"" +
      std::string(64, 'A') +
      "\"\n"
      "ambient = true\n"
      "voice = true\n"
      "pvp = \"optin\"\n"
      "max_players = 1\n"
      "lobby = \"public\"\n"
      "admins = \"Alice\"\n");
  EXPECT_EQ(c.bind, "127.0.0.1");
  EXPECT_EQ(c.port, 8000);
  EXPECT_EQ(c.password, "s3cret");
  EXPECT_EQ(c.motd, "Welcome!\nHave fun");
  EXPECT_EQ(c.record, "paths");
  EXPECT_EQ(c.name, "My server");
  EXPECT_EQ(c.description, "AB");  // the tab is a control character and is dropped
  EXPECT_EQ(c.tags, (std::vector<std::string>{"rp", "pvp"}));
  EXPECT_EQ(c.list_key_file, "key.txt");
  EXPECT_EQ(c.list_url, "https://list.example/api");
  EXPECT_EQ(c.seconds_per_minute, 15.0);
  EXPECT_EQ(c.voice_range, 0.5);
  EXPECT_EQ(c.weather, 4294967295u);
  EXPECT_EQ(c.clock_start, 1439);
  EXPECT_EQ(c.voice_port, 65535);
  ASSERT_TRUE(c.exe_sha256.has_value());
  EXPECT_EQ((*c.exe_sha256)[0], 0xAA);
  EXPECT_TRUE(c.ambient);
  EXPECT_TRUE(c.voice);
  EXPECT_EQ(c.pvp, PvpMode::OptIn);
  EXPECT_EQ(c.max_players, 1);
  EXPECT_EQ(c.lobby, Lobby::Public);
  EXPECT_EQ(c.perms.roles.at("alice"), Role::Admin);
}

TEST(ReadConfig, CommentsQuotesAndLineEnds) {
  // A number sign inside quotes is text, after the closing quote a comment.
  EXPECT_EQ(read_ok("name = \"Club #1\" # the best\n").name, "Club #1");
  EXPECT_EQ(read_ok("# port = 1\nport = 2 # three\n").port, 2);
  // An escaped quote does not close the quotes, so the '#' after it is still text.
  EXPECT_EQ(read_ok("motd = \"say \\\"#hi\\\"\"").motd, "say \"#hi\"");
  // An unescaped quote in the middle stays in the text.
  EXPECT_EQ(read_ok("motd = \"a\"b\"").motd, "a\"b");
  EXPECT_EQ(read_ok("motd = \"back\\\\slash\"").motd, "back\\slash");
  EXPECT_EQ(read_ok("motd = \"\"").motd, "");
  // Windows line ends, blanks around keys and values, a later line winning.
  const Config c = read_ok("port = 1\r\n  port=2  \r\n\tvoice = false\r\n");
  EXPECT_EQ(c.port, 2);
}

// Windows editors start a file with a byte order mark; it is no part of the first key. Only
// the one at the very start is skipped, and line numbers still count from that line.
TEST(ReadConfig, SkipsALeadingByteOrderMark) {
  EXPECT_EQ(read_ok("\xEF\xBB\xBFport = 1234\r\n").port, 1234);
  EXPECT_EQ(read_ok("\xEF\xBB\xBF# comment\nmax_players = 3\n").max_players, 3);
  EXPECT_EQ(read_config("\xEF\xBB\xBF\xEF\xBB\xBFport = 1"),
            std::unexpected(ConfigError{"unknown key \"\xEF\xBB\xBFport\"", 1}));
  EXPECT_EQ(read_config("\xEF\xBB\xBF\nport = 1\n\xEF\xBB\xBFvoice = true"),
            std::unexpected(ConfigError{"unknown key \"\xEF\xBB\xBFvoice\"", 3}));
}

TEST(ReadConfig, NumberFormsAndRanges) {
  EXPECT_EQ(read_ok("voice_range = 200").voice_range, 200.0);
  EXPECT_EQ(read_ok("voice_range = 2.e1").voice_range, 20.0);
  EXPECT_EQ(read_ok("voice_range = .5").voice_range, 0.5);
  EXPECT_EQ(read_ok("voice_range = +1E2").voice_range, 100.0);
  EXPECT_EQ(read_ok("seconds_per_minute = inf").seconds_per_minute, std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_ok("seconds_per_minute = Infinity").seconds_per_minute, std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_ok("seconds_per_minute = 1e999").seconds_per_minute, std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_ok("seconds_per_minute = 0.001").seconds_per_minute, 0.001);
  EXPECT_EQ(read_ok("clock_start = 0").clock_start, 0);
  EXPECT_EQ(read_ok("max_players = 16").max_players, 16);
  EXPECT_EQ(read_ok("port = 0").port, 0);
  EXPECT_EQ(read_ok("port = 00080").port, 80);
}

TEST(ReadConfig, ExeDigestAndListAddress) {
  const std::string digest(64, 'f');
  EXPECT_TRUE(read_ok("exe_sha256 = \" " + digest + " \"").exe_sha256.has_value());
  // An empty digest turns the build check off again.
  EXPECT_FALSE(read_ok("exe_sha256 = \"" + digest + "\"\nexe_sha256 = \"\"").exe_sha256.has_value());
  EXPECT_EQ(read_ok("list_url = \"http://127.0.0.1:8080/list\"").list_url, "http://127.0.0.1:8080/list");
  EXPECT_EQ(read_ok("list_url = \"https://x\"\nlist_url = \"\"").list_url, "");
}

TEST(ReadConfig, TagsKeepTheFirstFiveNonEmptyCleanedPieces) {
  EXPECT_EQ(read_ok("tags = \"a, ,b,,c,d,e,f\"").tags, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(read_ok("tags = \"  twenty-one-characters-x\"").tags,  // blanks count before the trim
            (std::vector<std::string>{"twenty-one-charact"}));
  EXPECT_EQ(read_ok("tags = \"x\"\ntags = \"\"").tags, std::vector<std::string>{});
}

TEST(ReadConfig, NameAndDescriptionAreCleanedAndCut) {
  EXPECT_EQ(read_ok("name = \"" + std::string(60, 'n') + "\"").name, std::string(48, 'n'));
  EXPECT_EQ(read_ok("description = \"" + std::string(250, 'd') + "\"").description, std::string(200, 'd'));
}

TEST(ReadConfig, PvpAndLobbyWords) {
  const std::pair<std::string_view, PvpMode> modes[] = {
      {"off", PvpMode::Off}, {"opt-in", PvpMode::OptIn}, {"optin", PvpMode::OptIn},
      {"on", PvpMode::On},   {"teams", PvpMode::Teams},
  };
  for (const auto& [word, mode] : modes) {
    EXPECT_EQ(read_ok("pvp = \"" + std::string(word) + "\"").pvp, mode) << word;
  }
  EXPECT_EQ(read_ok("lobby = \"private\"").lobby, Lobby::Private);
  EXPECT_EQ(read_ok("lobby = \"public\"\nlobby = \"local\"").lobby, Lobby::Local);
  EXPECT_EQ(pvp_mode_name(PvpMode::OptIn), "opt-in");
  EXPECT_EQ(lobby_name(Lobby::Private), "private");
}

TEST(ReadConfig, ReportsTheFirstBadLineWithItsMessage) {
  const struct {
    std::string text;
    std::string message;
    std::uint64_t line;
  } cases[] = {
      {"port 7777", "expected key = value", 1},
      {"# one\n\n  # three\nport 7777", "expected key = value", 4},
      {"\r\n\r\nwhat = 1", "unknown key \"what\"", 3},
      {"Port = 7777", "unknown key \"Port\"", 1},
      {"= 7777", "unknown key \"\"", 1},
      {"port = \"7777\"", "port: \"\\\"7777\\\"\" is not a valid number", 1},
      {"port = 65536", "port: \"65536\" is not a valid number", 1},
      {"port = -1", "port: \"-1\" is not a valid number", 1},
      {"port = 1 000", "port: \"1 000\" is not a valid number", 1},
      {"port = ", "port: \"\" is not a valid number", 1},
      {"port = +", "port: \"+\" is not a valid number", 1},
      {"port = 0x10", "port: \"0x10\" is not a valid number", 1},
      {"voice_port = 70000", "voice_port: \"70000\" is not a valid number", 1},
      {"weather = 4294967296", "weather: \"4294967296\" is not a valid number", 1},
      {"clock_start = 1440", "clock_start must be 0..1439", 1},
      {"clock_start = 99999", "clock_start: \"99999\" is not a valid number", 1},
      {"max_players = 0", "max_players must be 1..16", 1},
      {"max_players = 17", "max_players must be 1..16", 1},
      {"max_players = 300", "max_players: \"300\" is not a valid number", 1},
      {"voice_range = 0.49", "voice_range must be 0.5..200 metres", 1},
      {"voice_range = 200.01", "voice_range must be 0.5..200 metres", 1},
      {"voice_range = NaN", "voice_range must be 0.5..200 metres", 1},
      {"voice_range = inf", "voice_range must be 0.5..200 metres", 1},
      {"voice_range = 1,5", "voice_range: \"1,5\" is not a valid number", 1},
      {"voice_range = e5", "voice_range: \"e5\" is not a valid number", 1},
      {"voice_range = 1e", "voice_range: \"1e\" is not a valid number", 1},
      {"voice_range = 0x1p3", "voice_range: \"0x1p3\" is not a valid number", 1},
      {"voice_range = infinite", "voice_range: \"infinite\" is not a valid number", 1},
      {"seconds_per_minute = 0", "seconds_per_minute must be above 0", 1},
      {"seconds_per_minute = -2", "seconds_per_minute must be above 0", 1},
      {"seconds_per_minute = nan", "seconds_per_minute must be above 0", 1},
      {"seconds_per_minute = -inf", "seconds_per_minute must be above 0", 1},
      {"seconds_per_minute = .", "seconds_per_minute: \".\" is not a valid number", 1},
      {"voice = \"true\"", "voice: expected true or false, got \"\\\"true\\\"\"", 1},
      {"voice = True", "voice: expected true or false, got \"True\"", 1},
      {"ambient = yes", "ambient: expected true or false, got \"yes\"", 1},
      {"bind = 0.0.0.0", "bind: expected a \"quoted string\"", 1},
      {"password = \"", "password: expected a \"quoted string\"", 1},
      {"motd = \"\\q\"", "motd: expected a \"quoted string\"", 1},
      {"motd = \"trailing\\\"", "motd: expected a \"quoted string\"", 1},
      {"record = 'x'", "record: expected a \"quoted string\"", 1},
      // A number sign inside quotes starts no comment, even in a bare value.
      {"port = 1 \"#\" 2", "port: \"1 \\\"#\\\" 2\" is not a valid number", 1},
      {"list_key_file = key.txt", "list_key_file: expected a \"quoted string\"", 1},
      {"name = name", "name: expected a \"quoted string\"", 1},
      {"description = 1", "description: expected a \"quoted string\"", 1},
      {"tags = a,b", "tags: expected a \"quoted string\"", 1},
      {"lobby = \"Public\"", "lobby: expected \"local\", \"private\" or \"public\", got \"Public\"", 1},
      {"lobby = local", "lobby: expected a \"quoted string\"", 1},
      {"pvp = \"ffa\"", "pvp: expected \"off\", \"opt-in\", \"on\" or \"teams\", got \"ffa\"", 1},
      {"list_url = \"HTTPS://x\"", "list_url: expected an https:// address, got \"HTTPS://x\"", 1},
      {"list_url = \"http://list.example/\"", "list_url: expected an https:// address, got \"http://list.example/\"",
       1},
      {"list_url = \"https://a b\"", "list_url: expected an https:// address, got \"https://a b\"", 1},
      {"exe_sha256 = \"abc\"", "exe_sha256: expected 64 hex digits", 1},
      {"exe_sha256 = abc", "exe_sha256: expected a \"quoted string\"", 1},
      {"list_key = \"k\"", "list_key: don't put the server key in this file; use ORVANE_LIST_KEY or list_key_file", 1},
      {"list_key = ", "list_key: don't put the server key in this file; use ORVANE_LIST_KEY or list_key_file", 1},
      {"admins = alice", "admins: expected a \"quoted string\"", 1},
      {"admins = \"" + std::string(25, 'a') + "\"", "admins: name \"" + std::string(25, 'a') + "\" is too long", 1},
      {"default_role = \"admin\"", "default_role: must be guest, player or moderator", 1},
      {"default_role = \"boss\"", "default_role: \"boss\" is not a role", 1},
      {"nodes.boss = \"x.*\"", "nodes.boss: \"boss\" is not a role", 1},
      {"nodes. = \"*\"", "nodes.: \"\" is not a role", 1},
      // The key is the file's own text: its control characters come out escaped.
      {"nodes.a\x1b[2Jb\rc = x", "nodes.a\\u{1b}[2Jb\\rc: expected a \"quoted string\"", 1},
      {"nodes.a\x7f = \"*\"", "nodes.a\\u{7f}: \"a\\u{7f}\" is not a role", 1},
      {"nodes.player = \"madeup.*\"", "nodes.player: unknown node \"madeup.*\"", 1},
      // Only the first bad line counts, even when a later one is bad too.
      {"port = 1\nport = x\nwhat = 2", "port: \"x\" is not a valid number", 2},
  };
  for (const auto& c : cases) {
    const auto result = read_config(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), (ConfigError{c.message, c.line})) << c.text;
  }
}

// The operator's README: its table of keys and its example file.
constexpr std::string_view README_KEYS_HEADING = "### Keys of orvane-server.toml";
using test::README_EXAMPLE_HEADING;

using test::after_heading;
using test::readme_lines;

// The first cell of every body row of the first table after `heading`, back-quotes removed.
std::vector<std::string> first_cells(const std::vector<std::string>& lines, std::string_view heading) {
  std::size_t i = after_heading(lines, heading);
  while (i < lines.size() && !lines[i].starts_with('|') && !lines[i].starts_with("#")) ++i;
  std::vector<std::string> cells;
  for (std::size_t row = 0; i < lines.size() && lines[i].starts_with('|'); ++i, ++row) {
    if (row < 2) continue;  // the header and the rule under it
    const std::string& line = lines[i];
    std::string cell = line.substr(1, line.find('|', 1) - 1);
    std::erase(cell, '`');
    cells.emplace_back(trim_white_space(cell));
  }
  return cells;
}

TEST(ReadmeConfigKeys, TheTableListsExactlyTheKeysTheReaderKnows) {
  const std::vector<std::string> lines = readme_lines();
  ASSERT_FALSE(lines.empty()) << "can't read " << ORVANE_README_FILE;
  const std::vector<std::string> listed = first_cells(lines, README_KEYS_HEADING);
  ASSERT_FALSE(listed.empty()) << "no table under \"" << README_KEYS_HEADING << "\" in " << ORVANE_README_FILE;

  const std::set<std::string> in_readme(listed.begin(), listed.end());
  EXPECT_EQ(in_readme.size(), listed.size()) << "a key is listed twice in the README";
  std::set<std::string> known;
  for (const std::string_view key : config_keys()) known.emplace(key);

  for (const std::string& key : known) {
    EXPECT_TRUE(in_readme.contains(key)) << "the reader knows \"" << key << "\"; the README's table lacks it";
  }
  for (const std::string& key : in_readme) {
    EXPECT_TRUE(known.contains(key)) << "the README's table lists \"" << key << "\"; the reader doesn't know it";
  }
}

TEST(ReadmeConfigKeys, TheExampleFileIsRead) {
  const auto text = test::fenced_block_after(readme_lines(), README_EXAMPLE_HEADING);
  ASSERT_TRUE(text) << "no example file under \"" << README_EXAMPLE_HEADING << "\"";
  const auto config = read_config(*text);
  EXPECT_TRUE(config.has_value()) << "line " << config.error().line << ": " << config.error().message;
}

TEST(ListUrl, AllowsHttpsAndLocalHttpOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://list.example/api", true},
      {"https://", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost:1", true},
      {"", false},
      {"HTTPS://list.example", false},
      {"http://list.example/", false},
      {"http://127.0.0.1/x", false},
      {"http://localhost/", false},
      // The port must end the authority: anything else could name another host.
      {"http://localhost:8080?k=v", true},
      {"http://127.0.0.1:9#frag", true},
      {"http://localhost:@remote-host/", false},
      {"http://localhost:80@remote-host/", false},
      {"http://127.0.0.1:80.remote-host/", false},
      {"http://127.0.0.1:", false},
      {"http://localhost:/x", false},
      {"http://localhost:8080\\@remote-host/", false},
      {"https://a\"b", false},
      {"https://a\tb", false},
      {"https://a\xc2\xa0"
       "b",
       false},  // no-break space
      {"https://a\xe3\x80\x80"
       "b",
       false},  // ideographic space
      {"https://a\xe2\x80\xa8"
       "b",
       false},                   // line separator
      {"https://a\xff", false},  // not UTF-8
  };
  for (const auto& [text, allowed] : cases) EXPECT_EQ(is_list_url_allowed(text), allowed) << text;
}

}  // namespace
}  // namespace orvane
