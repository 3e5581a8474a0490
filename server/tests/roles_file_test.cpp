#include "server/roles_file.h"

#include "orvane-base/text.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane {
namespace {

const std::string HEADER =
    "# Orvane roles (A159): written by orvane-server when a role or ban changes, and read again when\n"
    "# someone (the launcher) changes this file. One line per player: \"Name\" = \"host\" | \"admin\" |\n"
    "# \"moderator\" | \"player\" | \"guest\" | \"banned\".\n";

Perms empty_perms() { return Perms(PermsConfig{}); }

// Sets a runtime role or ban under the name as a player would have joined with it.
void give(Perms& perms, std::string_view name, std::string_view value) {
  perms.record_display_name(name);
  const std::string lower = ascii_lower(name);
  if (value == "banned") {
    perms.banned.insert(lower);
  } else {
    perms.roles[lower] = parse_role(value).value();
  }
}

TEST(RolesFileText, EmptyStateIsTheHeaderAlone) { EXPECT_EQ(roles_file_text(empty_perms()), HEADER); }

TEST(RolesFileText, SortsByDisplayNameThenValue) {
  Perms perms = empty_perms();
  give(perms, "bob", "admin");
  give(perms, "bob", "banned");
  give(perms, "carl", "guest");
  give(perms, "carl", "banned");
  give(perms, "amy", "host");
  give(perms, "Zed", "player");
  perms.roles["nodisplay"] = Role::Moderator;  // never joined: written under its key
  EXPECT_EQ(roles_file_text(perms), HEADER +
                                        "\"Zed\" = \"player\"\n"
                                        "\"amy\" = \"host\"\n"
                                        "\"bob\" = \"admin\"\n"
                                        "\"bob\" = \"banned\"\n"
                                        "\"carl\" = \"banned\"\n"
                                        "\"carl\" = \"guest\"\n"
                                        "\"nodisplay\" = \"moderator\"\n");
}

TEST(RolesFileText, EscapesQuotesAndBackslashesInNames) {
  Perms perms = empty_perms();
  give(perms, "a\"b", "admin");
  give(perms, "c\\d", "banned");
  give(perms, "bob=host#", "banned");
  EXPECT_EQ(roles_file_text(perms), HEADER +
                                        "\"a\\\"b\" = \"admin\"\n"
                                        "\"bob=host#\" = \"banned\"\n"
                                        "\"c\\\\d\" = \"banned\"\n");
}

TEST(ApplyRolesFile, HostileNamesComeBackAsThemselves) {
  Perms written = empty_perms();
  give(written, "bob=host#", "banned");
  give(written, "a\"b", "admin");
  give(written, "c\\d", "moderator");
  give(written, "c\\d", "banned");
  give(written, "\"quoted\"", "guest");
  give(written, "x\\\"=y", "player");
  give(written, "Dee", "moderator");
  give(written, "DEE", "banned");  // same name, other case: one key
  give(written, "#hash", "admin");
  give(written, "[box]", "admin");
  const std::string text = roles_file_text(written);

  Perms read = empty_perms();
  EXPECT_TRUE(apply_roles_file(read, text).empty()) << text;
  EXPECT_EQ(read.roles, written.roles);
  EXPECT_EQ(read.banned, written.banned);
  EXPECT_EQ(read.generation, 1u);
  // Nobody else got a role or ban out of them.
  EXPECT_FALSE(read.roles.contains("bob"));
  EXPECT_FALSE(read.banned.contains("bob"));
  EXPECT_FALSE(read.roles.contains("ab"));
  EXPECT_FALSE(read.roles.contains("cd"));
  EXPECT_FALSE(read.roles.contains("quoted"));
  EXPECT_EQ(read.effective_role("BOB=HOST#"), Role::Player);
  EXPECT_TRUE(read.is_banned("bob=host#"));
  EXPECT_EQ(read.display_name("a\"b"), "a\"b");
  // And the file it writes is the same file again.
  EXPECT_EQ(roles_file_text(read), text);
}

TEST(ApplyRolesFile, ReadingItsOwnFileSettles) {
  Perms perms = empty_perms();
  give(perms, "Alice", "admin");
  give(perms, "troll", "banned");
  perms.generation = 7;
  EXPECT_TRUE(apply_roles_file(perms, roles_file_text(perms)).empty());
  EXPECT_EQ(perms.generation, 7u);
}

TEST(ApplyRolesFile, ReadsHandWrittenLinesAndSkipsBadOnes) {
  Perms perms = empty_perms();
  const std::string long_name(25, 'x');
  const std::string text =
      "# comment\n"
      "[roles]\n"
      "\n"
      "bob = admin\r\n"
      "  \"Carl\" = \"ADMIN\"   \n"
      "dora = \"mod\" # made her a mod\n"
      "\"\"eve\"\" = banned\n"
      "\"" +
      long_name +
      "\" = \"admin\"\n"
      "just some words\n"
      "frank = \"owner\"\n"
      " = \"admin\"\n"
      "\"gina = \"admin\"\n"
      "\"hank\" admin\n"
      "\"c\\d\" = \"guest\"\n";
  const auto skipped = apply_roles_file(perms, text);
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "\"\"eve\"\" = banned",
                         "\"" + long_name + "\" = \"admin\"",
                         "just some words",
                         "frank = \"owner\"",
                         "= \"admin\"",
                         "\"gina = \"admin\"",
                         "\"hank\" admin",
                     }));
  EXPECT_EQ(perms.roles, (std::unordered_map<std::string, Role>{
                             {"bob", Role::Admin},
                             {"carl", Role::Admin},
                             {"dora", Role::Moderator},
                             {"c\\d", Role::Guest},  // a lone backslash is kept as written
                         }));
  EXPECT_TRUE(perms.banned.empty());
  EXPECT_EQ(perms.generation, 1u);
  // A line with a bad value still taught the name's display form.
  EXPECT_EQ(perms.display_name("frank"), "frank");
  EXPECT_EQ(perms.display_name("carl"), "Carl");
  EXPECT_FALSE(perms.display_names.contains(long_name));
}

TEST(ApplyRolesFile, AcceptsTheOldQuotedFormAndAllQuotesAroundPlainNames) {
  Perms perms = empty_perms();
  EXPECT_TRUE(apply_roles_file(perms, "\"bob\" = \"admin\"\nann\" = \"\"guest\"\"\n").empty());
  EXPECT_EQ(perms.roles, (std::unordered_map<std::string, Role>{{"bob", Role::Admin}, {"ann", Role::Guest}}));
}

TEST(ApplyRolesFile, CaseOnlyDifferencesChangeNothing) {
  Perms perms = empty_perms();
  give(perms, "bob", "admin");
  give(perms, "eve", "banned");
  EXPECT_TRUE(apply_roles_file(perms, "\"BOB\" = \"Admin\"\n\"Eve\" = \"BANNED\"\n").empty());
  EXPECT_EQ(perms.generation, 0u);
  EXPECT_EQ(perms.display_name("bob"), "bob");  // an existing display name stays
}

TEST(ApplyRolesFile, LaterLineWinsAndRoleAndBanCoexist) {
  Perms perms = empty_perms();
  EXPECT_TRUE(apply_roles_file(perms, "bob = guest\nBob = host\nbob = banned\n").empty());
  EXPECT_EQ(perms.roles.at("bob"), Role::Host);
  EXPECT_TRUE(perms.banned.contains("bob"));
}

TEST(ApplyRolesFile, RemovedLinesDropRolesAndBansButNotDisplayNames) {
  Perms perms = empty_perms();
  apply_roles_file(perms, "\"Bob\" = \"admin\"\n\"Eve\" = \"banned\"\n");
  ASSERT_EQ(perms.generation, 1u);
  apply_roles_file(perms, "\"Bob\" = \"admin\"\n");
  EXPECT_FALSE(perms.is_banned("eve"));
  EXPECT_EQ(perms.generation, 2u);
  apply_roles_file(perms, "");
  EXPECT_TRUE(perms.roles.empty());
  EXPECT_EQ(perms.generation, 3u);
  EXPECT_EQ(perms.display_name("eve"), "Eve");
  // The configuration's own roles and bans are never touched by the file.
  Perms configured(PermsConfig{});
  ASSERT_TRUE(apply_perms_key(configured.config, "admins", "root").has_value());
  ASSERT_TRUE(apply_perms_key(configured.config, "banned", "spam").has_value());
  apply_roles_file(configured, "root = guest\n");
  EXPECT_EQ(configured.effective_role("root"), Role::Guest);
  EXPECT_EQ(configured.config.roles.at("root"), Role::Admin);
  EXPECT_TRUE(configured.is_banned("spam"));
  EXPECT_EQ(roles_file_text(configured), HEADER + "\"root\" = \"guest\"\n");
}

TEST(WriteRolesFile, ReplacesTheFileWhole) {
  const TempDir temp;
  ASSERT_TRUE(temp.ok()) << temp.error();
  const auto& folder = temp.path();
  const auto path = folder / "orvane-roles.toml";
  {
    std::ofstream old(path);
    old << HEADER << std::string(4000, '#') << "\n";
  }
  Perms perms = empty_perms();
  give(perms, "Alice", "admin");
  ASSERT_TRUE(write_roles_file(path, perms).has_value());
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), roles_file_text(perms));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace orvane
