#include "server/players_file.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(players_file_text(one),
            "{\"players\":[{\"id\":1,\"name\":\"Ann\",\"role\":\"player\"}]}\n");
  std::vector<std::string> two{player_json_entry("Ann Lee", 1, "host"),
                               player_json_entry("Bo", 200, "guest")};
  EXPECT_EQ(players_file_text(two),
            "{\"players\":[{\"id\":1,\"name\":\"Ann Lee\",\"role\":\"host\"},"
            "{\"id\":200,\"name\":\"Bo\",\"role\":\"guest\"}]}\n");
}

TEST(PlayersFile, NamesAreEscapedAsJsonStrings) {
  EXPECT_EQ(player_json_entry("a\"b\\c", 3, "admin"),
            "{\"id\":3,\"name\":\"a\\\"b\\\\c\",\"role\":\"admin\"}");
  // Characters above 127 stay as their UTF-8 bytes.
  EXPECT_EQ(player_json_entry("Zoë", 2, "player"),
            "{\"id\":2,\"name\":\"Zoë\",\"role\":\"player\"}");
  // A control character can't break the JSON even if one ever reached a name.
  EXPECT_EQ(player_json_entry("a\nb", 4, "player"),
            "{\"id\":4,\"name\":\"a\\u000ab\",\"role\":\"player\"}");
}

}  // namespace
}  // namespace orvane
