#include "server/players_file.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(PlayersFile, EmptyListIsFifteenBytes) {
  std::string text = players_file_text({});
  EXPECT_EQ(text, "{\"players\":[]}\n");
  EXPECT_EQ(text.size(), 15u);
}

TEST(PlayersFile, ListsPlayersInGivenOrderWithoutWhiteSpace) {
  std::vector<std::string> one{player_json_entry("Ann", 1, "player")};
  EXPECT_EQ(players_file_text(one), "{\"players\":[{\"id\":1,\"name\":\"Ann\",\"role\":\"player\"}]}\n");
  std::vector<std::string> two{player_json_entry("Ann Lee", 1, "host"), player_json_entry("Bo", 200, "guest")};
  EXPECT_EQ(players_file_text(two),
            "{\"players\":[{\"id\":1,\"name\":\"Ann Lee\",\"role\":\"host\"},"
            "{\"id\":200,\"name\":\"Bo\",\"role\":\"guest\"}]}\n");
}

TEST(PlayersFile, NamesAreEscapedAsJsonStrings) {
  EXPECT_EQ(player_json_entry("a\"b\\c", 3, "admin"), "{\"id\":3,\"name\":\"a\\\"b\\\\c\",\"role\":\"admin\"}");
  // Characters above 127 stay as their UTF-8 bytes.
  EXPECT_EQ(player_json_entry("Zoë", 2, "player"), "{\"id\":2,\"name\":\"Zoë\",\"role\":\"player\"}");
  // A control character can't break the JSON even if one ever reached a name.
  EXPECT_EQ(player_json_entry("a\nb", 4, "player"), "{\"id\":4,\"name\":\"a\\u000ab\",\"role\":\"player\"}");
}

// The file stands for a folder the writer can't replace until it goes (as a full disk or a
// folder made read-only by hand would, but also for root).
TEST(PlayersFileWriter, WritesOnlyChangesAndRetriesAFailedWriteUntilItSucceeds) {
  namespace fs = std::filesystem;
  const TempDir temp;
  ASSERT_TRUE(temp.ok()) << temp.error();
  const fs::path& folder = temp.path();
  fs::create_directories(folder / "orvane-server-players.json" / "blocker");
  const fs::path path = folder / "orvane-server-players.json";
  const auto read = [&] {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  const std::string ann = players_file_text(std::vector<std::string>{player_json_entry("Ann", 1, "player")});

  PlayersFileWriter writer(path);
  EXPECT_FALSE(writer.update(ann));
  EXPECT_FALSE(writer.update(ann));
  fs::remove_all(path);
  EXPECT_TRUE(writer.update(ann));  // the same text as before, yet never written
  EXPECT_EQ(read(), ann);

  // Unchanged text is not written again; a changed one is.
  std::ofstream(path) << "touched by hand";
  EXPECT_TRUE(writer.update(ann));
  EXPECT_EQ(read(), "touched by hand");
  EXPECT_TRUE(writer.update(players_file_text({})));
  EXPECT_EQ(read(), "{\"players\":[]}\n");
}

}  // namespace
}  // namespace orvane
