/*
 * Checks the way from GitHub's JSON answer to the package to download: text is read into releases,
 * asset names are matched to a package kind, then one asset is picked from a release and one
 * release from a list. A last table covers which addresses may be used. Nothing here touches the
 * network, as answers are literals and releases come from small helpers. Reading is expected to be
 * lenient about single fields but to refuse text that isn't JSON, GitHub's error messages and bare
 * values.
 */
#include "supervisor/releases.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::supervisor {
namespace {

using nlohmann::json;

// The choosing tests depend on the name alone, so the address and size are fillers and there is no
// digest.
Asset asset_named(std::string name) { return Asset{std::move(name), "https://example.invalid/x", std::nullopt, 1}; }

// Takes the names by value so that each can be moved into its asset. The tag is stored unchecked,
// which lets tests use ones without a version.
Release release(std::string tag, std::vector<std::string> asset_names, bool draft = false, bool prerelease = false) {
  Release r;
  r.tag_name = std::move(tag);
  for (auto& name : asset_names) r.assets.push_back(asset_named(std::move(name)));
  r.draft = draft;
  r.prerelease = prerelease;
  return r;
}

// A bad field costs only that field and a bad element becomes a default one, so the list keeps its
// length and positions: three elements in, three releases out, even for the bare 17.
TEST(ReleaseList, ReadsEveryFieldAndDefaultsWhatIsMissingOrOfAnotherType) {
  const auto list = read_release_list(R"([
    {"tag_name": "v0.2.0", "draft": false, "prerelease": true, "body": "notes", "assets": [
      {"name": "Orvane-0.2.0-server-linux-x86_64.tar.gz", "browser_download_url": "https://h/a",
       "digest": "sha256:ABCdef01", "size": 1234},
      {"name": 7, "browser_download_url": null, "digest": "SHA256:abc", "size": 12.0},
      {"digest": "sha256:", "size": -1},
      "not an object"
    ]},
    {"tag_name": 3, "draft": "yes", "assets": {"name": "x"}},
    17
  ])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const Release& first = (*list)[0];
  EXPECT_EQ(first.tag_name, "v0.2.0");
  EXPECT_TRUE(first.prerelease);
  EXPECT_FALSE(first.draft);
  ASSERT_EQ(first.assets.size(), 4u);
  // The digest loses its "sha256:" prefix and is put in lower case. Its length isn't checked at
  // this stage, as the eight digits here show.
  EXPECT_EQ(first.assets[0], (Asset{"Orvane-0.2.0-server-linux-x86_64.tar.gz", "https://h/a", "abcdef01", 1234}));
  // A prefix in capitals is no digest; a fractional or negative size is 0.
  EXPECT_EQ(first.assets[1], Asset{});
  // "sha256:" alone gives an empty digest, which no file matches.
  EXPECT_EQ(first.assets[2], (Asset{"", "", std::string(), 0}));
  EXPECT_EQ(first.assets[3], Asset{});
  // The number as tag, the text as draft and the object as assets each fall back to the default.
  EXPECT_EQ((*list)[1], Release{});
  EXPECT_EQ((*list)[2], Release{});
}

// An object counts as GitHub's error only if its message is text and it has no tag_name. Otherwise
// it is read as a single release, even when no field is usable, as with {"message": 5}.
TEST(ReleaseList, AnswersThatAreNotAListOfReleases) {
  struct Case {
    std::string_view answer;
    std::string_view error;  // empty: read as one release
  };
  // In the raw literal, \n is a JSON escape, so the decoded message holds a real line feed. The
  // expected error shows it as a backslash and an n, keeping the text on one line.
  const Case cases[] = {
      {R"({"message": "API rate limit exceeded", "documentation_url": "x"})", "GitHub says: API rate limit exceeded"},
      {R"({"message": "two\nlines"})", "GitHub says: two\\nlines"},
      {R"({"message": "Not Found", "tag_name": "1.0.0"})", ""},
      {R"({"message": 5})", ""},
      {R"("releases")", "GitHub's answer has no releases"},
      {"42", "GitHub's answer has no releases"},
      {"null", "GitHub's answer has no releases"},
  };
  for (const auto& c : cases) {
    const auto list = read_release_list(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(list) << c.answer << ": " << list.error();
      EXPECT_EQ(list->size(), 1u) << c.answer;
    } else {
      ASSERT_FALSE(list) << c.answer;
      EXPECT_EQ(list.error(), c.error);
    }
  }
  // An empty list is a valid answer, not an error; there is just no newest release in it.
  const auto empty = read_release_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(newest_release(*empty, PackageKind::LinuxTarGz));
}

TEST(ReleaseList, TextThatIsNotJsonIsRefusedWithTheReadersMessageOnOneLine) {
  // Empty text, a web page, a list cut short, and a trailing comma followed by line feeds, which
  // must not reach the message.
  for (const std::string_view answer : {"", "<html>rate limited</html>", "[{\"tag_name\": \"1.0.0\"", "[1,]\n\n"}) {
    const auto list = read_release_list(answer);
    ASSERT_FALSE(list) << answer;
    EXPECT_TRUE(list.error().starts_with("GitHub's answer isn't JSON: ")) << list.error();
    EXPECT_EQ(list.error().find('\n'), std::string::npos) << list.error();
  }
}

// Each bad byte gets its own replacement character, U+FFFD, which is three bytes in UTF-8: two
// bytes in, six out. The rest of the tag is kept.
TEST(ReleaseList, BytesThatAreNotUtf8AreReplacedNotRefused) {
  const auto list = read_release_list("[{\"tag_name\": \"1.2.3-\xFF\xFE\"}]");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].tag_name, "1.2.3-\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Reading or freeing the value with one call per level would go 100000 calls deep. The outermost
// list has one element, itself a list and not an object, so it counts as one default release.
TEST(ReleaseList, DeeplyNestedAnswerIsReadWithoutExhaustingTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto list = read_release_list(deep);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 1u);
}

// Names are matched with case, by the "Orvane-" prefix and an ending that belongs to the kind.
// What lies between may not hold slashes, backslashes, colons or control characters.
TEST(AssetNames, AcceptedNamesPerPackageKind) {
  struct Case {
    std::string_view name;
    bool windows, linux;
  };
  // Two literals are split after the hex escape because the "b" would otherwise be read as another
  // hex digit. Bytes above 0x7f aren't refused as such: c2 9b decodes to a control character, c3
  // a9 to a letter.
  const Case cases[] = {
      {"Orvane-0.2.0-server-windows-x86_64.zip", true, false},
      {"Orvane-0.2.0-Multiplayer-Windows.zip", true, false},
      {"Orvane-0.2.0-server-linux-x86_64.tar.gz", false, true},
      // The prefix and the ending share the hyphen.
      {"Orvane-server-linux-x86_64.tar.gz", false, true},
      {"Orvane-Multiplayer-Windows.zip", true, false},
      {"Orvane-linux-x86_64.tar.gz", false, false},
      {"Orvane-0.2.0-server-windows-x86_64.ZIP", false, false},
      {"orvane-0.2.0-server-linux-x86_64.tar.gz", false, false},
      {"Orvane-0.2.0-server-linux-x86_64.tar.gz.sig", false, false},
      {"Orvane-../x-server-linux-x86_64.tar.gz", false, false},
      {"Orvane-..\\x-server-linux-x86_64.tar.gz", false, false},
      {"Orvane-C:x-server-linux-x86_64.tar.gz", false, false},
      {"Orvane-a\nb-server-linux-x86_64.tar.gz", false, false},
      {"Orvane-a\x7f"
       "b-server-linux-x86_64.tar.gz",
       false, false},
      {"Orvane-a\xc2\x9b"
       "b-server-linux-x86_64.tar.gz",
       false, false},  // a C1 control character
      {"Orvane-caf\xc3\xa9-server-linux-x86_64.tar.gz", false, true},
      {"", false, false},
  };
  // Each name is tried against both kinds, so a package for one system can't pass for the other.
  for (const auto& c : cases) {
    EXPECT_EQ(is_accepted_asset_name(c.name, PackageKind::WindowsZip), c.windows) << c.name;
    EXPECT_EQ(is_accepted_asset_name(c.name, PackageKind::LinuxTarGz), c.linux) << c.name;
  }
}

// matching_assets keeps the release's order, so the full package comes first there. pick_asset
// passes over it for the first server package, 1.0.0 and not 1.0.0b, and takes the full one only
// when there is no server package.
TEST(AssetChoice, PrefersTheServerPackageOverTheFullOneAndKeepsTheReleaseOrder) {
  const Release r =
      release("1.0.0", {"notes.txt", "Orvane-1.0.0-Multiplayer-Windows.zip", "Orvane-1.0.0-server-windows-x86_64.zip",
                        "Orvane-1.0.0-server-linux-x86_64.tar.gz", "Orvane-1.0.0b-server-windows-x86_64.zip"});
  const auto windows = matching_assets(r, PackageKind::WindowsZip);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0]->name, "Orvane-1.0.0-Multiplayer-Windows.zip");
  EXPECT_EQ(pick_asset(r, PackageKind::WindowsZip)->name, "Orvane-1.0.0-server-windows-x86_64.zip");
  EXPECT_EQ(pick_asset(r, PackageKind::LinuxTarGz)->name, "Orvane-1.0.0-server-linux-x86_64.tar.gz");

  const Release full_only = release("1.0.0", {"Orvane-1.0.0-Multiplayer-Windows.zip"});
  EXPECT_EQ(pick_asset(full_only, PackageKind::WindowsZip)->name, "Orvane-1.0.0-Multiplayer-Windows.zip");
  EXPECT_FALSE(pick_asset(full_only, PackageKind::LinuxTarGz));
}

TEST(NewestRelease, SkipsDraftsPrereleasesUnversionedTagsAndReleasesWithoutAPackage) {
  const std::string linux_pkg = "Orvane-x-server-linux-x86_64.tar.gz";
  // Each of the four highest or unversioned tags is ruled out for Linux by one fact alone. Among
  // the rest, parts compare as numbers: 1.10.0 beats 1.9.9, which comparing text would reverse.
  // List order doesn't help, as the winner sits in the middle.
  const std::vector<Release> releases = {
      release("v9.0.0", {linux_pkg}, /*draft=*/true),
      release("8.0.0", {linux_pkg}, false, /*prerelease=*/true),
      release("nightly", {linux_pkg}),
      release("7.0.0", {"Orvane-x-server-windows-x86_64.zip"}),
      release("1.2.0", {linux_pkg}),
      release("1.10.0", {linux_pkg}),
      release("1.9.9", {linux_pkg}),
  };
  const auto newest = newest_release(releases, PackageKind::LinuxTarGz);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->tag_name, "1.10.0");
  EXPECT_EQ(newest_release(releases, PackageKind::WindowsZip)->tag_name, "7.0.0");
}

// A leading "v" doesn't affect the version, so these two tie. Both orders are tried: replacing the
// kept release only on a strictly higher version would fail both.
TEST(NewestRelease, AmongEqualVersionsTheLaterInTheListWins) {
  const std::string pkg = "Orvane-1.2.0-server-linux-x86_64.tar.gz";
  Release plain = release("1.2.0", {pkg});
  Release with_v = release("v1.2.0", {pkg});
  EXPECT_EQ(newest_release({plain, with_v}, PackageKind::LinuxTarGz)->tag_name, "v1.2.0");
  EXPECT_EQ(newest_release({with_v, plain}, PackageKind::LinuxTarGz)->tag_name, "1.2.0");
}

TEST(ReleaseAddresses, HttpsEverywherePlainHttpOnlyForThisMachineWithAPort) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.invalid/repos/x/y/releases?per_page=10", true},
      {"http://127.0.0.1:8080/releases", true},
      {"http://localhost:1/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080?x=1", true},
      {"http://127.0.0.1/releases", false},
      {"http://127.0.0.1:/releases", false},
      {"http://127.0.0.1:80@elsewhere.invalid/", false},
      {"http://127.0.0.1:123456/", false},
      {"http://example.invalid/", false},
      {"ftp://127.0.0.1:21/", false},
      {"file:///etc/passwd", false},
      {"-o/tmp/x", false},
      {"https://a b", false},
      {"https://a\"b", false},
      {"https://a\nb", false},
      {"HTTPS://upper.invalid/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_release_url(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace orvane::supervisor
