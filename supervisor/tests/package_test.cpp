/*
 * Tests the package reader from its name and checksum helpers up to read_package on real archives.
 * The helpers are checked against tables of literal cases. The PackageTest cases build a folder in
 * a temporary directory, write its SHA256SUMS.txt, pack it with the system's tools and compare the
 * returned entries or the refusal text. Order matters there: the sums come after the last file
 * change unless a mismatch is the point, and an archive holds only what the folder held when it
 * was packed.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane-base/text.h"
#include "supervisor/package.h"
#include "supervisor/tests/support.h"

namespace orvane::supervisor {
namespace {

using test::make_executable;
using test::make_tar_gz;
using test::make_zip;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_file;
using test::write_sums;

// Backslashes count as slashes and "." parts vanish before the first remaining part is cut as the
// top folder: "././top/x" becomes top, x and then "x". An empty part, a ".." or a colon gives no
// name, and so does a path with nothing left below the top folder. "top/x/" ends in an empty part,
// so it yields nothing.
TEST(SanitizeEntryName, CutsTheTopFolderAndSkipsWhatCannotBeAPlainRelativeName) {
  struct Case {
    const char* raw;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"top/sub/file.txt", "sub/file.txt"},
      {"file.txt", std::nullopt},
      {"top/", std::nullopt},
      {"top/../x", std::nullopt},
      {"top/a:b", std::nullopt},
      {"top\\sub\\x", "sub/x"},
      {"./top/x", "x"},
      {"././top/x", "x"},
      {"top//x", std::nullopt},
      {"top/x/", std::nullopt},
      {"top/./x", "x"},
      {"top/a/./b/.", "a/b"},
      {"top\\.\\x", "x"},
      {".\\top\\x", "x"},
      {"top/./", std::nullopt},
      {"top/.", std::nullopt},
      {"top/a/../b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_entry_name(c.raw), c.name) << c.raw;
}

// What counts is whether the path ever climbs above the top folder, not where it ends.
// "top/a/../b" goes down to a and back to top, so it stays inside, though sanitize_entry_name
// gives it no name. "top/a/../../x" climbs one step further and leaves.
TEST(LeavesTopFolder, AbsoluteDrivePathsAndClimbingOutAreCaught) {
  struct Case {
    const char* raw;
    bool leaves;
  };
  const Case cases[] = {
      {"top/x", false},        {"top/a/../b", false}, {"file", false},          {"/etc/passwd", true},
      {"C:/Windows/x", true},  {"c:\\x", true},       {"../x", true},           {"top/../x", true},
      {"top/a/../../x", true}, {"./../x", true},      {"top\\..\\..\\x", true}, {"top/./../x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(leaves_top_folder(c.raw), c.leaves) << c.raw;

  struct LinkCase {
    const char* link;
    const char* target;
    bool leaves;
  };
  // A relative target starts from the folder that holds the link, not from the archive's root.
  // "../lib/y" seen from top/bin is top/lib/y, still inside, while "../y" seen from top lands
  // beside the top folder.
  const LinkCase links[] = {
      {"top/bin/x", "../lib/y", false}, {"top/x", "y", false},
      {"top/x", "sub/../y", false},     {"top/x", "../y", true},
      {"top/bin/x", "../../y", true},   {"top/x", "/etc/passwd", true},
      {"top/x", "C:/y", true},          {"x", "../y", true},
  };
  for (const auto& c : links)
    EXPECT_EQ(link_leaves_top_folder(c.link, c.target), c.leaves) << c.link << " -> " << c.target;
}

// A line needs exactly 64 hex digits, a blank, then a second blank or a star, then a name. Digits
// come back in lower case and the name is cleaned of "." parts and backslashes, but no top folder
// is cut, since sums are written relative to it.
TEST(ParseSums, ReadsTheUsualChecksumLines) {
  const std::string digest(64, 'a');
  const std::string upper(64, 'C');
  struct Case {
    std::string line;
    std::optional<SumsEntry> entry;
  };
  // Only carriage returns are trimmed from the end, so the blank after "file name" stays part of
  // the name. "./" has a valid digest but no name once its dot is dropped, so it gives no entry.
  const Case cases[] = {
      {digest + "  orvane-server", SumsEntry{"orvane-server", digest}},
      {digest + " *bin/x.dll\r\r", SumsEntry{"bin/x.dll", digest}},
      {upper + "  ./orvane-server", SumsEntry{"orvane-server", std::string(64, 'c')}},
      {digest + "  sub\\file name ", SumsEntry{"sub/file name ", digest}},
      {digest + "  .\\orvane-server", SumsEntry{"orvane-server", digest}},
      {digest + "  logs/./a.log", SumsEntry{"logs/a.log", digest}},
      {digest + "  ./", std::nullopt},
      {digest + " orvane-server", std::nullopt},
      {digest + "  ", std::nullopt},
      {digest + " ", std::nullopt},
      {std::string(63, 'a') + "  x", std::nullopt},
      {std::string(65, 'a') + "  x", std::nullopt},
      {std::string(63, 'a') + "g  x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sums_line(c.line), c.entry) << c.line;

  // Blank and unreadable lines are dropped without an error, the last line needs no line feed, and
  // a repeated name is kept: the result is a, b, a in file order.
  const auto all = parse_sums(digest + "  a\n\nnot a line\n" + digest + "  b\r\n" + digest + "  a");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].name, "b");
  EXPECT_EQ(all[2].name, "a");
}

// Other tests here write sums with sha256_hex itself, so these fixed digests are what tie it to
// the standard. The bytes 00 and 0f check that hex_lower pads each byte to two digits.
TEST(Sha256Hex, GivesTheStandardDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fff");
}

// A package folder on disk, packed by the real tools.
class PackageTest : public ::testing::Test {
 protected:
  // The archives' single top folder. tar_gz() and zip() repeat its name when packing, and expected
  // errors quote it, so they must change together.
  std::filesystem::path top() const { return dir_ / "src" / "Orvane-1.0.0"; }

  // The usual package: the server program, a library in a sub-folder, their sums.
  void make_usual() {
    write_file(top() / "orvane-server", "#!/bin/sh\nexit 0\n");
    make_executable(top() / "orvane-server");
    write_file(top() / "lib/readme.txt", "hello\n");
    // Runs last, because the sums must describe the finished files. Names are relative to top().
    write_sums(top(), {"orvane-server", "lib/readme.txt"});
  }

  // Packs the folder as it stands at the call. The name can be chosen so that it contradicts the
  // kind passed to read_package.
  std::filesystem::path tar_gz(std::string_view name = "pkg.tar.gz") {
    const auto path = dir_ / std::string(name);
    make_tar_gz(dir_ / "src", "Orvane-1.0.0", path);
    return path;
  }

  // extra holds further options for the zip tool, such as "-0" to store without compressing.
  std::filesystem::path zip(std::vector<std::string> extra = {}, std::string_view name = "pkg.zip") {
    const auto path = dir_ / std::string(name);
    make_zip(dir_ / "src", "Orvane-1.0.0", path, std::move(extra));
    return path;
  }

  // For packages that must be refused. ADD_FAILURE is used because the ASSERT macros can't return
  // from a function with a result. The test runs on, and the empty string then fails the caller's
  // comparison too.
  std::string error_of(const std::filesystem::path& path, PackageKind kind) {
    const auto read = read_package(path, kind, "orvane-server");
    if (read) {
      ADD_FAILURE() << "the package was taken";
      return {};
    }
    return read.error();
  }

  // GoogleTest makes a new fixture for each test, so tests don't see each other's folders.
  TempDir dir_;
};

TEST_F(PackageTest, AGzipTarAndAZipGiveTheSameCheckedFilesWithTheirExecutableFlag) {
  make_usual();
  // All three archives are packed before the first pass of the loop. "-fz" makes zip write Zip64
  // records even for small files, so that form is read as well.
  for (const auto& [path, kind] :
       {std::pair{tar_gz(), PackageKind::LinuxTarGz}, std::pair{zip(), PackageKind::WindowsZip},
        std::pair{zip({"-fz"}, "zip64.zip"), PackageKind::WindowsZip}}) {
    const auto entries = read_package(path, kind, "orvane-server");
    ASSERT_TRUE(entries) << path << ": " << entries.error();
    // Sorted because the order inside an archive is up to the tool that packed it.
    std::vector<PackageEntry> sorted = *entries;
    std::ranges::sort(sorted, {}, &PackageEntry::name);
    // Two entries: neither SHA256SUMS.txt nor the folders are handed back.
    ASSERT_EQ(sorted.size(), 2u) << path;
    EXPECT_EQ(sorted[0], (PackageEntry{"lib/readme.txt", "hello\n", false})) << path;
    EXPECT_EQ(sorted[1], (PackageEntry{"orvane-server", "#!/bin/sh\nexit 0\n", true})) << path;
  }
}

TEST_F(PackageTest, TheKindAloneDecidesTheFormat) {
  make_usual();
  const std::string not_zip = error_of(tar_gz("tar-named.zip"), PackageKind::WindowsZip);
  EXPECT_TRUE(not_zip.starts_with("not a zip: ")) << not_zip;
  const std::string not_tar = error_of(zip({}, "zip-named.tar.gz"), PackageKind::LinuxTarGz);
  EXPECT_TRUE(not_tar.starts_with("broken .tar.gz: ")) << not_tar;
  // A tar without gzip is not what a Linux package is.
  run_tool({"tar", "-cf", (dir_ / "plain.tar").string(), "Orvane-1.0.0"}, dir_ / "src");
  EXPECT_EQ(error_of(dir_ / "plain.tar", PackageKind::LinuxTarGz), "broken .tar.gz: it isn't gzip-compressed");
  EXPECT_EQ(error_of(dir_ / "missing.tar.gz", PackageKind::LinuxTarGz),
            "can't open the package: No such file or directory");
}

TEST_F(PackageTest, FilesThatDoNotPassTheirSumsRefuseTheWholePackage) {
  struct Case {
    const char* what;
    // Gets the top folder after make_usual() and before packing.
    std::function<void(const std::filesystem::path&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a changed file", [](const auto& t) { write_file(t / "lib/readme.txt", "hellO\n"); },
       "lib/readme.txt doesn't match its SHA-256 in SHA256SUMS.txt"},
      {"a file not listed", [](const auto& t) { write_file(t / "extra.txt", "x"); },
       "extra.txt is not in SHA256SUMS.txt"},
      {"a line with one blank",
       [](const auto& t) {
         // The line with one blank is dropped by the parser, so its file is reported as unlisted
         // rather than the sums as malformed.
         write_file(t / "SHA256SUMS.txt", sha256_hex("hello\n") + " lib/readme.txt\n" +
                                              sha256_hex("#!/bin/sh\nexit 0\n") + "  orvane-server\n");
       },
       "lib/readme.txt is not in SHA256SUMS.txt"},
      {"sums only in a sub-folder",
       [](const auto& t) { std::filesystem::rename(t / "SHA256SUMS.txt", t / "lib/SHA256SUMS.txt"); },
       "the package has no SHA256SUMS.txt"},
      {"no server program",
       [](const auto& t) {
         std::filesystem::remove(t / "orvane-server");
         // Sums are rewritten for what is left, so that the absent program is the only thing to
         // report.
         write_sums(t, {"lib/readme.txt"});
       },
       "the package has no orvane-server"},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder; otherwise extra.txt from one case would still be
    // packed in the next.
    std::filesystem::remove_all(dir_ / "src");
    make_usual();
    c.change(top());
    std::filesystem::remove(dir_ / "pkg.tar.gz");
    EXPECT_EQ(error_of(tar_gz(), PackageKind::LinuxTarGz), c.error) << c.what;
  }
}

TEST_F(PackageTest, SumsNamesWithDotSlashBackslashesOrUpperCaseDigitsMatch) {
  write_file(top() / "orvane-server", "server");
  write_file(top() / "sub/x.txt", "x");
  std::string upper = sha256_hex("x");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(top() / "SHA256SUMS.txt", sha256_hex("server") + " *./orvane-server\r\n" + upper + "  sub\\x.txt\n");
  const auto entries = read_package(tar_gz(), PackageKind::LinuxTarGz, "orvane-server");
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->size(), 2u);
}

TEST_F(PackageTest, APathOrLinkLeavingThePackageFolderRefusesThePackage) {
  make_usual();
  // Lies beside the top folder, so it is reachable only by climbing out or by an absolute path.
  write_file(dir_ / "src/evil.txt", "evil");
  // tar keeps names as given with -P; without it, it would strip the climb itself.
  run_tool({"tar", "-P", "-czf", (dir_ / "climb.tar.gz").string(), "Orvane-1.0.0", "Orvane-1.0.0/../evil.txt"},
           dir_ / "src");
  EXPECT_EQ(error_of(dir_ / "climb.tar.gz", PackageKind::LinuxTarGz),
            "\"Orvane-1.0.0/../evil.txt\" leaves the package's folder");

  run_tool({"tar", "-P", "-czf", (dir_ / "absolute.tar.gz").string(), "Orvane-1.0.0", (dir_ / "src/evil.txt").string()},
           dir_ / "src");
  EXPECT_EQ(error_of(dir_ / "absolute.tar.gz", PackageKind::LinuxTarGz),
            fmt::format("{} leaves the package's folder", debug_quote((dir_ / "src/evil.txt").string())));

  // From lib, two steps up lead out of Orvane-1.0.0 to src/evil.txt. Both archive kinds must
  // refuse the link.
  std::filesystem::create_symlink("../../evil.txt", top() / "lib/out");
  EXPECT_EQ(error_of(tar_gz(), PackageKind::LinuxTarGz), "\"Orvane-1.0.0/lib/out\" links out of the package's folder");
  EXPECT_EQ(error_of(zip(), PackageKind::WindowsZip), "\"Orvane-1.0.0/lib/out\" links out of the package's folder");
}

TEST_F(PackageTest, ALinkInsideTheFolderIsSkippedEvenWhenNamedLikeAWantedFile) {
  make_usual();
  std::filesystem::rename(top() / "lib/readme.txt", top() / "lib/real.txt");
  std::filesystem::create_symlink("real.txt", top() / "lib/readme.txt");
  // The link is left out of the sums. Were it read as a file, the package would be refused as
  // holding an unlisted one.
  write_sums(top(), {"orvane-server", "lib/real.txt"});
  const auto entries = read_package(tar_gz(), PackageKind::LinuxTarGz, "orvane-server");
  ASSERT_TRUE(entries) << entries.error();
  for (const auto& entry : *entries) EXPECT_NE(entry.name, "lib/readme.txt");
  EXPECT_EQ(entries->size(), 2u);
}

TEST_F(PackageTest, ATruncatedOrCorruptedArchiveIsRefused) {
  make_usual();
  // Enough content that the cut falls inside the compressed data.
  std::string noise;
  // Scattered digits compress poorly: the first numbers are 0, 7919, 5831 and 3743. The largest
  // product is about 158 million, within a 32-bit int.
  for (int i = 0; i < 20000; ++i) noise += std::to_string(i * 7919 % 10007);
  write_file(top() / "lib/noise.txt", noise);
  write_sums(top(), {"orvane-server", "lib/readme.txt", "lib/noise.txt"});
  const std::string tar_bytes = read_file(tar_gz());
  write_file(dir_ / "cut.tar.gz", tar_bytes.substr(0, tar_bytes.size() / 2));
  EXPECT_TRUE(error_of(dir_ / "cut.tar.gz", PackageKind::LinuxTarGz).starts_with("broken .tar.gz: "));

  // Stored without compression, so that the text of readme.txt can be found and changed in the
  // archive's bytes below. A zip keeps its directory at the end, so the half file doesn't open as
  // a zip at all.
  const std::string zip_bytes = read_file(zip({"-0"}));
  write_file(dir_ / "cut.zip", zip_bytes.substr(0, zip_bytes.size() / 2));
  EXPECT_TRUE(error_of(dir_ / "cut.zip", PackageKind::WindowsZip).starts_with("not a zip: "));

  // A stored file with one byte changed fails its CRC-32 before any digest is looked at.
  std::string flipped = zip_bytes;
  const std::size_t at = flipped.find("hello\n");
  ASSERT_NE(at, std::string::npos);
  flipped[at] = 'j';
  write_file(dir_ / "crc.zip", flipped);
  const std::string crc = error_of(dir_ / "crc.zip", PackageKind::WindowsZip);
  EXPECT_NE(crc.find("CRC"), std::string::npos) << crc;
}

// The archive's file name switches this mode on. Sums still name files from the top folder, but
// the entries come back without "server/". Both folders hold an x.dll, so the bytes show which one
// was taken.
TEST_F(PackageTest, TheFullWindowsPackageTakesOnlyItsServerFolder) {
  write_file(top() / "server/orvane-server", "server");
  write_file(top() / "server/x.dll", "dll");
  write_file(top() / "client/x.dll", "client, not listed");
  write_sums(top(), {"server/orvane-server", "server/x.dll"});
  const auto full = zip({}, "Orvane-1.0.0-Multiplayer-Windows.zip");
  const auto entries = read_package(full, PackageKind::WindowsZip, "orvane-server");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(*entries, [](const auto& e) { return e.name == "x.dll" && e.bytes == "dll"; }));

  // The same archive under another name is an ordinary package: client/x.dll must be listed.
  std::filesystem::copy_file(full, dir_ / "other.zip");
  EXPECT_EQ(error_of(dir_ / "other.zip", PackageKind::WindowsZip), "client/x.dll is not in SHA256SUMS.txt");

  std::filesystem::remove(top() / "server/orvane-server");
  write_sums(top(), {"server/x.dll"});
  // By default zip updates an existing archive and would keep the removed program in it, so the
  // old one goes first.
  std::filesystem::remove(full);
  EXPECT_EQ(error_of(zip({}, "Orvane-1.0.0-Multiplayer-Windows.zip"), PackageKind::WindowsZip),
            "the package has no server/orvane-server");
}

// The result is an index. The entry in sub/ doesn't match, and of the two exact names at 2 and 3
// the first wins.
TEST(FindSupervisorEntry, FindsTheFirstExactName) {
  const std::vector<PackageEntry> entries = {{"orvane-server", "", true},
                                             {"sub/orvane-supervisor", "", true},
                                             {"orvane-supervisor", "a", true},
                                             {"orvane-supervisor", "b", true}};
  EXPECT_EQ(find_supervisor_entry(entries), 2u);
  EXPECT_EQ(find_supervisor_entry({}), std::nullopt);
}

}  // namespace
}  // namespace orvane::supervisor
