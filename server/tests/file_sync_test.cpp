// Which files wait for the disk: the roles file holds data and is synced; the players file is
// a status file rewritten on every change from the game loop, so it never waits.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "server/perms.h"
#include "server/players_file.h"
#include "server/roles_file.h"
#include "testing/temp_dir.h"

namespace {
std::atomic<int> g_syncs{0};
}  // namespace

// Stands in for the C library's fsync in this test program, counting the calls on the way.
extern "C" int fsync(int fd) {
  g_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(FileSync, ThePlayersFileNeverWaitsForTheDiskWhileTheRolesFileDoes) {
  const TempDir temp;
  ASSERT_TRUE(temp.ok()) << temp.error();
  const fs::path& folder = temp.path();

  PlayersFileWriter players(folder / "orvane-server-players.json");
  const int before_players = g_syncs.load();
  ASSERT_TRUE(players.update(players_file_text(std::vector<std::string>{player_json_entry("Ann", 1, "player")})));
  ASSERT_TRUE(players.update(players_file_text({})));
  EXPECT_EQ(g_syncs.load(), before_players);

  Perms perms{PermsConfig{}};
  const int before_roles = g_syncs.load();
  ASSERT_TRUE(write_roles_file(folder / "orvane-roles.toml", perms).has_value());
  EXPECT_GE(g_syncs.load(), before_roles + 2);  // the file, then the folder holding the rename
}

}  // namespace
}  // namespace orvane
