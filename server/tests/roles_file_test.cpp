#include "server/roles_file.h"

#include "orvane-base/text.h"
#include "server/loop.h"
#include "server/server.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
  EXPECT_EQ(skipped.more, 0u);
  EXPECT_EQ(skipped.shown, (std::vector<std::string>{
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

// An editor's byte order mark is no part of a name, at the start of the file or of a later line
// (two saved files joined), so its ban holds; and the file the server writes back has none.
TEST(ApplyRolesFile, AByteOrderMarkAtTheStartOfAnyLineIsNoPartOfTheName) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& text : {
           bom + "\"Mallory\" = \"banned\"\r\nbob = admin\r\n",
           bom + "Mallory = banned\nbob = admin\n",
           "bob = admin\n" + bom + "\"Mallory\" = \"banned\"\n",
           bom + "bob = admin\r\n" + bom + "Mallory = banned\r\n",
           "bob = admin\n" + bom + bom + "  \"Mallory\" = \"banned\"",
       }) {
    SCOPED_TRACE(debug_quote(text));
    Perms perms = empty_perms();
    EXPECT_TRUE(apply_roles_file(perms, text).empty());
    EXPECT_TRUE(perms.is_banned("mallory"));
    EXPECT_EQ(perms.display_name("mallory"), "Mallory");
    EXPECT_EQ(roles_file_text(perms), HEADER + "\"Mallory\" = \"banned\"\n\"bob\" = \"admin\"\n");
  }
  // Inside the quotes it is a character of the name, so a name that holds one reads back as
  // it was written; a mark alone is an empty line.
  Perms perms = empty_perms();
  perms.record_display_name(bom + "ann");
  perms.roles[bom + "ann"] = Role::Guest;
  const std::string written = roles_file_text(perms);
  EXPECT_TRUE(apply_roles_file(perms, written + bom + "\n" + bom).empty());
  EXPECT_EQ(perms.roles, (std::unordered_map<std::string, Role>{{bom + "ann", Role::Guest}}));
  EXPECT_EQ(roles_file_text(perms), written);
}

// A comment saved in a legacy encoding costs only its own line; each line that is not UTF-8
// is named with its bad bytes replaced.
TEST(ApplyRolesFile, LinesThatAreNotUtf8AreSkippedAndTheRestApplies) {
  Perms perms = empty_perms();
  const auto skipped = apply_roles_file(perms,
                                        "# Caf\xE9 regulars\n"
                                        "\"Ann\" = \"admin\"\n"
                                        "  \"Jos\xE9\" = \"banned\"  \n"
                                        "\"Mallory\" = \"banned\" # since M\xE4rz\n"
                                        "\"Zo\xC3\xAB\" = \"guest\"\n");
  EXPECT_EQ(skipped.shown, (std::vector<std::string>{
                               "# Caf\uFFFD regulars",
                               "\"Jos\uFFFD\" = \"banned\"",
                               "\"Mallory\" = \"banned\" # since M\uFFFDrz",
                           }));
  EXPECT_EQ(skipped.more, 0u);
  EXPECT_EQ(perms.roles, (std::unordered_map<std::string, Role>{{"ann", Role::Admin}, {"zo\xC3\xAB", Role::Guest}}));
  EXPECT_TRUE(perms.banned.empty());
}

// Megabytes of junk name the first lines only, each cut short, and still apply the good ones.
TEST(ApplyRolesFile, AFileOfJunkShowsTwentyShortLinesAndCountsTheRest) {
  std::string text = std::string(1 << 20, 'x') + "\n";
  text += std::string(300, '\xFF') + "\n";
  for (int i = 0; i < 100000; ++i) text += "junk " + std::to_string(i) + "\n";
  text += "\"Mallory\" = \"banned\"\n";
  Perms perms = empty_perms();
  const auto skipped = apply_roles_file(perms, text);
  ASSERT_EQ(skipped.shown.size(), SKIPPED_LINES_SHOWN);
  EXPECT_EQ(skipped.shown[0], std::string(SKIPPED_LINE_CHARS, 'x') + "\u2026");
  std::string replaced;
  for (std::size_t i = 0; i < SKIPPED_LINE_CHARS; ++i) replaced += "\uFFFD";
  EXPECT_EQ(skipped.shown[1], replaced + "\u2026");
  EXPECT_EQ(skipped.shown[2], "junk 0");
  EXPECT_EQ(skipped.shown.back(), "junk 17");
  EXPECT_EQ(skipped.more, 100000u + 2 - SKIPPED_LINES_SHOWN);
  EXPECT_TRUE(perms.is_banned("mallory"));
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

std::string file_text(const std::filesystem::path& path) {
  std::stringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

// The roles file as the main loop drives it, once a second, in a folder of its own.
class RolesFileWatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.ok()) << temp.error(); }

  // A role or ban given inside the server, as /ban and /role give them.
  void give_in_server(std::string_view name, std::string_view value) {
    give(server.perms, name, value);
    ++server.perms.generation;
  }

  // One once-a-second step; its console lines.
  std::vector<std::string> second(RolesFile& roles) { return roles.watch(server, 0).lines; }

  std::filesystem::path path() const { return temp.path() / "orvane-roles.toml"; }

  TempDir temp;
  Server server{Config{}, 0};
};

// Even root can't write into a folder that does not exist: the link points into one.
TEST_F(RolesFileWatch, AFailedWriteIsTriedEverySecondAndSaidOnceUntilItSucceeds) {
  const auto held = temp.path() / "held";
  std::filesystem::create_symlink("held/roles.toml", path());
  RolesFile roles(path());
  roles.read_at_start(server);
  roles.watch_from(server);

  const std::string cant_write = "can't write " + path().string() + ": No such file or directory";
  give_in_server("Bob", "banned");
  EXPECT_EQ(second(roles), std::vector<std::string>{cant_write});
  give_in_server("Ann", "admin");
  EXPECT_TRUE(second(roles).empty());
  EXPECT_TRUE(second(roles).empty());
  EXPECT_TRUE(roles.unsaved(server));

  std::filesystem::create_directory(held);
  EXPECT_TRUE(second(roles).empty());
  EXPECT_FALSE(roles.unsaved(server));
  EXPECT_EQ(file_text(held / "roles.toml"), roles_file_text(server.perms));

  // Once a write went through, the next failure is said again.
  std::filesystem::remove_all(held);
  give_in_server("Cy", "guest");
  EXPECT_EQ(second(roles), std::vector<std::string>{cant_write});
}

// A read that failed or skipped lines leaves the operator's text unread: before the server
// writes over it, the file is kept as orvane-roles.toml.old, and said once.
TEST_F(RolesFileWatch, KeepsTheOperatorsFileBeforeWritingOverOneItDidNotReadWhole) {
  const auto old = temp.path() / "orvane-roles.toml.old";
  const std::string kept =
      "roles: " + path().string() + " was not read whole, so it is kept as " + path().string() + ".old";
  const struct {
    std::string name;
    std::string text;
    bool keeps;
  } cases[] = {
      {"a comment that is not UTF-8", "# Caf\xE9\n\"Ann\" = \"admin\"\n", true},
      {"a line it could not read", "\"Ann\" = \"admin\"\nAnn is our best admin\n", true},
      {"a file read whole", "\xEF\xBB\xBF\"Ann\" = \"admin\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(old);
    { std::ofstream(path(), std::ios::binary) << c.text; }
    server = Server{Config{}, 0};
    RolesFile roles(path());
    roles.read_at_start(server);
    roles.watch_from(server);
    EXPECT_EQ(server.perms.effective_role("ann"), Role::Admin);

    give_in_server("Bob", "banned");
    EXPECT_EQ(second(roles), c.keeps ? std::vector<std::string>{kept} : std::vector<std::string>{});
    EXPECT_EQ(file_text(path()), roles_file_text(server.perms));
    EXPECT_EQ(std::filesystem::exists(old), c.keeps);
    if (c.keeps) {
      EXPECT_EQ(file_text(old), c.text);
    }

    // The file on disk is now the server's own: the next write keeps nothing.
    give_in_server("Cy", "guest");
    EXPECT_TRUE(second(roles).empty());
    if (c.keeps) {
      EXPECT_EQ(file_text(old), c.text);
    }
  }
}

// A second keep takes the next free name: each unreadable line the operator wrote is still in
// some file after both rewrites.
TEST_F(RolesFileWatch, ALaterKeepNeverReplacesAnEarlierOne) {
  const std::string first = "\"Zo\xEB\" = \"banned\"\n";
  { std::ofstream(path(), std::ios::binary) << first; }
  RolesFile roles(path());
  roles.read_at_start(server);
  roles.watch_from(server);
  give_in_server("Eve", "banned");
  const std::string kept = "roles: " + path().string() + " was not read whole, so it is kept as ";
  EXPECT_EQ(second(roles), std::vector<std::string>{kept + path().string() + ".old"});

  const std::string second_text = file_text(path()) + "\"Andr\xE9\" = \"banned\"\n";
  { std::ofstream(path(), std::ios::binary | std::ios::trunc) << second_text; }
  EXPECT_EQ(second(roles).size(), 2u);  // the skipped line, and that the file was read again
  EXPECT_TRUE(server.perms.is_banned("eve"));
  give_in_server("Trudy", "banned");
  EXPECT_EQ(second(roles), std::vector<std::string>{kept + path().string() + ".old.2"});

  EXPECT_EQ(file_text(temp.path() / "orvane-roles.toml.old"), first);
  EXPECT_EQ(file_text(temp.path() / "orvane-roles.toml.old.2"), second_text);
  EXPECT_EQ(file_text(path()), HEADER + "\"Eve\" = \"banned\"\n\"Trudy\" = \"banned\"\n");
}

// With every kept name taken, the operator's file is not written over: said once, tried again
// each second, and written once a name is free again.
TEST_F(RolesFileWatch, PastTheLastKeptNameTheFileIsLeftAsItIs) {
  for (int n = 1; n <= KEPT_ROLES_FILES; ++n) {
    std::ofstream(kept_roles_path(path(), n)) << "kept " << n << "\n";
  }
  EXPECT_EQ(kept_roles_path(path(), KEPT_ROLES_FILES), path().string() + ".old.9");
  const std::string operators = "\"Ann\" = \"admin\"\nAnn is our best admin\n";
  { std::ofstream(path(), std::ios::binary) << operators; }
  RolesFile roles(path());
  roles.read_at_start(server);
  roles.watch_from(server);

  give_in_server("Bob", "banned");
  EXPECT_EQ(second(roles), std::vector<std::string>{"can't write " + path().string() +
                                                    ": it was not read whole and " + path().string() + ".old to " +
                                                    path().string() +
                                                    ".old.9 already keep earlier files, so it is left as it is "
                                                    "until one of them is moved away"});
  EXPECT_TRUE(second(roles).empty());
  EXPECT_TRUE(roles.unsaved(server));
  EXPECT_EQ(file_text(path()), operators);
  for (int n = 1; n <= KEPT_ROLES_FILES; ++n) {
    EXPECT_EQ(file_text(kept_roles_path(path(), n)), "kept " + std::to_string(n) + "\n");
  }

  std::filesystem::remove(kept_roles_path(path(), 4));
  EXPECT_EQ(second(roles), std::vector<std::string>{"roles: " + path().string() +
                                                    " was not read whole, so it is kept as " + path().string() +
                                                    ".old.4"});
  EXPECT_FALSE(roles.unsaved(server));
  EXPECT_EQ(file_text(kept_roles_path(path(), 4)), operators);
  EXPECT_EQ(file_text(path()), roles_file_text(server.perms));
}

// A file that could not be read at all (here: far too large) is kept whole, at no cost.
TEST_F(RolesFileWatch, KeepsAFileItCouldNotReadAtAll) {
  const auto old = temp.path() / "orvane-roles.toml.old";
  std::ofstream(path()).close();
  std::filesystem::resize_file(path(), std::uintmax_t{1} << 30);
  RolesFile roles(path());
  roles.read_at_start(server);
  roles.watch_from(server);
  give_in_server("Bob", "banned");
  const auto lines = second(roles);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("kept as " + old.string())) << lines[0];
  EXPECT_EQ(std::filesystem::file_size(old), std::uintmax_t{1} << 30);
  EXPECT_EQ(file_text(path()), roles_file_text(server.perms));
}

}  // namespace
}  // namespace orvane
