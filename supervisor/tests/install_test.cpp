/*
 * Runs the supervisor's install, rollback, recovery, self-test and update check against real
 * files, child processes and an HTTP service on this machine. Tests build a throwaway folder, act
 * on it, then compare contents, modes, folders and log text with what was there before. The
 * fixtures build on one another: one lays out an install and a matching package, and two extend it
 * with a log to study installs cut short; another serves releases over HTTP, and its child runs
 * whole updates with shell scripts as servers. Any picture of the folder must be taken before the
 * install that it is compared with.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane-base/fs.h"
#include "supervisor/install.h"
#include "supervisor/tests/support.h"
#include "testing/http_fixture.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::folders_in;
using test::make_executable;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::write_sums;

// The mask keeps setuid, setgid and sticky beside the permission bits. A setuid bit that survives
// a replacement therefore shows up as, say, 04755 instead of passing for 0755.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The defaulted comparison covers both fields, so two snapshots differ when a file has the right
// bytes but the wrong mode.
struct FileState {
  std::string bytes;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};

// Every file of an install but the update folder and the files moved aside as ".old".
std::map<std::string, FileState> snapshot(const fs::path& install) {
  std::map<std::string, FileState> found;
  for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(install).generic_string();
    // The name is relative to the install, so only the top-level update folder matches. Recursion
    // has to be turned off before the loop advances the iterator, or the walk would already be
    // inside the folder.
    if (name == "update") {
      it.disable_recursion_pending();
      continue;
    }
    // Folders are not recorded, so a leftover empty folder goes unseen here; tests that care about
    // one compare folders_in as well. The ".old" files are passed over because replace_file leaves
    // one beside each file it replaces, which would make a perfect rollback look different.
    if (it->is_regular_file() && !name.ends_with(".old")) found[name] = {read_file(it->path()), mode_of(it->path())};
  }
  return found;
}

TEST(UpdateFiles, KeptNamesRequestsSkippedVersionsAndThePlayersFile) {
  // Some names are kept only at the top of the install, others by their ending wherever they lie,
  // and others for the folder they are in. "." parts and backslashes must not change the answer:
  // ".\supervisor.conf" counts as "supervisor.conf".
  for (const char* kept : {"orvane-server.toml", "supervisor.conf", "orvane-server-players.json", "list-key.txt",
                           "plugins/x/data.db", "a.sqlite", "update/x", "logs/a.log", "docker/Dockerfile",
                           "./orvane-server.toml", ".\\supervisor.conf", "././list-key.txt", "./update/x",
                           "logs/./a.log", "docker\\Dockerfile", "./docker/./Dockerfile"}) {
    EXPECT_TRUE(is_kept(kept)) << kept;
  }
  // Near misses. The config's name counts only at the top, ".db" only as the very end of the name,
  // and "updates" and "log" are not the folders "update" and "logs".
  for (const char* not_kept :
       {"orvane-server", "sub/orvane-server.toml", "data.db.txt", "updates/x", "log/x", "sub/./orvane-server.toml"}) {
    EXPECT_FALSE(is_kept(not_kept)) << not_kept;
  }
  // Space and line ends around the word are ignored, but its case is not.
  EXPECT_TRUE(is_force_request(" force\r\n"));
  EXPECT_FALSE(is_force_request("Force"));
  EXPECT_FALSE(is_force_request(""));
  // A line that holds no version is dropped, a leading "v" and a suffix such as "-beta" are
  // ignored, and a repeated version stays in the result, in the order of the lines.
  const auto skipped = parse_skipped("0.2.0\nnothing\r\nv1.2.3-beta\n0.2.0");
  EXPECT_EQ(skipped, (std::vector<ReleaseVersion>{{0, 2, 0}, {1, 2, 3}, {0, 2, 0}}));

  TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool nobody;
  };
  // Only a missing file or a list that is really empty means nobody is online. Content of an
  // unexpected shape counts as somebody being there, so a damaged file is never taken for an empty
  // server.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"an empty list", R"({"players":[]})", true},
      {"a player", R"({"players":[{"name":"ann","id":1}]})", false},
      {"not JSON", "{\"players\":[", false},
      {"players not a list", R"({"players":{}})", false},
      {"no players key", R"({"other":[]})", false},
      {"a bare list", "[]", false},
  };
  for (const auto& c : cases) {
    // Each case starts without the file, since the first one needs it absent. Removing a file that
    // isn't there is no error.
    fs::remove(dir / "orvane-server-players.json");
    if (c.text) write_file(dir / "orvane-server-players.json", *c.text);
    EXPECT_EQ(nobody_online(dir.path()), c.nobody) << c.what;
  }
}

TEST(ReplaceFile, WritesThroughATemporaryFileKeepsTheOldOneAndNeverCarriesSetuid) {
  TempDir dir;
  // The extension shows how the two helper names are made: the temporary name replaces it
  // (a.new-tmp), while the kept copy adds to the full name (a.exe.old).
  const fs::path target = dir / "bin/a.exe";
  write_file(target, "old");
  // 06755 is setuid and setgid on top of 0755. The replacement must end at the mode asked for, not
  // at the mode of the file it replaces.
  ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
  ASSERT_TRUE(replace_file(target, "new", 0755));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(read_file(dir / "bin/a.exe.old"), "old");
  EXPECT_FALSE(fs::exists(dir / "bin/a.new-tmp"));

  // Modes beyond the permission bits are dropped; a new file in a new folder is made.
  ASSERT_TRUE(replace_file(dir / "new/folder/plain", "x", 04644));
  EXPECT_EQ(mode_of(dir / "new/folder/plain"), 0644u);
  // There was no file before, so there is no old one to keep.
  EXPECT_FALSE(fs::exists(dir / "new/folder/plain.old"));

  // A folder in the way is reported, and the temporary file does not stay behind.
  fs::create_directories(dir / "busy");
  // A file can't be renamed over a folder, so the call has to return an error and leave the folder
  // standing.
  const auto refused = replace_file(dir / "busy", "x", 0644);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(dir / "busy"));
}

// An install folder with files of every kind the install treats differently.
class InstallFilesTest : public ::testing::Test {
 protected:
  // Five files stand for the cases: an executable to replace, a file the package leaves the same,
  // one it changes, and two of the operator's that it must not touch.
  void SetUp() override {
    write_file(install() / "orvane-server", "old server");
    make_executable(install() / "orvane-server");
    write_file(install() / "same.txt", "same");
    write_file(install() / "lib/changed.txt", "old text");
    write_file(install() / "orvane-server.toml", "operator's config");
    write_file(install() / "supervisor.conf", "auto_update = on");
  }
  fs::path install() const { return dir_ / "install"; }

  // Each entry is a name, its bytes and whether the package marks it executable. Against the files
  // of SetUp, two entries change a file, two are new, one is the same and three carry kept names,
  // so an install writes 4 of the 8.
  std::vector<PackageEntry> entries() const {
    return {{"orvane-server", "new server", true},           {"same.txt", "same", false},
            {"lib/changed.txt", "new text", false},          {"lib/added.txt", "added", false},
            {"tools/added-program", "#!/bin/sh\n", true},    {"orvane-server.toml", "package config", false},
            {"supervisor.conf", "auto_update = off", false}, {"plugins/x/data.db", "db", false}};
  }

  TempDir dir_;
};

TEST_F(InstallFilesTest, BacksUpWhatChangesListsWhatIsNewAndARestorePutsEverythingBack) {
  const auto installed = install_files(install(), entries(), {0, 2, 0});
  ASSERT_TRUE(installed) << installed.error();
  // The install is left as if cut short before its verdict: the mark names the release.
  EXPECT_EQ(read_file(installing_path(install())), "0.2.0");
  // Two replaced (orvane-server, lib/changed.txt) plus two new (lib/added.txt,
  // tools/added-program). The file with equal bytes is not written, and the kept names are not
  // counted.
  EXPECT_EQ(installed->written, 4u);
  EXPECT_EQ(installed->previous, install() / "update/previous");
  EXPECT_EQ(read_file(install() / "orvane-server"), "new server");
  EXPECT_EQ(mode_of(install() / "orvane-server"), 0755u);
  EXPECT_EQ(mode_of(install() / "tools/added-program"), 0755u);
  EXPECT_EQ(mode_of(install() / "lib/added.txt"), 0644u);
  EXPECT_EQ(read_file(install() / "orvane-server.toml"), "operator's config");
  EXPECT_EQ(read_file(install() / "supervisor.conf"), "auto_update = on");
  // The package's only file under plugins ends in .db and is kept, so not even its folder is made.
  EXPECT_FALSE(fs::exists(install() / "plugins"));

  const fs::path previous = installed->previous;
  EXPECT_EQ(read_file(previous / "orvane-server"), "old server");
  EXPECT_EQ(mode_of(previous / "orvane-server"), 0755u);
  EXPECT_EQ(read_file(previous / "lib/changed.txt"), "old text");
  // Only files about to be replaced are backed up; same.txt was not.
  EXPECT_FALSE(fs::exists(previous / "same.txt"));
  // New files have no old version to back up, so their names are listed instead: a restore deletes
  // what this list names. Names are separated by line feeds, with none after the last.
  EXPECT_EQ(read_file(previous / ".added"), "lib/added.txt\ntools/added-program");
  auto listed = list_previous(previous, previous);
  // Sorted because the order in which the backups are listed is not part of what is checked. The
  // list of added files lies in the same folder but is not reported as a backup.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"lib/changed.txt", "orvane-server"}));

  const auto restored = restore_previous(install(), previous);
  ASSERT_TRUE(restored) << restored.error();
  // Both kinds of undoing count: two files put back and two added files deleted.
  EXPECT_EQ(*restored, 4u);
  EXPECT_EQ(read_file(install() / "orvane-server"), "old server");
  EXPECT_EQ(mode_of(install() / "orvane-server"), 0755u);
  EXPECT_EQ(read_file(install() / "lib/changed.txt"), "old text");
  EXPECT_FALSE(fs::exists(install() / "lib/added.txt"));
  EXPECT_FALSE(fs::exists(install() / "tools/added-program"));
  EXPECT_EQ(read_file(install() / "same.txt"), "same");

  // A second install of the same entries starts from an emptied previous folder.
  ASSERT_TRUE(install_files(install(), entries(), {0, 2, 0}));
  ASSERT_TRUE(install_files(install(), entries(), {0, 2, 0}));
  // Of the two installs just made, the first replaces and adds four files again and the second
  // finds them all equal. An empty list and no backup of the program show that the second cleared
  // what the first had kept.
  EXPECT_EQ(read_file(previous / ".added"), "");
  EXPECT_FALSE(fs::exists(previous / "orvane-server"));
}

// A ZIP made without Unix modes marks nothing executable: the programs must run all the same.
TEST(InstallFiles, ProgramsAndFilesThatWereExecutableStayRunnableWhateverThePackageSays) {
  // The mode afterwards follows from three things: a program's own name at the top of the install,
  // the mode of the file before, and the package's mark. An executable file keeps its permission
  // bits (0750 stays 0750) without setuid, 0600 on a plain file becomes 0644, and
  // sub/orvane-server is not the server program, so it gets 0644.
  const struct {
    const char* name;
    std::optional<mode_t> before;  // none: the file is new
    bool executable_in_package;
    mode_t after;
  } cases[] = {
      {"orvane-server", std::nullopt, false, 0755}, {"orvane-supervisor", 0644, false, 0755},
      {"tools/helper", 0750, false, 0750},          {"tools/setuid-helper", 06755, false, 0755},
      {"tools/packaged-program", 0644, true, 0755}, {"lib/plain.txt", 0600, false, 0644},
      {"lib/new.txt", std::nullopt, false, 0644},   {"sub/orvane-server", std::nullopt, false, 0644},
  };
  TempDir dir;
  std::vector<PackageEntry> entries;
  for (const auto& c : cases) {
    if (c.before) {
      write_file(dir / c.name, "old");
      // The mode is set after the write and with chmod, which the umask doesn't change, so the
      // file starts from exactly the mode in the table.
      ASSERT_EQ(::chmod((dir / c.name).c_str(), *c.before), 0) << c.name;
    }
    entries.push_back({c.name, "new", c.executable_in_package});
  }
  const auto installed = install_files(dir.path(), entries, {0, 2, 0});
  ASSERT_TRUE(installed) << installed.error();
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(dir / c.name), "new") << c.name;
    EXPECT_EQ(mode_of(dir / c.name), c.after) << c.name;
  }
}

TEST_F(InstallFilesTest, AFileThatIsThereButCannotBeReadIsNeitherReplacedNorEverDeleted) {
  // A folder where the package has a file: it exists, and reading it fails.
  fs::create_directories(install() / "lib/added.txt");
  const auto installed = install_files(install(), entries(), {0, 2, 0});
  ASSERT_FALSE(installed);
  // The message carries the name relative to the install and the system's own text. Reading a
  // folder fails for root too, so the test doesn't depend on who runs it.
  EXPECT_EQ(installed.error(), "can't back up lib/added.txt: Is a directory");
  // The server program comes first in the package and the unreadable name fourth, yet the program
  // is still the old one: the backups are all made before the first file is replaced.
  EXPECT_EQ(read_file(install() / "orvane-server"), "old server");
  // Nothing was replaced, so a later start has nothing to put back.
  EXPECT_FALSE(fs::exists(installing_path(install())));

  // A restore after the refused install must do no harm. The folder in the way was never added by
  // the install, so it must not be deleted as if it had been.
  ASSERT_TRUE(restore_previous(install(), install() / "update/previous"));
  EXPECT_TRUE(fs::is_directory(install() / "lib/added.txt"));
  EXPECT_EQ(read_file(install() / "lib/changed.txt"), "old text");
}

// However a package spells one of the operator's files, the install never writes, keeps, puts
// back or deletes it; the rest of the package goes in.
TEST(KeptFiles, NoSpellingOfAKeptNameReachesTheOperatorsFiles) {
  // One kept file under three names. The archive and its list of sums may spell it differently,
  // and the two must still be matched with each other and with the plain name.
  struct Spelling {
    const char* in_archive;  // after the top folder
    const char* in_sums;
    const char* file;  // the operator's file it names
  };
  const Spelling spellings[] = {
      {"./orvane-server.toml", "./orvane-server.toml", "orvane-server.toml"},
      {".\\supervisor.conf", ".\\supervisor.conf", "supervisor.conf"},
      {"./orvane-roles.toml", ".\\orvane-roles.toml", "orvane-roles.toml"},
      {"docker/./Dockerfile", "docker/./Dockerfile", "docker/Dockerfile"},
      {"./update/skipped.txt", "./update/skipped.txt", "update/skipped.txt"},
      {"logs/./supervisor.log", "logs/supervisor.log", "logs/supervisor.log"},
      {"./list-key.txt", ".\\list-key.txt", "list-key.txt"},
      {"plugins/./x/./data.db", "plugins\\x\\data.db", "plugins/x/data.db"},
  };
  const std::map<std::string, std::string> operators = {
      {"orvane-server.toml", "port = 7\n"}, {"supervisor.conf", "auto_update = on\n"},
      {"orvane-roles.toml", "[roles]\n"},   {"docker/Dockerfile", "FROM x\n"},
      {"update/skipped.txt", "0.1.5"},      {"logs/supervisor.log", "a line\n"},
      {"plugins/x/data.db", "rows"}};
  // Both formats go through all 8 spellings, 16 runs in all, each in a fresh folder.
  for (const PackageKind kind : {PackageKind::LinuxTarGz, PackageKind::WindowsZip}) {
    for (const auto& spelling : spellings) {
      SCOPED_TRACE(fmt::format("{} {:?} listed as {:?}", kind == PackageKind::LinuxTarGz ? "tar" : "zip",
                               spelling.in_archive, spelling.in_sums));
      TempDir dir;
      const fs::path install = dir / "install";
      // list-key.txt is not there, and must not be made.
      for (const auto& [name, bytes] : operators) write_file(install / name, bytes);
      write_file(install / "orvane-server", "old server");
      make_executable(install / "orvane-server");

      std::vector<std::pair<std::string, std::string>> files;
      std::string sums;
      // Puts a file under the package's top folder and adds its line to the sums: the hash, two
      // spaces and the name. The listed name is a separate argument, so it can differ from the one
      // in the archive.
      auto add = [&](std::string_view in_archive, std::string_view in_sums, const std::string& bytes) {
        files.emplace_back(fmt::format("Orvane/{}", in_archive), bytes);
        sums += fmt::format("{}  {}\n", sha256_hex(bytes), in_sums);
      };
      add("orvane-server", "orvane-server", "new server");
      add(spelling.in_archive, spelling.in_sums, "from the package");
      // Added last, once both lines are in it; the list does not name itself.
      files.emplace_back("Orvane/SHA256SUMS.txt", sums);
      const fs::path archive = dir / (kind == PackageKind::LinuxTarGz ? "p.tar.gz" : "p.zip");
      if (kind == PackageKind::LinuxTarGz) {
        test::make_tar_gz_as_named(files, archive);
      } else {
        test::make_zip_without_unix_modes(files, archive);
      }
      // The package is taken: its kept file is left out when it is installed.
      const auto entries = read_package(archive, kind, "orvane-server");
      // A failed expectation followed by continue, rather than an assertion, which would end the
      // whole test and leave the remaining spellings untried.
      EXPECT_TRUE(entries) << entries.error();
      if (!entries) continue;
      // Reading the package already turns the spelling into the plain name: the entry is there,
      // exactly once, under the name the rules for kept files know.
      EXPECT_EQ(std::ranges::count(*entries, spelling.file, &PackageEntry::name), 1);

      const auto installed = install_files(install, *entries, {0, 2, 0});
      EXPECT_TRUE(installed) << installed.error();
      if (!installed) continue;
      // Only the server program; the kept file is passed over without being counted as an error.
      EXPECT_EQ(installed->written, 1u);
      EXPECT_EQ(read_file(install / "orvane-server"), "new server");
      // Called after the install and again after the restore, since either could overwrite or
      // delete one of the operator's files.
      auto expect_untouched = [&] {
        for (const auto& [name, bytes] : operators) EXPECT_EQ(read_file(install / name), bytes) << name;
        EXPECT_FALSE(fs::exists(install / "list-key.txt"));
      };
      expect_untouched();
      const fs::path previous = installed->previous;
      // The kept file is neither backed up nor listed as added. A backup would let a later restore
      // bring back an outdated copy, and a listed name would have it deleted.
      EXPECT_EQ(list_previous(previous, previous), std::vector<std::string>{"orvane-server"});
      EXPECT_EQ(read_file(previous / ".added"), "");

      ASSERT_TRUE(restore_previous(install, previous));
      expect_untouched();
      EXPECT_EQ(read_file(install / "orvane-server"), "old server");
    }
  }
}

// The folder as a start finds it after an install was cut short between its first written file
// and its verdict (the supervisor killed, the machine down).
class InterruptedInstallTest : public InstallFilesTest {
 protected:
  void SetUp() override {
    InstallFilesTest::SetUp();
    // Taken before the install, as the state that recovery has to bring back.
    before_ = files();
    const auto installed = install_files(install(), entries(), {0, 2, 0});
    ASSERT_TRUE(installed) << installed.error();
    // Makes sure the install changed something. Otherwise a recovery that does nothing would pass
    // the comparisons below.
    ASSERT_NE(files(), before_);
    ASSERT_EQ(read_file(install() / "update/previous/.added"), "lib/added.txt\ntools/added-program");
    // A fixed clock, so that the log can be compared whole.
    auto opened = open_log(dir_ / "supervisor.log", [] { return std::chrono::system_clock::time_point{}; });
    ASSERT_TRUE(opened) << opened.error();
    log_ = *opened;
  }

  std::map<std::string, FileState> files() const { return snapshot(install()); }

  // The log lies beside the install folder, not in it, so its lines never show in a snapshot.
  std::string log_text() const { return read_file(dir_ / "supervisor.log"); }

  std::map<std::string, FileState> before_;
  std::shared_ptr<SupervisorLog> log_;
};

TEST_F(InterruptedInstallTest, TheNextStartPutsTheOldFilesBackByteForByteAndSkipsTheRelease) {
  // A release skipped earlier, to show that recovery adds a line to the list and doesn't replace
  // it.
  write_file(skipped_path(install()), "0.1.5");
  recover_interrupted_install(install(), *log_);
  EXPECT_EQ(files(), before_);
  EXPECT_FALSE(fs::exists(install() / "lib/added.txt"));
  EXPECT_FALSE(fs::exists(install() / "tools/added-program"));
  // The new version goes on a line of its own, with no line feed after it.
  EXPECT_EQ(read_file(skipped_path(install())), "0.1.5\n0.2.0");
  EXPECT_FALSE(fs::exists(installing_path(install())));
  // The 4 files are the two put back and the two deleted, the same count that restore_previous
  // returns.
  EXPECT_EQ(log_text(), "1970-01-01 00:00:00 supervisor: an install of 0.2.0 was interrupted; rolled back (4 files)\n");

  // Without the mark a start changes nothing and says nothing.
  write_file(install() / "lib/changed.txt", "edited by the operator");
  // The first recovery removed the mark, so this call must leave the operator's edit alone,
  // although lib/changed.txt was one of the files put back before.
  recover_interrupted_install(install(), *log_);
  EXPECT_EQ(read_file(install() / "lib/changed.txt"), "edited by the operator");
  EXPECT_EQ(test::count_in(log_text(), "\n"), 1u);
}

TEST_F(InterruptedInstallTest, AFileThatCannotBePutBackIsNamedOnceAndTheRestStillGoesBack) {
  // A folder now stands where the server program was: nothing can be renamed over it.
  fs::remove(install() / "orvane-server");
  write_file(install() / "orvane-server/in-the-way", "x");
  recover_interrupted_install(install(), *log_);
  EXPECT_EQ(log_text(),
            "1970-01-01 00:00:00 supervisor: an install of 0.2.0 was interrupted; couldn't put everything back: can't "
            "put back orvane-server: Is a directory (kept in update/previous)\n");
  // Past the failure, everything else is as before the install.
  auto expected = before_;
  // Both sides are trimmed before the comparison: the old program is missing from what is found,
  // and the file in the way is missing from what was there before.
  expected.erase("orvane-server");
  auto found = files();
  found.erase("orvane-server/in-the-way");
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(fs::exists(install() / "lib/added.txt"));
  // The previous program stays where it was kept; the release is skipped, and the failure is not
  // tried again at every start.
  EXPECT_EQ(read_file(install() / "update/previous/orvane-server"), "old server");
  EXPECT_EQ(read_file(skipped_path(install())), "0.2.0");
  EXPECT_FALSE(fs::exists(installing_path(install())));
  recover_interrupted_install(install(), *log_);
  // Still one line: with the mark gone, the second call has nothing to do.
  EXPECT_EQ(test::count_in(log_text(), "\n"), 1u) << log_text();

  // What stays in update/previous is not deleted by the next install, which does not begin.
  const auto refused = install_files(install(), entries(), {0, 3, 0});
  ASSERT_FALSE(refused);
  // The refusal concerns the folder, not the release: 0.3.0 is not the release that was rolled
  // back. An install empties update/previous first, which would destroy that only copy.
  EXPECT_EQ(refused.error(), "update/previous still holds files a rollback couldn't put back (orvane-server)");
  EXPECT_EQ(read_file(install() / "update/previous/orvane-server"), "old server");
  // A refused install must set no mark, or the next start would try to roll back an install that
  // never took place.
  EXPECT_FALSE(fs::exists(installing_path(install())));
  EXPECT_EQ(read_file(install() / "lib/changed.txt"), "old text");
}

// A list of added files far longer than a small file: 6,000 names of over 200 bytes.
TEST_F(InstallFilesTest, ARestoreDeletesEveryFileOfALongAddedListAndCountsAListItCannotReadAsAFailure) {
  const fs::path previous = install() / "update/previous";
  // 190 letters make the path long while staying below the 255 bytes that common file systems
  // allow for one name.
  const std::string folder = "assets/" + std::string(190, 't');
  std::vector<std::string> added;
  for (int i = 0; i < 6000; ++i) {
    // Each name is 214 bytes: 197 for the folder and 17 for the slash and the file name.
    added.push_back(fmt::format("{}/texture-{:04}.bin", folder, i));
    write_file(install() / added.back(), "new");
  }
  std::string list;
  // A line feed goes before every name but the first, the same form that install_files writes.
  for (const auto& name : added) list += (list.empty() ? "" : "\n") + name;
  // 6000 names of 214 bytes and 5999 line feeds make 1,289,999 bytes, above the 1,048,576 asked
  // for here. If the names get shorter, this check stops the test from passing with a list that is
  // no longer long.
  ASSERT_GT(list.size(), 1024u * 1024u);
  write_file(previous / ".added", list);
  // The backup is written by hand, with text that differs from the installed file, so that putting
  // it back can be seen.
  write_file(previous / "lib/changed.txt", "older text");
  const auto restored = restore_previous(install(), previous);
  ASSERT_TRUE(restored) << restored.error();
  // 6000 added files deleted and one file put back.
  EXPECT_EQ(*restored, 6001u);
  EXPECT_EQ(std::ranges::count_if(added, [&](const std::string& name) { return fs::exists(install() / name); }), 0);
  EXPECT_EQ(read_file(install() / "lib/changed.txt"), "older text");

  // A list that is there but cannot be read: the rest still goes back, the failure is reported,
  // and the next install may not empty the folder while the list is there.
  fs::remove(previous / ".added");
  // A folder in place of the list: it exists, but reading it fails. Treating it as an empty list
  // would leave the added files behind without a word.
  fs::create_directories(previous / ".added");
  write_file(previous / "lib/changed.txt", "oldest text");
  const auto unread = restore_previous(install(), previous);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "can't read the list of added files: Is a directory");
  // The failure with the list doesn't stop the files from going back; it is reported after the
  // rest is done.
  EXPECT_EQ(read_file(install() / "lib/changed.txt"), "oldest text");
  const auto refused = install_files(install(), entries(), {0, 2, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update/previous still holds files a rollback couldn't put back (.added)");
  EXPECT_TRUE(fs::is_directory(previous / ".added"));
  // The refusal comes before any file is written.
  EXPECT_EQ(read_file(install() / "orvane-server"), "old server");

  // Removes the empty folder as well as it would a file. With it gone, nothing is left over and
  // the same install goes through.
  fs::remove(previous / ".added");
  const auto installed = install_files(install(), entries(), {0, 2, 0});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(install() / "orvane-server"), "new server");
}

TEST_F(InstallFilesTest, ARestoreNeverFollowsAnAddedNameOutOfTheInstall) {
  // One level above the install, where the names with ".." in the list below lead.
  write_file(dir_ / "outside.txt", "not the install's");
  // Two names lead outside: "lib/./../../outside.txt" goes into lib, back to the install and then
  // above it. Two name the operator's files, one with "./" before it. Only same.txt may be
  // deleted, and its "\r\n" shows that a carriage return is not taken as part of the name.
  write_file(install() / "update/previous/.added",
             "../outside.txt\r\norvane-server.toml\n./supervisor.conf\nlib/./../../outside.txt\nsame.txt\r\n");
  // Names that must not be deleted are passed over; they don't make the restore fail.
  ASSERT_TRUE(restore_previous(install(), install() / "update/previous"));
  EXPECT_TRUE(fs::exists(dir_ / "outside.txt"));
  EXPECT_TRUE(fs::exists(install() / "orvane-server.toml"));
  EXPECT_TRUE(fs::exists(install() / "supervisor.conf"));
  EXPECT_FALSE(fs::exists(install() / "same.txt"));
}

// A release that replaces a large data file and the server and adds a plugin in folders of its own.
class KilledInstallTest : public InstallFilesTest {
 protected:
  void SetUp() override {
    InstallFilesTest::SetUp();
    // Files already in data and plugins make those folders older than the release, so a rollback
    // must leave them and take away only plugins/newplug and what is under it.
    write_file(install() / "data/big.bin", "old data");
    write_file(install() / "plugins/old/server.lua", "-- old");
    auto opened = open_log(dir_ / "supervisor.log", [] { return std::chrono::system_clock::time_point{}; });
    ASSERT_TRUE(opened) << opened.error();
    log_ = *opened;
  }

  // The order matters to the test that kills the install: its counts of files put back depend on
  // which entries were written before the victim.
  static std::vector<PackageEntry> package() {
    return {{"orvane-server", "new server", true},
            {"plugins/newplug/lib/util.lua", "-- util", false},
            {"data/big.bin", std::string(4 << 20, 'b'), false},
            {"plugins/newplug/server.lua", "-- new", false}};
  }

  // The last line of the log, without its stamp.
  std::string last_line() const {
    std::string text = read_file(dir_ / "supervisor.log");
    if (text.ends_with('\n')) text.pop_back();
    // With a single line rfind finds nothing and returns npos; adding 1 wraps it to 0, the start
    // of the text. The stamp has a fixed width of 20 characters, so the log must hold at least one
    // full line.
    return text.substr(text.rfind('\n') + 1 + std::string_view("1970-01-01 00:00:00 ").size());
  }

  std::shared_ptr<SupervisorLog> log_;
};

// The folder as a SIGKILL leaves it half-way through writing one file: a child process runs the
// install and is killed with half of `victim` in its temporary file.
TEST_F(KilledInstallTest, TheNextStartLeavesNoTemporaryFileAndNoFolderOfTheRelease) {
  const auto before = snapshot(install());
  const auto folders_before = folders_in(install());
  // The count is the number of entries written before the victim: none before the server program,
  // two before data/big.bin, three before the plugin's server.lua. The temporary name drops the
  // extension, so big.bin is written as big.new-tmp.
  const struct {
    const char* victim;
    const char* temporary;
    std::size_t put_back;
  } cases[] = {{"orvane-server", "orvane-server.new-tmp", 0},
               {"data/big.bin", "data/big.new-tmp", 2},
               {"plugins/newplug/server.lua", "plugins/newplug/server.new-tmp", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.victim);
    const fs::path victim = install() / c.victim;
    // SIGKILL can't be caught, so a real process has to die from it; the test itself lives on in
    // the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child is meant to end inside the writer. If the victim were never written, _exit would
    // end it without running the test program's exit handlers, and the parent's check for the
    // signal would fail.
    if (child == 0) {
      // The writer is given the final path, though the descriptor belongs to the temporary file;
      // that is why it can be compared with the victim. Other files are written in full.
      const ContentWriter killed_half_way = [&](const fs::path& target, int fd, std::string_view bytes) {
        if (target == victim) {
          (void)write_all(fd, bytes.substr(0, bytes.size() / 2));
          ::raise(SIGKILL);
        }
        return write_all(fd, bytes);
      };
      (void)install_files(install(), package(), {0, 1, 97}, killed_half_way);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Proves that the install was really cut where intended: the half-written file and the mark
    // are both on disk before recovery starts.
    ASSERT_TRUE(fs::exists(install() / c.temporary));
    ASSERT_TRUE(fs::exists(installing_path(install())));

    recover_interrupted_install(install(), *log_);
    EXPECT_EQ(last_line(), fmt::format("supervisor: an install of 0.1.97 was interrupted; rolled back ({} file{})",
                                       c.put_back, c.put_back == 1 ? "" : "s"));
    // The next case starts from this same folder, so each recovery has to be complete for the
    // following one to mean anything.
    EXPECT_EQ(snapshot(install()), before);
    EXPECT_EQ(folders_in(install()), folders_before);
    EXPECT_FALSE(fs::exists(installing_path(install())));
  }
}

// A rollback takes away the folders the install made, but never what the new server put in one
// of them while it ran: the operator's data stays, and so does the folder that holds it.
TEST_F(KilledInstallTest, AFolderTheInstallMadeStaysOnlyWithWhatTheNewServerPutInIt) {
  const auto folders_before = folders_in(install());
  ASSERT_TRUE(install_files(install(), package(), {0, 1, 97}));
  // Written after the install, so the list of added files doesn't name it.
  write_file(install() / "plugins/newplug/data.db", "the plugin's rows");
  const auto restored = restore_previous(install(), previous_path(install()));
  ASSERT_TRUE(restored) << restored.error();
  // The server program and data/big.bin put back, the two plugin scripts deleted. The folders
  // taken away are not counted.
  EXPECT_EQ(*restored, 4u);
  EXPECT_EQ(read_file(install() / "plugins/newplug/data.db"), "the plugin's rows");
  auto expected = folders_before;
  // Only the folder that holds the rows stays; plugins/newplug/lib, also made by the install, is
  // empty after the rollback and goes.
  expected.insert("plugins/newplug");
  EXPECT_EQ(folders_in(install()), expected);
}

TEST(SelfTest, OnlyACleanExitWithinTheTimeLimitPasses) {
  TempDir dir;
  struct Case {
    const char* script;
    bool passes;
  };
  // A failing exit, a program that outlasts the limit and a file that is no program must all count
  // as not passed. The exec turns the shell itself into sleep, so ending that one process leaves
  // no sleeper behind.
  const Case cases[] = {
      {"#!/bin/sh\necho ok\nexit 0\n", true},
      {"#!/bin/sh\nexit 1\n", false},
      {"#!/bin/sh\nexec sleep 60\n", false},
      {"not a program at all", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "candidate", c.script);
    make_executable(dir / "candidate");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_self_test(dir / "candidate", 500ms) == SelfTest::Passed, c.passes) << c.script;
    // Far above the 500 ms limit, to allow for a slow machine, yet only half of the 60 s sleep:
    // waiting for the script to end by itself would be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the time limit did not hold";
    fs::remove(dir / "candidate");
  }
}

// The update check against a release service on this machine, with script packages.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.install_folder = dir_ / "install";
    setup_.config_path = setup_.install_folder / "orvane-server.toml";
    setup_.server_program = setup_.install_folder / "orvane-server";
    setup_.own_program = setup_.install_folder / "orvane-supervisor";
    setup_.releases_url = service_.url("/releases");
    setup_.package = PackageKind::LinuxTarGz;
    setup_.self_test_time = 2s;
    // The last line sets these bytes apart from the supervisors that tests publish, except where a
    // test publishes this very file.
    write_file(setup_.own_program, "#!/bin/sh\nexit 0\n# the running one\n");
    auto opened = open_log(dir_ / "supervisor.log");
    ASSERT_TRUE(opened) << opened.error();
    log_ = *opened;
  }

  // Publishes release `version` with the server script and, when given, a supervisor program.
  void publish(std::string_view version, std::optional<std::string> supervisor = std::nullopt) {
    const fs::path top = dir_ / "src" / std::string(version) / "Orvane";
    // Publishing the same version again must not pack files left from the time before.
    fs::remove_all(top);
    write_file(top / "orvane-server", "#!/bin/sh\n");
    std::vector<std::string> names = {"orvane-server"};
    if (supervisor) {
      write_file(top / "orvane-supervisor", *supervisor);
      make_executable(top / "orvane-supervisor");
      names.emplace_back("orvane-supervisor");
    }
    // The sums are made after all the files are in place, since they must match the bytes that get
    // packed.
    write_sums(top, names);
    const std::string name = fmt::format("Orvane-{}-server-linux-x86_64.tar.gz", version);
    test::make_tar_gz(top.parent_path(), "Orvane", dir_ / name);
    const std::string bytes = read_file(dir_ / name);
    // Held while both change, so that answer never serves a list that names one package together
    // with the bytes of another. The slow work on files is done before.
    std::lock_guard lock(mutex_);
    package_ = bytes;
    // A list with one release and one asset. Doubled braces are how fmt writes a single one, and
    // the size is the true byte count of the archive served at /pkg.
    list_ =
        fmt::format(R"([{{"tag_name": "{}", "assets": [{{"name": "{}", "browser_download_url": "{}", "size": {}}}]}}])",
                    version, name, service_.url("/pkg"), bytes.size());
  }

  // Passes the same memory_ each time, so that checks within one test follow one another as they
  // would in one running supervisor.
  std::expected<std::optional<PreparedUpdate>, std::string> check(ReleaseVersion known) {
    return check_for_update(setup_, known, *log_, memory_);
  }

  std::string log_text() const { return read_file(dir_ / "supervisor.log"); }
  std::size_t count(std::string_view text) const { return test::count_in(log_text(), text); }
  // Counts requests as the service saw them, so a download is noticed even if the log says nothing
  // of it.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& request : service_.requests()) n += request.target == "/pkg" ? 1 : 0;
    return n;
  }

  HttpResponse answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == "/releases") return HttpResponse{200, {}, list_};
    if (request.target == "/pkg") return HttpResponse{200, {}, package_};
    return HttpResponse{404, {}, ""};
  }

  TempDir dir_;
  // The qualifier is needed: gtest's Test class declares a member called Setup to catch a
  // misspelled SetUp, and inside this class the bare name would find that one.
  supervisor::Setup setup_;
  std::shared_ptr<SupervisorLog> log_;
  std::string memory_;
  std::mutex mutex_;
  // Until publish is called, the service answers with a valid list of no releases.
  std::string list_ = "[]", package_;
  // Declared last on purpose: it is built after the mutex, list and package that answer uses, and
  // destroyed before them, so no request can reach a member that is gone.
  HttpFixture service_{[this](const HttpRequest& request) { return answer(request); }};
};

TEST_F(CheckTest, NothingNewerOrASkippedReleaseIsSaidOnceAndNotDownloaded) {
  auto none = check({0, 1, 0});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(count("supervisor: no release has a server package for this system yet"), 1u);

  publish("0.2.0");
  // The same version twice and then a newer one: none of the three may offer 0.2.0, and the line
  // about being up to date must appear once for all of them.
  for (const ReleaseVersion known : {ReleaseVersion{0, 2, 0}, ReleaseVersion{0, 2, 0}, ReleaseVersion{0, 3, 0}}) {
    const auto result = check(known);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
  EXPECT_EQ(count("supervisor: up to date (0.2.0 is the newest release)"), 1u);

  // The release is newer than the known 0.1.0, so only its place in this list keeps it from being
  // offered. It is the second line, so the whole list has to be read.
  write_file(skipped_path(setup_.install_folder), "0.1.0\n0.2.0");
  ASSERT_TRUE(check({0, 1, 0}));
  EXPECT_EQ(count("supervisor: 0.2.0 didn't start here before and was rolled back; waiting for a newer release"), 1u);
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(CheckTest, ASecondCheckReusesTheDownloadAndClearsOtherFiles) {
  publish("0.2.0");
  write_file(downloads_path(setup_.install_folder) / "stale.tar.gz", "old");
  // Clearing the downloads removes other files but leaves folders alone.
  fs::create_directories(downloads_path(setup_.install_folder) / "sub");
  // The second round must find the archive of the first on disk and offer the same update without
  // asking for /pkg again.
  for (int round = 0; round < 2; ++round) {
    const auto result = check({0, 1, 0});
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->version, (ReleaseVersion{0, 2, 0}));
    EXPECT_FALSE((*result)->replaces_supervisor);
    EXPECT_TRUE(memory_.empty());
  }
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(count("supervisor: downloading Orvane-0.2.0-server-linux-x86_64.tar.gz (0.1.0 -> 0.2.0)"), 1u);
  EXPECT_FALSE(fs::exists(downloads_path(setup_.install_folder) / "stale.tar.gz"));
  EXPECT_TRUE(fs::is_directory(downloads_path(setup_.install_folder) / "sub"));
}

TEST_F(CheckTest, ASupervisorInThePackageIsTakenOnlyWhenItDiffersAndPassesItsSelfTest) {
  struct Case {
    const char* what;
    std::string program;
    bool kept_in_entries;
    bool replaces;
    bool said_no;
  };
  // An identical supervisor is dropped without a message, as nothing would change. The second
  // script exits with 0 only when given --self-test and with 9 otherwise, so a pass shows that the
  // argument was passed. The last one runs into the 2 s limit from SetUp.
  const Case cases[] = {
      {"the same program", read_file(setup_.own_program), false, false, false},
      {"a new one that runs", "#!/bin/sh\n[ \"$1\" = --self-test ] && exit 0\nexit 9\n", true, true, false},
      {"a new one that fails", "#!/bin/sh\nexit 3\n", false, false, true},
      {"a new one that never ends", "#!/bin/sh\nexec sleep 60\n", false, false, true},
  };
  std::uint16_t patch = 1;
  // Each case gets its own version and so its own archive name; otherwise the download kept from
  // the case before could be used again.
  for (const auto& c : cases) {
    const std::string version = fmt::format("0.2.{}", patch++);
    publish(version, c.program);
    // The log grows over all cases, so the count before the check is what the count after it is
    // compared with.
    const std::size_t said = count("the new orvane-supervisor doesn't run here; keeping this one");
    const auto result = check({0, 1, 0});
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result) << c.what;
    EXPECT_EQ(find_supervisor_entry((*result)->entries).has_value(), c.kept_in_entries) << c.what;
    EXPECT_EQ((*result)->replaces_supervisor, c.replaces) << c.what;
    EXPECT_EQ(count("the new orvane-supervisor doesn't run here; keeping this one"), said + (c.said_no ? 1 : 0))
        << c.what;
    // The copy made for running the self-test must be gone whether it passed, failed or was
    // stopped.
    EXPECT_FALSE(fs::exists(downloads_path(setup_.install_folder) / "self-test-orvane-supervisor")) << c.what;
  }
}

// install_update itself, with script servers that the test controls.
class InstallUpdateTest : public CheckTest {
 protected:
  // Says the line the supervisor waits for, with the given version in it, then reads its input
  // until "quit". It opens no socket; the address is only text.
  static std::string server(std::string_view version) {
    return fmt::format(
        "#!/bin/sh\necho \"orvane-server {} listening on udp 127.0.0.1:1 (a script)\"\n"
        "while read line; do [ \"$line\" = quit ] && exit 0; done\n",
        version);
  }

  // Puts a 0.1.0 server in place that is not running, as the nullopt says, and keeps the time a
  // new server is watched to 1 s. The last argument is the version that a failed update goes back
  // to.
  InstallOutcome install(const std::vector<PackageEntry>& entries, ReleaseVersion version) {
    write_file(setup_.server_program, server("0.1.0"));
    make_executable(setup_.server_program);
    write_file(setup_.config_path, "");
    setup_.health_period = 1s;
    return install_update(setup_, PreparedUpdate{entries, version, false}, std::nullopt, log_, true, {0, 1, 0});
  }
};

TEST_F(InstallUpdateTest, AServerReportingAnotherVersionStaysButItsReleaseIsSkipped) {
  auto outcome = install({{"orvane-server", server("0.2.1"), true}}, {0, 2, 0});
  EXPECT_TRUE(outcome.success) << log_text();
  ASSERT_TRUE(outcome.server);
  // The version comes from the line the server printed, not from the release it was packed in.
  EXPECT_EQ(outcome.server->version(), (ReleaseVersion{0, 2, 1}));
  EXPECT_EQ(count("supervisor: note: release 0.2.0 holds server 0.2.1; it won't be offered again"), 1u);
  EXPECT_EQ(read_file(skipped_path(setup_.install_folder)), "0.2.0");
  // The release is recorded as installed under its own number, 0.2.0, even though the server calls
  // itself 0.2.1.
  EXPECT_EQ(read_file(installed_version_path(setup_.install_folder)), "0.2.0");
  EXPECT_EQ(count("supervisor: updated to 0.2.0 (1 file changed)"), 1u);
  EXPECT_FALSE(fs::exists(installing_path(setup_.install_folder)));
  // The script would go on waiting for input, so the test has to end it.
  stop_server(*outcome.server, 5s);
}

TEST_F(InstallUpdateTest, AServerThatStopsEarlyIsRolledBackAndTheOldOneStarted) {
  auto outcome = install({{"orvane-server", "#!/bin/sh\nexit 7\n", true}, {"extra.txt", "x", false}}, {0, 2, 0});
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.server);
  // The exit code in the message is the script's own, which shows that the early stop was noticed
  // and not merely the end of the waiting time.
  EXPECT_EQ(count("supervisor: 0.2.0 failed: it stopped with exit code 7; putting 0.1.0 back"), 1u) << log_text();
  EXPECT_EQ(read_file(setup_.server_program), server("0.1.0"));
  EXPECT_FALSE(fs::exists(setup_.install_folder / "extra.txt"));
  EXPECT_EQ(read_file(skipped_path(setup_.install_folder)), "0.2.0");
  EXPECT_FALSE(fs::exists(installing_path(setup_.install_folder)));
  stop_server(*outcome.server, 5s);
}

// The disk fills while the install writes: the large data file no longer fits after the server
// program was already replaced.
TEST_F(InstallUpdateTest, AnInstallThatRunsOutOfSpaceLeavesThePreviousReleaseWholeAndRunning) {
  const fs::path folder = setup_.install_folder;
  write_file(setup_.server_program, server("0.1.0"));
  make_executable(setup_.server_program);
  write_file(setup_.config_path, "");
  write_file(folder / "data/assets.bin", "old assets");
  write_file(folder / "lib/late.txt", "old late");
  write_file(installed_version_path(folder), "0.1.0");
  write_file(downloads_path(folder) / "Orvane-0.2.0-server-linux-x86_64.tar.gz", "the package");
  // Taken after all files are in place. The record of the installed version and the download lie
  // outside what it covers, so they are checked one by one below.
  const auto before = snapshot(folder);
  struct stat late {};
  // Remembers the inode. Replacing a file by renaming another over it gives the name a new inode,
  // so this tells an untouched file from one rewritten with the same bytes.
  ASSERT_EQ(::stat((folder / "lib/late.txt").c_str(), &late), 0);
  setup_.health_period = 1s;
  // The writer returns an errno value, so ENOSPC stands for a full disk without filling one. It
  // fails only for assets.bin, the third entry: the program and lib/added.txt are written before
  // it, and lib/late.txt is never reached.
  const ContentWriter full_disk = [](const fs::path& target, int fd, std::string_view bytes) {
    return target.filename() == "assets.bin" ? ENOSPC : plain_writer()(target, fd, bytes);
  };

  auto outcome = install_update(setup_,
                                PreparedUpdate{{{"orvane-server", server("0.2.0"), true},
                                                {"lib/added.txt", "added", false},
                                                {"data/assets.bin", "new assets", false},
                                                {"lib/late.txt", "new late", false}},
                                               {0, 2, 0},
                                               false},
                                std::nullopt, log_, true, {0, 1, 0}, full_disk);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(count("supervisor: 0.2.0 failed: couldn't be installed (can't write data/assets.bin: No space left on "
                  "device); putting 0.1.0 back"),
            1u)
      << log_text();
  // The rollback itself must succeed although the disk counts as full.
  EXPECT_EQ(count("couldn't put everything back"), 0u) << log_text();

  EXPECT_EQ(snapshot(folder), before);
  EXPECT_FALSE(fs::exists(folder / "data/assets.new-tmp"));
  // A file the install never reached is not written back either.
  struct stat late_after {};
  ASSERT_EQ(::stat((folder / "lib/late.txt").c_str(), &late_after), 0);
  EXPECT_EQ(late_after.st_ino, late.st_ino);
  EXPECT_FALSE(fs::exists(downloads_path(folder)));
  EXPECT_EQ(read_file(installed_version_path(folder)), "0.1.0");
  EXPECT_EQ(read_file(skipped_path(folder)), "0.2.0");
  EXPECT_FALSE(fs::exists(installing_path(folder)));

  ASSERT_TRUE(outcome.server);
  // The old server has only just been started, and its version is known once its listening line is
  // read. The deadline keeps a server that never says it from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!outcome.server->listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.server->version(), (ReleaseVersion{0, 1, 0}));
  stop_server(*outcome.server, 5s);
}

// A rollback left a file it could not put back in update/previous: the next install does not
// begin, so it neither stops the server nor deletes that file, and its release is not skipped.
TEST_F(InstallUpdateTest, WhatARollbackCouldNotPutBackKeepsTheNextInstallFromBeginning) {
  const fs::path folder = setup_.install_folder;
  write_file(setup_.server_program, server("0.1.0"));
  make_executable(setup_.server_program);
  write_file(setup_.config_path, "");
  // A backup on one side and a folder with a file in it at its place on the other: the restore
  // can't rename over that folder, so it fails and keeps the backup.
  write_file(previous_path(folder) / "lib/x.txt", "older x");
  write_file(folder / "lib/x.txt/in-the-way", "x");
  ASSERT_FALSE(restore_previous(folder, previous_path(folder)));

  auto running = start_server(setup_.server_program, setup_.config_path, folder, log_);
  ASSERT_TRUE(running);
  // Noted before the server is handed over, to tell later whether the same process came back or a
  // new one was started.
  const pid_t pid = running->pid();
  setup_.health_period = 1s;
  const std::vector<PackageEntry> entries = {{"orvane-server", server("0.2.0"), true}, {"lib/y.txt", "y", false}};
  auto outcome = install_update(setup_, PreparedUpdate{entries, {0, 2, 0}, false}, std::move(running), log_, true,
                                {0, 1, 0});
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.server);
  EXPECT_EQ(outcome.server->pid(), pid);
  // The server has not exited: the refusal came before anything was stopped.
  EXPECT_FALSE(try_wait_server(*outcome.server));
  EXPECT_EQ(count("supervisor: not installing 0.2.0: update/previous still holds files a rollback couldn't put back "
                  "(lib/x.txt); the next check tries again\n"),
            1u)
      << log_text();
  // The colon matters: the refusal itself contains "installing 0.2.0", but after "not", so only
  // the line that begins an install would match.
  EXPECT_EQ(count(": installing 0.2.0"), 0u) << log_text();
  EXPECT_EQ(read_file(previous_path(folder) / "lib/x.txt"), "older x");
  EXPECT_EQ(read_file(setup_.server_program), server("0.1.0"));
  EXPECT_FALSE(fs::exists(folder / "lib/y.txt"));
  // The release did nothing wrong, so it stays on offer and can be installed once the folder is
  // cleared.
  EXPECT_FALSE(fs::exists(skipped_path(folder)));
  EXPECT_FALSE(fs::exists(installing_path(folder)));

  // Once the file is put in place by hand, the next try installs.
  fs::remove_all(folder / "lib/x.txt");
  // Moving the file, rather than copying it, also empties update/previous, which is what lets the
  // install begin.
  fs::rename(previous_path(folder) / "lib/x.txt", folder / "lib/x.txt");
  // The server handed back by the refused try goes in again, this time to be replaced by the new
  // one.
  outcome = install_update(setup_, PreparedUpdate{entries, {0, 2, 0}, false}, std::move(outcome.server), log_, true,
                           {0, 1, 0});
  EXPECT_TRUE(outcome.success) << log_text();
  ASSERT_TRUE(outcome.server);
  EXPECT_EQ(outcome.server->version(), (ReleaseVersion{0, 2, 0}));
  EXPECT_EQ(read_file(folder / "lib/x.txt"), "older x");
  stop_server(*outcome.server, 5s);
}

// A stop at each step of an install leaves one whole release, starts no server again and skips
// nothing: the stop is asked for once the step shows, in the log or in a file write.
TEST_F(InstallUpdateTest, AStopAtEachStepLeavesOneWholeReleaseAndSkipsNothing) {
  struct Case {
    const char* step;
    std::string new_server;
    std::string stop_after;  // the log text after which the stop is asked for; empty: at the first write
    std::string said;
    bool kept;
  };
  // In the first three cases the old release must be whole again. In the last the new server has
  // already said that it is listening, so the stop ends the watching early and the update stands.
  const Case cases[] = {
      {"before the install begins", server("0.2.0"), "installing", "the supervisor is stopping: 0.2.0 is not installed",
       false},
      {"between two file writes", server("0.2.0"), "",
       "the supervisor is stopping: the install of 0.2.0 is cut short; putting 0.1.0 back", false},
      {"while a silent server is watched", "#!/bin/sh\necho a server that never listens\nexec cat\n",
       "a server that never listens",
       "the supervisor is stopping: 0.2.0 didn't say it was listening yet; putting 0.1.0 back", false},
      // The line after the listening line: once it is logged, the listening line was read.
      {"while a listening server is watched",
       "#!/bin/sh\n"
       "echo \"orvane-server 0.2.0 listening on udp 127.0.0.1:1 (a script)\"\n"
       "echo up and running\n"
       "exec cat\n",
       "up and running", "updated to 0.2.0 (3 files changed)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const fs::path folder = setup_.install_folder;
    // Starts each case from nothing, so that no mark, skip list or backup of the case before can
    // decide its result.
    fs::remove_all(folder);
    // What this case logs: the log file stays open, so it only grows.
    const std::size_t logged_before = log_text().size();
    const auto logged = [&] { return log_text().substr(logged_before); };
    write_file(setup_.server_program, server("0.1.0"));
    make_executable(setup_.server_program);
    write_file(setup_.config_path, "");
    write_file(folder / "readme.txt", "old readme");
    write_installed_version(folder, {0, 1, 0});
    const auto before = snapshot(folder);
    // Long enough that the watching can't end by itself in a normal run: it is the stop that ends
    // it.
    setup_.health_period = 120s;
    bool written = false;
    const ContentWriter writer = [&](const fs::path& target, int fd, std::string_view bytes) {
      // Set before the write, so the stop is asked for while the first file is written and takes
      // effect before the next one.
      written = true;
      return plain_writer()(target, fd, bytes);
    };
    // With an empty stop_after the writer's flag decides. Otherwise this reads the log of the
    // present case each time it is asked, so the step must have shown itself there first.
    const StopCheck stop = [&] {
      return c.stop_after.empty() ? written : logged().find(c.stop_after) != std::string::npos;
    };
    const std::vector<PackageEntry> entries = {
        {"orvane-server", c.new_server, true}, {"readme.txt", "new readme", false}, {"lib/added.txt", "added", false}};
    auto outcome = install_update(setup_, PreparedUpdate{entries, {0, 2, 0}, false}, std::nullopt, log_, true,
                                  {0, 1, 0}, writer, stop);
    EXPECT_EQ(test::count_in(logged(), c.said), 1u) << logged();
    EXPECT_EQ(outcome.success, c.kept);
    // After a rollback for a stop no server is handed back, unlike after a failed update, where
    // the old one is started again.
    EXPECT_EQ(outcome.server.has_value(), c.kept);
    if (c.kept) {
      for (const PackageEntry& entry : entries) EXPECT_EQ(read_file(join_relative(folder, entry.name)), entry.bytes);
      EXPECT_EQ(read_file(installed_version_path(folder)), "0.2.0");
    } else {
      EXPECT_EQ(snapshot(folder), before);
    }
    // Being stopped is not the release's fault: the log must not call it a failure, and the
    // release must not be skipped.
    EXPECT_EQ(test::count_in(logged(), "failed"), 0u) << logged();
    EXPECT_FALSE(fs::exists(skipped_path(folder)));
    EXPECT_FALSE(fs::exists(installing_path(folder)));
    if (outcome.server) stop_server(*outcome.server, 5s);
  }
}

// A stop half-way through a release of many files in many folders, old and new: the put-back
// leaves every file as it was and none of the folders the install made.
TEST_F(InstallUpdateTest, AStopHalfWayThroughManyFoldersPutsEveryFileBackAndLeavesNoNewFolder) {
  const fs::path folder = setup_.install_folder;
  write_file(setup_.server_program, server("0.1.0"));
  make_executable(setup_.server_program);
  write_file(setup_.config_path, "");
  std::vector<PackageEntry> entries = {{"orvane-server", server("0.2.0"), true}};
  // i % 30 spreads the files over 30 folders on each side, ten files in each. Changed and new
  // files alternate, so a stop half-way leaves plenty of both to undo.
  for (int i = 0; i < 300; ++i) {
    const std::string changed = fmt::format("old/{:02}/file-{:03}.txt", i % 30, i);
    write_file(folder / changed, fmt::format("old {}", i));
    entries.push_back({changed, fmt::format("new {}", i), false});
    entries.push_back({fmt::format("new/{:02}/deeper/file-{:03}.txt", i % 30, i), "added", false});
  }
  const auto before = snapshot(folder);
  const auto folders_before = folders_in(folder);
  std::size_t writes = 0;
  const ContentWriter writer = [&](const fs::path& target, int fd, std::string_view bytes) {
    ++writes;
    return plain_writer()(target, fd, bytes);
  };
  // There are 601 entries, the program and 300 pairs, so the stop is asked for once 300 writes
  // have begun.
  const StopCheck stop = [&] { return writes >= entries.size() / 2; };
  auto outcome =
      install_update(setup_, PreparedUpdate{entries, {0, 2, 0}, false}, std::nullopt, log_, true, {0, 1, 0}, writer, stop);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(test::count_in(log_text(), "the supervisor is stopping: the install of 0.2.0 is cut short; putting 0.1.0 back"),
            1u)
      << log_text();
  EXPECT_EQ(test::count_in(log_text(), "couldn't put everything back"), 0u) << log_text();
  EXPECT_EQ(snapshot(folder), before);
  // The snapshot doesn't see empty folders, so new/00/deeper and the like would be missed without
  // this.
  EXPECT_EQ(folders_in(folder), folders_before);
  EXPECT_FALSE(fs::exists(installing_path(folder)));
}

TEST_F(InstallUpdateTest, NoFileWrittenIsCountedInThePlural) {
  // The package holds the very script that install puts in place, so there is nothing to write,
  // yet the update still runs and is reported as a success.
  auto outcome = install({{"orvane-server", server("0.1.0"), true}}, {0, 1, 0});
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(count("supervisor: updated to 0.1.0 (0 files changed)"), 1u) << log_text();
  if (outcome.server) stop_server(*outcome.server, 5s);
}

}  // namespace
}  // namespace orvane::supervisor
