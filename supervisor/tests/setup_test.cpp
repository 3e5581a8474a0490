/*
 * Checks how the supervisor turns its command line and config text into settings, mostly through
 * tables of inputs and expected results. The first tests cover the single parsers for options,
 * bools, numbers and config lines; later ones pass the same kinds of input to resolve_settings,
 * which fills a Setup. The process id is handed in as a plain number, which makes the jitter
 * derived from it predictable. Only the last test touches the disk, with links and leftover
 * programs in a temporary folder.
 */
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/setup.h"
#include "supervisor/tests/support.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(SupervisorOptions, AValueIsTheArgumentAfterTheFirstOccurrenceWhateverItIs) {
  // The first "--log" takes "--check" as its value although that looks like an option. The second
  // "--log" has nothing after it, which doesn't matter because the first occurrence decides.
  const Args args = {"orvane-supervisor", "--log", "--check", "--config", "a.toml", "--config", "b.toml", "--log"};
  EXPECT_EQ(option_value(args, "--config"), "a.toml");
  EXPECT_EQ(log_option(args), "--check");
  EXPECT_TRUE(has_flag(args, "--check"));  // the log's value also counts as the flag
  // An option at the very end has no value and counts as absent. In the next check the search
  // starts at index 0, so the second "--config" is the value of the first.
  EXPECT_EQ(option_value(Args{"x", "--config"}, "--config"), std::nullopt);
  EXPECT_EQ(option_value(Args{"--config", "--config"}, "--config"), "--config");
  EXPECT_FALSE(has_flag(args, "--Check"));
  EXPECT_TRUE(has_flag(Args{"--version"}, "--version"));  // the program name takes part
}

TEST(SupervisorSettings, BoolsAndNumbersAreReadStrictly) {
  for (const char* yes : {"on", "yes", "true"}) EXPECT_TRUE(parse_bool(yes)) << yes;
  // Anything but the three exact lower-case words is false, without trimming and without an error.
  for (const char* no : {"True", "ON", "1", " on", "false", ""}) EXPECT_FALSE(parse_bool(no)) << no;

  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // A leading plus is allowed but needs a digit after it, while a minus or a trailing space is
  // refused. 18446744073709551615 is the largest 64-bit value; one more is refused instead of
  // wrapping to 0.
  const Case numbers[] = {{"60", 60},
                          {"+7", 7},
                          {"0", 0},
                          {"", std::nullopt},
                          {"+", std::nullopt},
                          {"-", std::nullopt},
                          {"-5", std::nullopt},
                          {"5 ", std::nullopt},
                          {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", std::nullopt},
                          {"abc", std::nullopt}};
  for (const auto& c : numbers) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
}

TEST(SupervisorSettings, ConfLinesTakeKeyAndValueBeforeTheComment) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* line;
    Entry entry;
  };
  // The comment is cut before quotes are looked at: the "quoted" line shrinks to a lone quote
  // mark, which is then stripped to nothing. A "#" needs no space before it, so the url loses its
  // end. The first "=" splits the line, and an empty key is still an entry.
  const Case cases[] = {
      {"auto_update = yes # comment", Entry{{"auto_update", "yes"}}},
      {"check_every_minutes = \"30\"", Entry{{"check_every_minutes", "30"}}},
      {"  releases_url=https://x/y#frag  ", Entry{{"releases_url", "https://x/y"}}},
      {"name = \"\"a b\"\"\r", Entry{{"name", "a b"}}},
      {"quoted = \" # not inside\"", Entry{{"quoted", ""}}},
      {"= value", Entry{{"", "value"}}},
      {"a = b = c", Entry{{"a", "b = c"}}},
      {"no equals sign", std::nullopt},
      {"# auto_update = on", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_conf_line(c.line), c.entry) << c.line;
  // Of the five lines, the blank one and "nothing" give no entry, which leaves three.
  EXPECT_EQ(parse_conf("a=1\n\nb = 2\r\nnothing\nc=3").size(), 3u);
}

TEST(SupervisorSettings, TheCommandLineWinsOverTheFileAndTheLastFileEntryDecides) {
  struct Case {
    const char* what;
    Args args;
    std::string conf;
    bool test_mode;
    bool auto_update;
    std::chrono::seconds interval;
    std::string url;
  };
  const std::uint64_t pid = 1234;  // jitter 34 s
  const std::string builtin(default_releases_url);
  // Intervals are minutes times 60 plus the jitter: the default gives 3600 + 34 = 3634, 30 minutes
  // give 1834, and the floor of 15 gives 934. Test mode drops the jitter, so 5 minutes are exactly
  // 300. The huge value has to be clamped before it is multiplied, since the product wouldn't fit
  // in 64 bits.
  const Case cases[] = {
      {"defaults", {}, "", false, false, 3634s, builtin},
      {"the last auto_update line", {}, "auto_update = on\nauto_update = off\n", false, false, 3634s, builtin},
      {"auto_update with a comment", {}, "auto_update = yes # please", false, true, 3634s, builtin},
      {"capitals are off", {}, "auto_update = True", false, false, 3634s, builtin},
      {"--no-update wins", {"--no-update"}, "auto_update = true", false, false, 3634s, builtin},
      {"quoted minutes", {}, "check_every_minutes = \"30\"", false, false, 1834s, builtin},
      {"at least 15 minutes", {"--every-minutes", "5"}, "", false, false, 934s, builtin},
      {"test mode: no floor of 15, no jitter", {"--every-minutes", "5"}, "", true, false, 300s, builtin},
      {"test mode: at least a minute", {"--every-minutes", "0"}, "", true, false, 60s, builtin},
      {"an unreadable option does not consult the file",
       {"--every-minutes", "abc"},
       "check_every_minutes = 20",
       true,
       false,
       3600s,
       builtin},
      {"an option without value counts as absent",
       {"--every-minutes"},
       "check_every_minutes = 20",
       true,
       false,
       1200s,
       builtin},
      {"the option wins over the file",
       {"--every-minutes", "2", "--releases-url", "https://a/b"},
       "check_every_minutes = 20\nreleases_url = https://c/d",
       true,
       false,
       120s,
       "https://a/b"},
      {"a url loses its # part", {}, "releases_url = https://c/d?x=1#top", false, false, 3634s, "https://c/d?x=1"},
      {"huge minutes are clamped",
       {"--every-minutes", "18446744073709551615"},
       "",
       true,
       false,
       std::chrono::seconds(max_check_minutes * 60),
       builtin},
  };
  for (const auto& c : cases) {
    // The namespace is spelled out because GoogleTest's Test class has a member named Setup, which
    // the plain name would find inside a test body. A fresh object per case keeps one result from
    // leaking into the next.
    supervisor::Setup setup;
    Args args = c.args;
    args.insert(args.begin(), "orvane-supervisor");
    resolve_settings(setup, args, c.conf, c.test_mode, pid);
    EXPECT_EQ(setup.auto_update, c.auto_update) << c.what;
    EXPECT_EQ(setup.check_interval, c.interval) << c.what;
    EXPECT_EQ(setup.releases_url, c.url) << c.what;
  }
}

TEST(SupervisorSettings, HealthFirstCheckAndPackageKind) {
  struct Case {
    Args args;
    bool test_mode;
    std::chrono::seconds health, first_check;
    PackageKind kind;
  };
  // With pid 334 the normal first check is 120 + 34 = 154 s. --first-check-seconds takes effect
  // only in test mode, where an unreadable value gives 5 s; --health-seconds works in both modes
  // and falls back to 30 s.
  const Case cases[] = {
      {{}, false, 30s, 154s, PackageKind::LinuxTarGz},
      {{"--health-seconds", "2", "--first-check-seconds", "0"}, false, 2s, 154s, PackageKind::LinuxTarGz},
      {{"--health-seconds", "x", "--first-check-seconds", "0"}, true, 30s, 0s, PackageKind::LinuxTarGz},
      {{"--first-check-seconds", "-1"}, true, 30s, 5s, PackageKind::LinuxTarGz},
      {{"--package", "zip"}, false, 30s, 154s, PackageKind::WindowsZip},
      {{"--package", "windows"}, false, 30s, 154s, PackageKind::WindowsZip},
      {{"--package", "tar"}, false, 30s, 154s, PackageKind::LinuxTarGz},
      {{"--package", "LINUX"}, false, 30s, 154s, PackageKind::LinuxTarGz},
  };
  for (const auto& c : cases) {
    supervisor::Setup setup;
    resolve_settings(setup, c.args, "", c.test_mode, 334);
    EXPECT_EQ(setup.health_period, c.health);
    EXPECT_EQ(setup.first_check_delay, c.first_check);
    EXPECT_EQ(setup.package, c.kind);
  }
}

TEST(SupervisorSettings, TheFirstLineSaysWhyUpdatesAreOff) {
  supervisor::Setup setup;
  setup.auto_update = true;
  // 900 + 299 = 1199 s is just short of 20 minutes, so the text must round down to 19.
  setup.check_interval = 15 * 60s + 299s;
  EXPECT_EQ(auto_update_text(setup, true), "on, every 19 min");
  // A config that isn't beside the programs is the reason shown whether auto_update is on or off.
  EXPECT_EQ(auto_update_text(setup, false), "off: the config isn't beside the programs");
  setup.auto_update = false;
  EXPECT_EQ(auto_update_text(setup, true), "off: updates when asked (--update-now, or type update)");
  EXPECT_EQ(auto_update_text(setup, false), "off: the config isn't beside the programs");
}

TEST(SupervisorSettings, TheUsageHasSeventeenLines) {
  const std::string usage = usage_text();
  // Counting line feeds equals counting lines only because the text ends with one, which the next
  // check confirms. A new usage line means changing this number.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 17);
  EXPECT_TRUE(usage.ends_with("(at least 15)\n"));
}

TEST(SupervisorPaths, CanonicalPathsAndTheBesideTest) {
  test::TempDir dir;
  test::write_file(dir / "a/orvane-server.toml", "");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  // The path goes through the link, back up and through the link again; it must come out as the
  // real file under "a", with no link or ".." left in it.
  const auto canonical = canonical_path(dir / "link/../link/orvane-server.toml");
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(*canonical, std::filesystem::canonical(dir / "a/orvane-server.toml"));
  EXPECT_FALSE(canonical_path(dir / "missing"));
  EXPECT_FALSE(canonical_path(""));
  // Two spellings of one folder count as beside each other, so the comparison can't be on the text
  // of the paths. A missing folder gives false, not an error.
  EXPECT_TRUE(is_beside(dir / "link", dir / "a/."));
  EXPECT_FALSE(is_beside(dir / "a", dir / "b"));
  EXPECT_FALSE(is_beside(dir / "a", dir / "missing"));

  test::write_file(dir / "a/orvane-server.old", "old");
  test::write_file(dir / "a/orvane-supervisor.old", "old");
  test::write_file(dir / "a/other.old", "kept");
  remove_old_programs(dir / "a");
  // A folder that doesn't exist must be tolerated: an exception here would fail the test.
  remove_old_programs(dir / "missing");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/orvane-server.old"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a/orvane-supervisor.old"));
  // Cleaning up goes by the two program names, not by the ".old" ending, so an operator's own file
  // survives.
  EXPECT_TRUE(std::filesystem::exists(dir / "a/other.old"));
}

}  // namespace
}  // namespace orvane::supervisor
