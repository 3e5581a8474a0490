// Whole updates against the built supervisor and server programs: a release service on this
// machine, packages made by tar, zip and sha256sum, and the supervisor's own log on its output.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervisor/install.h"
#include "supervisor/package.h"
#include "supervisor/setup.h"
#include "supervisor/tests/support.h"
#include "testing/http_fixture.h"
#include "testing/server_process.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::make_executable;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_file;
using test::write_sums;

const fs::path supervisor_bin = ORVANE_SUPERVISOR_BIN;
const fs::path server_bin = ORVANE_SERVER_BIN;
constexpr auto line_wait = 60s;
// Well inside the time a service manager gives a stop (90 s by default) before it kills.
constexpr auto stop_wait = 20s;

// A server that says it listens with `version` and runs until "quit" or the end of its input.
std::string script_server(std::string_view version) {
  return fmt::format(
      "#!/bin/sh\n"
      "echo \"orvane-server {} listening on udp 127.0.0.1:1 (a script)\"\n"
      "while read line; do [ \"$line\" = quit ] && exit 0; done\n",
      version);
}

// A server that never says it listens.
constexpr std::string_view silent_server =
    "#!/bin/sh\n"
    "echo \"a server that never listens\"\n"
    "while read line; do [ \"$line\" = quit ] && exit 0; done\n";

struct PackageFile {
  std::string name;
  std::string bytes;
  bool executable = false;
};

// One file of the install as the comparisons see it.
struct FileState {
  std::string bytes;
  fs::perms perms;
  bool operator==(const FileState&) const = default;
};

class UpdateScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("ORVANE_SUPERVISOR_TEST", "", 1); }

  void SetUp() override {
    fs::create_directories(install_);
    fs::copy_file(supervisor_bin, install_ / "orvane-supervisor");
    make_executable(install_ / "orvane-supervisor");
    write_file(config(), "port = 0\nbind = \"127.0.0.1\"\n");
  }

  fs::path config() const { return install_ / "orvane-server.toml"; }

  void install_server(std::string_view bytes) {
    write_file(install_ / "orvane-server", bytes);
    make_executable(install_ / "orvane-server");
  }

  static std::string asset_name(std::string_view version, PackageKind kind) {
    return kind == PackageKind::LinuxTarGz ? fmt::format("Orvane-{}-server-linux-x86_64.tar.gz", version)
                                           : fmt::format("Orvane-{}-server-windows-x86_64.zip", version);
  }

  // Packs the files into a package of `version` with its SHA256SUMS.txt; returns its path. The
  // sums are sha256sum's unless there are more names than one command line takes.
  fs::path make_package(std::string_view version, const std::vector<PackageFile>& files,
                        PackageKind kind = PackageKind::LinuxTarGz, bool many = false) {
    const std::string top = fmt::format("Orvane-{}", version);
    const fs::path src = dir_ / "src" / std::string(version);
    fs::remove_all(src);
    std::vector<std::string> names;
    std::string sums;
    for (const auto& file : files) {
      write_file(src / top / file.name, file.bytes);
      if (file.executable) make_executable(src / top / file.name);
      names.push_back(file.name);
      if (many) sums += fmt::format("{}  {}\n", sha256_hex(file.bytes), file.name);
    }
    if (many) {
      write_file(src / top / "SHA256SUMS.txt", sums);
    } else {
      write_sums(src / top, names);
    }
    fs::create_directories(dir_ / "packages");
    const fs::path archive = dir_ / "packages" / asset_name(version, kind);
    fs::remove(archive);
    if (kind == PackageKind::LinuxTarGz) {
      test::make_tar_gz(src, top, archive);
    } else {
      test::make_zip(src, top, archive);
    }
    return archive;
  }

  // Makes the service list one release with `package` as its asset.
  void publish(std::string_view version, const fs::path& package, std::optional<std::string> digest = std::nullopt,
               bool with_digest = true) {
    const std::string bytes = read_file(package);
    const std::string name = package.filename().string();
    const std::string shown_digest = with_digest ? digest.value_or(sha256_hex(bytes)) : std::string();
    std::lock_guard lock(mutex_);
    files_[fmt::format("/pkg/{}", name)] = bytes;
    list_ = fmt::format(
        R"([{{"tag_name": "v{}", "assets": [{{"name": "{}", "browser_download_url": "{}", "digest": "{}", "size": {}}}]}}])",
        version, name, service_.url(fmt::format("/pkg/{}", name)), with_digest ? "sha256:" + shown_digest : "",
        bytes.size());
  }

  // From now on the service sends `package` half, then nothing more.
  void stall(const fs::path& package) {
    std::lock_guard lock(mutex_);
    stalled_.insert(fmt::format("/pkg/{}", package.filename().string()));
  }

  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& request : service_.requests()) n += request.target.starts_with("/pkg/") ? 1 : 0;
    return n;
  }

  void start_supervisor(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--config", config().string(), "--releases-url", service_.url("/releases")};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::path program = install_ / "orvane-supervisor";
    if (!run_as_.empty()) {
      args.insert(args.begin(), program.string());
      args.insert(args.begin(), run_as_.begin() + 1, run_as_.end());
      program = run_as_.front();
    }
    auto started = orvane::ServerProcess::start(program, args, dir_.path());
    ASSERT_TRUE(started) << started.error();
    supervisor_ = std::move(*started);
  }

  // Reads the supervisor's output until a line holds `text`.
  void expect_line(std::string_view text) {
    const auto line = supervisor_->wait_for_line(text, line_wait);
    ASSERT_TRUE(line) << "no line with " << text << "\n" << all_lines();
  }

  std::string all_lines() const {
    std::string text;
    for (const auto& line : supervisor_->lines()) text += line + "\n";
    return text;
  }

  std::size_t lines_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : supervisor_->lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  void quit() {
    supervisor_->write_line("quit");
    EXPECT_EQ(supervisor_->wait_exit(line_wait), 0) << all_lines();
  }

  // Every file of the install but the update folder, the players file and the moved-aside programs.
  std::map<std::string, FileState> snapshot() const {
    std::map<std::string, FileState> files;
    for (auto it = fs::recursive_directory_iterator(install_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(install_).generic_string();
      if (name == "update") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || name.find("orvane-server-players.json") != std::string::npos ||
          name.ends_with(".old"))
        continue;
      files[name] = FileState{read_file(it->path()), fs::status(it->path()).permissions()};
    }
    return files;
  }

  HttpResponse answer(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == "/releases") return HttpResponse{200, {{"Content-Type", "application/json"}}, list_};
    if (const auto it = files_.find(request.target); it != files_.end()) {
      HttpResponse response{200, {}, it->second};
      if (stalled_.contains(request.target)) response.stall_after = it->second.size() / 2;
      return response;
    }
    return HttpResponse{404, {}, "not here"};
  }

  TempDir dir_;
  fs::path install_ = dir_ / "install";
  std::mutex mutex_;
  std::string list_ = "[]";
  std::map<std::string, std::string> files_;
  std::set<std::string> stalled_;  // packages sent half, then held without another byte
  HttpFixture service_{[this](const HttpRequest& request) { return answer(request); }};
  std::unique_ptr<orvane::ServerProcess> supervisor_;
  std::vector<std::string> run_as_;  // a program and its arguments that run the supervisor as another user
};

TEST_F(UpdateScenario, ANewerReleaseIsInstalledOnceNobodyIsOnlineAndTheOperatorsFilesStay) {
  install_server(script_server("0.1.90"));
  write_file(install_ / "readme.txt", "the old readme\n");
  write_file(install_ / "same.txt", "unchanged\n");
  const std::string server_bytes = read_file(server_bin);
  publish("0.1.97", make_package("0.1.97", {{"orvane-server", server_bytes, true},
                                            {"readme.txt", "the new readme\n"},
                                            {"same.txt", "unchanged\n"},
                                            {"data/notes.txt", "notes\n"},
                                            {"orvane-server.toml", "port = 1\n"},
                                            {"plugins/x/data.db", "not ours\n"}}));
  start_supervisor({"--health-seconds", "3"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update");
  expect_line("supervisor: update asked for (installs when nobody is online)");
  expect_line("supervisor: downloading Orvane-0.1.97-server-linux-x86_64.tar.gz (0.1.90 -> 0.1.97)");
  expect_line("supervisor: 0.1.97 is ready; it goes in as soon as nobody is online");
  expect_line("supervisor: nobody is online: installing 0.1.97 (was 0.1.90)");
  expect_line("orvane-server 0.1.97 listening on");
  expect_line("supervisor: updated to 0.1.97 (3 files changed); the previous files are in update/previous");

  EXPECT_EQ(read_file(install_ / "orvane-server"), server_bytes);
  EXPECT_NE(fs::status(install_ / "orvane-server").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(install_ / "readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(install_ / "readme.txt"), "the new readme\n");
  EXPECT_EQ(read_file(install_ / "data/notes.txt"), "notes\n");
  EXPECT_EQ(read_file(config()), "port = 0\nbind = \"127.0.0.1\"\n");
  EXPECT_FALSE(fs::exists(install_ / "plugins"));
  EXPECT_EQ(read_file(install_ / "update/previous/orvane-server"), script_server("0.1.90"));
  EXPECT_EQ(read_file(install_ / "update/previous/readme.txt"), "the old readme\n");
  EXPECT_FALSE(fs::exists(install_ / "update/previous/same.txt"));
  EXPECT_EQ(read_file(install_ / "update/previous/.added"), "data/notes.txt");
  EXPECT_EQ(read_file(install_ / "update/installed-version.txt"), "0.1.97");
  EXPECT_FALSE(fs::exists(install_ / "update/downloads"));
  EXPECT_FALSE(fs::exists(install_ / "update/skipped.txt"));
  quit();
}

TEST_F(UpdateScenario, AZipReleaseWaitsWhilePlayersAreOnlineUntilTheRequestIsForced) {
  install_server(script_server("0.1.90"));
  write_file(install_ / "orvane-server-players.json", R"({"players":[{"name":"ann","id":1,"role":"member"}]})");
  publish("0.1.97",
          make_package("0.1.97", {{"orvane-server", script_server("0.1.97"), true}}, PackageKind::WindowsZip));
  start_supervisor({"--health-seconds", "1", "--package", "zip"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update");
  expect_line("supervisor: 0.1.97 is ready; it goes in as soon as nobody is online");
  expect_line("supervisor: 0.1.97 waits: players are online");
  EXPECT_EQ(read_file(install_ / "orvane-server"), script_server("0.1.90"));

  supervisor_->write_line("update force");
  expect_line("supervisor: update asked for (force: installs right away, even with players online)");
  expect_line("supervisor: asked for right away: installing 0.1.97 (was 0.1.90)");
  expect_line("supervisor: updated to 0.1.97 (1 file changed); the previous files are in update/previous");
  EXPECT_EQ(lines_with("is ready"), 1u) << all_lines();
  EXPECT_EQ(lines_with("waits: players are online"), 1u) << all_lines();
  EXPECT_EQ(read_file(install_ / "orvane-server"), script_server("0.1.97"));
  EXPECT_EQ(package_requests(), 1u);
  quit();
}

TEST_F(UpdateScenario, AReleaseWhoseServerNeverListensIsRolledBackByteForByteAndSkipped) {
  install_server(read_file(server_bin));
  write_file(install_ / "lib/kept.txt", "mine\n");
  const auto before = snapshot();
  publish("0.1.98", make_package("0.1.98", {{"orvane-server", std::string(silent_server), true},
                                            {"lib/kept.txt", "theirs\n"},
                                            {"lib/new.txt", "new\n"}}));
  start_supervisor({"--health-seconds", "1"});
  expect_line("orvane-server 0.1.97 listening on");
  supervisor_->write_line("update force");
  expect_line("supervisor: asked for right away: installing 0.1.98 (was 0.1.97)");
  expect_line("a server that never listens");
  expect_line("supervisor: 0.1.98 failed: it didn't say it was listening within 1 s; putting 0.1.97 back");
  expect_line("orvane-server 0.1.97 listening on");

  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(install_ / "lib/new.txt"));
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.98");
  EXPECT_EQ(read_file(install_ / "update/installed-version.txt"), "0.1.97");

  // Never offered again, never downloaded again.
  supervisor_->write_line("update");
  expect_line("supervisor: 0.1.98 didn't start here before and was rolled back; waiting for a newer release");
  EXPECT_EQ(package_requests(), 1u);
  quit();
}

TEST_F(UpdateScenario, AnInstallCutShortIsRolledBackBeforeTheServerFirstStarts) {
  install_server(script_server("0.1.90"));
  write_file(install_ / "readme.txt", "the old readme\n");
  const auto before = snapshot();
  // The files as a supervisor killed in the middle of installing 0.1.98 leaves them.
  const auto installed = install_files(install_,
                                       {{"orvane-server", script_server("0.1.98"), true},
                                        {"readme.txt", "the new readme\n", false},
                                        {"lib/new.txt", "new\n", false}},
                                       {0, 1, 98});
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(fs::exists(install_ / "update/installing"));

  start_supervisor({"--health-seconds", "1"});
  expect_line("supervisor: an install of 0.1.98 was interrupted; rolled back (3 files)");
  expect_line("orvane-server 0.1.90 listening on");
  EXPECT_EQ(lines_with("was interrupted"), 1u) << all_lines();
  EXPECT_EQ(lines_with("0.1.98 listening"), 0u) << all_lines();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(install_ / "lib/new.txt"));
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.98");
  EXPECT_FALSE(fs::exists(install_ / "update/installing"));
  quit();
}

// A kill while a large file of the release is being written: the next start rolls back and
// leaves neither the half-written file nor the plugin folder the release brought.
TEST_F(UpdateScenario, AKillWhileAFileIsWrittenLeavesNothingOfTheReleaseAfterTheNextStart) {
  install_server(script_server("0.1.90"));
  write_file(install_ / "data/big.bin", "old data\n");
  const auto before = snapshot();
  const auto folders_before = test::folders_in(install_);
  publish("0.1.97", make_package("0.1.97", {{"orvane-server", script_server("0.1.97"), true},
                                            {"data/big.bin", std::string(32 << 20, 'b')},
                                            {"plugins/newplug/server.lua", "-- new\n"}}));
  start_supervisor({"--health-seconds", "120"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update force");
  // The 32 MB take a while to reach the disk: the kill lands while they are written.
  const fs::path temporary = install_ / "data/big.new-tmp";
  const auto deadline = std::chrono::steady_clock::now() + line_wait;
  while (!fs::exists(temporary) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(supervisor_->pid(), SIGKILL), 0);
  EXPECT_EQ(supervisor_->wait_exit(line_wait), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(temporary)) << all_lines();
  ASSERT_TRUE(fs::exists(install_ / "update/installing"));

  start_supervisor({"--health-seconds", "1"});
  expect_line("supervisor: an install of 0.1.97 was interrupted; rolled back (");
  expect_line("orvane-server 0.1.90 listening on");
  EXPECT_EQ(lines_with("couldn't put everything back"), 0u) << all_lines();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(test::folders_in(install_), folders_before);
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.97");
  quit();
}

TEST_F(UpdateScenario, PackagesThatFailTheirChecksAreRefusedAndNothingIsWritten) {
  install_server(script_server("0.1.90"));
  const auto before = snapshot();
  const std::vector<PackageFile> files = {{"orvane-server", script_server("0.1.97"), true}, {"x.txt", "x\n"}};
  start_supervisor({"--health-seconds", "1"});
  expect_line("orvane-server 0.1.90 listening on");

  const std::string asset = asset_name("0.1.97", PackageKind::LinuxTarGz);
  // The service's digest differs from the package.
  publish("0.1.97", make_package("0.1.97", files), std::string(64, '0'));
  supervisor_->write_line("update");
  expect_line(
      fmt::format("supervisor: update check: {} doesn't match GitHub's SHA-256 for it; deleted, trying again "
                  "next time",
                  asset));

  // A path that climbs out of the package's folder (tar keeps it as given with -P).
  write_file(dir_ / "src/0.1.97/evil.txt", "evil\n");
  fs::path climbing = dir_ / "packages" / asset;
  fs::remove(climbing);
  run_tool({"tar", "-P", "-czf", climbing.string(), "Orvane-0.1.97", "Orvane-0.1.97/../evil.txt"}, dir_ / "src/0.1.97");
  publish("0.1.97", climbing);
  supervisor_->write_line("update");
  expect_line(
      fmt::format("supervisor: update check: refused {}: \"Orvane-0.1.97/../evil.txt\" leaves the package's "
                  "folder",
                  asset));

  // A package cut short in transfer, without a digest from the service to catch it first.
  const std::string whole = read_file(make_package("0.1.97", files));
  write_file(dir_ / "packages" / asset, whole.substr(0, whole.size() / 2));
  publish("0.1.97", dir_ / "packages" / asset, std::nullopt, false);
  supervisor_->write_line("update");
  expect_line(fmt::format("supervisor: update check: refused {}: broken .tar.gz: ", asset));

  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(install_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(install_ / "update/downloads" / asset));
  EXPECT_FALSE(fs::exists(install_ / "update/previous"));
  EXPECT_FALSE(fs::exists(install_ / "update/skipped.txt"));
  quit();
}

TEST_F(UpdateScenario, ANewSupervisorInThePackageReplacesTheRunningOneAfterItsSelfTest) {
  install_server(script_server("0.1.90"));
  const std::string old_supervisor = read_file(install_ / "orvane-supervisor");
  // The same program with bytes after its end: it runs, and it is not the running one.
  const std::string new_supervisor = old_supervisor + "\n# a later build\n";
  publish("0.1.97", make_package("0.1.97", {{"orvane-server", script_server("0.1.97"), true},
                                            {"orvane-supervisor", new_supervisor, true}}));
  start_supervisor({"--health-seconds", "1"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update force");
  expect_line("supervisor: 0.1.97 is ready; it goes in now");
  expect_line("supervisor: updated to 0.1.97 (2 files changed); the previous files are in update/previous");
  expect_line("supervisor: restarting the supervisor to load its own update");
  EXPECT_EQ(supervisor_->wait_exit(line_wait), 0) << all_lines();

  EXPECT_EQ(read_file(install_ / "orvane-supervisor"), new_supervisor);
  EXPECT_EQ(read_file(install_ / "orvane-supervisor.old"), old_supervisor);
  EXPECT_FALSE(fs::exists(install_ / "update/downloads"));
  const std::string version = run_tool({(install_ / "orvane-supervisor").string(), "--version"}, install_);
  EXPECT_EQ(version, fmt::format("orvane-supervisor {}\n", supervisor_version_text));
}

// The install folder on a small filesystem of its own: a tmpfs, so only root can make one.
class SmallDisk : public UpdateScenario {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    const std::uintmax_t room = fs::file_size(supervisor_bin) + 64 * 1024 * 1024;
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, fmt::format("size={}", room).c_str()) != 0) {
      GTEST_SKIP() << "can't mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
    install_ = disk_ / "install";
    UpdateScenario::SetUp();
  }

  void TearDown() override {
    supervisor_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Shrinks the filesystem to what its files take now and `free` bytes more.
  void leave_free(std::uintmax_t free) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &st), 0);
    const std::uintmax_t used = static_cast<std::uintmax_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT, fmt::format("size={}", used + free).c_str()), 0)
        << std::strerror(errno);
  }

  // Bytes that no compression shrinks.
  static std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }

  fs::path disk_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, AnInstallThatRunsOutOfSpaceLeavesThePreviousReleaseWholeAndRunning) {
  constexpr std::size_t large = 2 * 1024 * 1024;
  install_server(script_server("0.1.90"));
  write_file(install_ / "data/assets.bin", noise(large / 2, 1));
  write_file(install_ / "readme.txt", "the old readme\n");
  const auto before = snapshot();
  publish("0.1.99", make_package("0.1.99", {{"orvane-server", script_server("0.1.99"), true},
                                            {"readme.txt", "the new readme\n"},
                                            {"data/assets.bin", noise(large, 2)}}));
  // Room for the download and a copy of the old data file, not for the download and the new
  // data file together; nor, once a copy of the old data file was made, for a second one.
  leave_free(large * 7 / 4);
  start_supervisor({"--health-seconds", "1"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update force");
  expect_line("supervisor: asked for right away: installing 0.1.99 (was 0.1.90)");
  expect_line(
      "supervisor: 0.1.99 failed: couldn't be installed (can't write data/assets.bin: No space left on device); "
      "putting 0.1.90 back");
  expect_line("orvane-server 0.1.90 listening on");
  EXPECT_EQ(lines_with("couldn't put everything back"), 0u) << all_lines();
  EXPECT_EQ(lines_with("0.1.99 listening"), 0u) << all_lines();

  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(install_ / "update/installed-version.txt"), "0.1.90");
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.99");
  EXPECT_FALSE(fs::exists(install_ / "update/installing"));
  EXPECT_FALSE(fs::exists(install_ / "update/downloads"));
  quit();

  // The next start has nothing to put back.
  start_supervisor();
  expect_line("orvane-server 0.1.90 listening on");
  EXPECT_EQ(lines_with("interrupted"), 0u) << all_lines();
  quit();
}

// An install of thousands of files, on a tmpfs of its own where one can be mounted: every file the
// install writes is flushed to disk, which costs a tmpfs nothing.
class ManyFiles : public UpdateScenario {
 protected:
  void SetUp() override {
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk);
    if (::geteuid() == 0 && ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1g") == 0) {
      mounted_ = disk;
      install_ = disk / "install";
    }
    UpdateScenario::SetUp();
  }

  void TearDown() override {
    supervisor_.reset();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  fs::path mounted_;
};

TEST_F(ManyFiles, AFailingReleaseThatAddsThousandsOfLongNamedFilesLeavesNoneOfThemAfterItsRollback) {
  install_server(script_server("0.1.90"));
  write_file(install_ / "plugins/old/server.lua", "-- old\n");
  const auto before = snapshot();
  std::vector<PackageFile> files = {{"orvane-server", std::string(silent_server), true},
                                    {"plugins/new/server.lua", "-- new\n"}};
  const std::string folder = "assets/" + std::string(190, 't');
  for (int i = 0; i < 6000; ++i) files.push_back({fmt::format("{}/texture-{:04}.bin", folder, i), fmt::format("{}", i)});
  publish("0.1.91", make_package("0.1.91", files, PackageKind::LinuxTarGz, true));
  start_supervisor({"--health-seconds", "1"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update force");
  expect_line("supervisor: asked for right away: installing 0.1.91 (was 0.1.90)");
  // Without a tmpfs each of the 6,000 files waits for the disk.
  const auto failed = supervisor_->wait_for_line(
      "supervisor: 0.1.91 failed: it didn't say it was listening within 1 s; putting 0.1.90 back", 10 * line_wait);
  ASSERT_TRUE(failed) << all_lines();
  expect_line("orvane-server 0.1.90 listening on");
  EXPECT_EQ(lines_with("couldn't put everything back"), 0u) << all_lines();

  // The list of added files is longer than any small file of the update folder.
  EXPECT_GT(fs::file_size(install_ / "update/previous/.added"), 1024u * 1024u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(install_ / "plugins/new/server.lua"));
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.91");
  quit();
}

// update/previous as a one-off run as root leaves it for a supervisor that runs as a user of its
// own: not that user's, so the install can't empty it. Run as root, the test runs the supervisor
// as nobody and leaves the folder root's; run as anyone else, it takes the folder's write bit.
class PreviousNotRemovable : public UpdateScenario {
 protected:
  static constexpr uid_t nobody = 65534;
  static constexpr gid_t nogroup = 65534;

  void SetUp() override {
    UpdateScenario::SetUp();
    if (::geteuid() == 0) {
      const char* setpriv = "/usr/bin/setpriv";
      if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to run the supervisor as another user";
      run_as_ = {setpriv, fmt::format("--reuid={}", nobody), fmt::format("--regid={}", nogroup), "--clear-groups"};
    }
  }

  void TearDown() override {
    // The temporary folder must be removable again.
    if (!locked_.empty()) ::chmod(locked_.c_str(), 0755);
    supervisor_.reset();
  }

  static void change_owner(const fs::path& top, uid_t user, gid_t group) {
    ASSERT_EQ(::lchown(top.c_str(), user, group), 0) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, group), 0) << entry.path();
    }
  }

  void lock_previous() {
    const fs::path previous = install_ / "update/previous";
    if (run_as_.empty()) {
      ASSERT_EQ(::chmod(previous.c_str(), 0500), 0);
      locked_ = previous;
      return;
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    change_owner(install_, nobody, nogroup);
    change_owner(previous, 0, 0);
  }

  void unlock_previous() {
    const fs::path previous = install_ / "update/previous";
    if (run_as_.empty()) {
      ASSERT_EQ(::chmod(previous.c_str(), 0755), 0);
      locked_.clear();
      return;
    }
    change_owner(previous, nobody, nogroup);
  }

  fs::path locked_;
};

TEST_F(PreviousNotRemovable, AnInstallThatCannotEmptyItDoesNotBeginAndChangesNoneOfTheRunningReleasesFiles) {
  // 0.1.97 runs; its install kept 0.1.90's files in update/previous and added a plugin.
  install_server(script_server("0.1.97"));
  write_file(install_ / "readme.txt", "the 0.1.97 readme\n");
  write_file(install_ / "plugins/new/server.lua", "-- new in 0.1.97\n");
  write_file(install_ / "update/previous/orvane-server", script_server("0.1.90"));
  write_file(install_ / "update/previous/readme.txt", "the 0.1.90 readme\n");
  write_file(install_ / "update/previous/.added", "plugins/new/server.lua");
  write_file(install_ / "update/installed-version.txt", "0.1.97");
  const auto before = snapshot();
  publish("0.1.98", make_package("0.1.98", {{"orvane-server", std::string(silent_server), true},
                                            {"readme.txt", "the 0.1.98 readme\n"},
                                            {"lib/new.txt", "new\n"}}));
  lock_previous();
  start_supervisor({"--health-seconds", "1"});
  expect_line("orvane-server 0.1.97 listening on");
  supervisor_->write_line("update force");
  expect_line(fmt::format("supervisor: not installing 0.1.98: can't empty {}: Permission denied; the next check "
                          "tries again",
                          (install_ / "update/previous").string()));
  EXPECT_EQ(lines_with(": installing 0.1.98"), 0u) << all_lines();
  EXPECT_EQ(lines_with("the server stopped"), 0u) << all_lines();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(install_ / "update/skipped.txt"));
  EXPECT_FALSE(fs::exists(install_ / "update/installing"));
  EXPECT_EQ(read_file(install_ / "update/installed-version.txt"), "0.1.97");

  // Once the folder can be emptied the next check installs; the release fails, and the rollback
  // puts back 0.1.97's own files.
  unlock_previous();
  supervisor_->write_line("update force");
  expect_line("supervisor: asked for right away: installing 0.1.98 (was 0.1.97)");
  expect_line("supervisor: 0.1.98 failed: it didn't say it was listening within 1 s; putting 0.1.97 back");
  expect_line("orvane-server 0.1.97 listening on");
  EXPECT_EQ(lines_with("couldn't put everything back"), 0u) << all_lines();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.98");
  quit();
}

// A ZIP made where files have no Unix mode (or mode 0644) marks nothing executable; the
// programs it brings must run all the same. The full package brings a new supervisor too.
class ZipWithoutUnixModes : public UpdateScenario, public ::testing::WithParamInterface<bool> {
 protected:
  // The package as such a system writes it: the files under `server/` in the full package, the
  // client's files beside them, SHA256SUMS.txt made by sha256sum; returns its path.
  fs::path make_modeless_zip(std::string_view version, const std::vector<PackageFile>& files, bool full) {
    const std::string top = fmt::format("Orvane-{}", version);
    const std::string prefix = full ? "server/" : "";
    const fs::path src = dir_ / "src" / std::string(version) / top;
    std::vector<std::string> names;
    for (const auto& file : files) {
      write_file(src / (prefix + file.name), file.bytes);
      names.push_back(prefix + file.name);
    }
    write_sums(src, names);
    std::vector<std::pair<std::string, std::string>> entries;
    entries.emplace_back(top + "/SHA256SUMS.txt", read_file(src / "SHA256SUMS.txt"));
    for (const auto& name : names) entries.emplace_back(top + "/" + name, read_file(src / name));
    if (full) entries.emplace_back(top + "/client/Orvane.exe", "the game\n");
    const fs::path archive = dir_ / "packages" /
                             (full ? fmt::format("Orvane-{}-Multiplayer-Windows.zip", version)
                                   : asset_name(version, PackageKind::WindowsZip));
    test::make_zip_without_unix_modes(entries, archive);
    // Every entry was made on FAT: none carries a Unix mode.
    const std::string listing = run_tool({"zipinfo", archive.string()}, dir_.path());
    EXPECT_EQ(test::count_in(listing, " unx "), 0u) << listing;
    EXPECT_EQ(test::count_in(listing, " fat "), entries.size()) << listing;
    return archive;
  }
};

TEST_P(ZipWithoutUnixModes, IsInstalledStartedAndKept) {
  const bool full = GetParam();
  install_server(script_server("0.1.90"));
  const std::string new_supervisor = read_file(install_ / "orvane-supervisor") + "\n# a later build\n";
  std::vector<PackageFile> files = {{"orvane-server", script_server("0.1.97")}, {"readme.txt", "the readme\n"}};
  if (full) files.push_back({"orvane-supervisor", new_supervisor});
  publish("0.1.97", make_modeless_zip("0.1.97", files, full));

  start_supervisor({"--health-seconds", "1", "--package", "zip"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update force");
  expect_line("supervisor: asked for right away: installing 0.1.97 (was 0.1.90)");
  expect_line("orvane-server 0.1.97 listening on");
  expect_line(fmt::format("supervisor: updated to 0.1.97 ({} files changed)", files.size()));
  EXPECT_EQ(lines_with("failed:"), 0u) << all_lines();
  EXPECT_EQ(read_file(install_ / "orvane-server"), script_server("0.1.97"));
  EXPECT_EQ(fs::status(install_ / "readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(install_ / "update/installed-version.txt"), "0.1.97");
  EXPECT_FALSE(fs::exists(install_ / "update/skipped.txt"));
  EXPECT_FALSE(fs::exists(install_ / "client"));

  if (full) {
    expect_line("supervisor: restarting the supervisor to load its own update");
    EXPECT_EQ(supervisor_->wait_exit(line_wait), 0) << all_lines();
    EXPECT_EQ(read_file(install_ / "orvane-supervisor"), new_supervisor);
    // Started again the way a service manager does, the new supervisor runs the new server.
    start_supervisor();
    expect_line("orvane-server 0.1.97 listening on");
  }
  quit();
}

INSTANTIATE_TEST_SUITE_P(ServerAndFullPackage, ZipWithoutUnixModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "FullPackage" : "ServerPackage";
                         });

// The one line of a file under /proc (which has no size to read ahead by).
std::string proc_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_line(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// True once `pid` is gone or a zombie, within the deadline.
bool vanishes(pid_t pid, std::chrono::milliseconds limit = line_wait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = proc_line(fmt::format("/proc/{}/stat", pid));
    const std::size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A service manager's stop (SIGTERM) and Ctrl+C (SIGINT) take the path of a typed "quit", also
// for a supervisor without a console: the server is stopped with "quit", not killed. The log
// names what asked for the stop.
TEST_F(UpdateScenario, AStopSignalStopsTheServerWithQuitAndEndsTheSupervisor) {
  struct Case {
    int signal;  // 0: "quit" typed
    std::string_view line;
  };
  const Case cases[] = {
      {SIGTERM, "supervisor: SIGTERM received: stopping the server and the supervisor"},
      {SIGINT, "supervisor: SIGINT received: stopping the server and the supervisor"},
      {0, "supervisor: quit typed: stopping the server and the supervisor"},
  };
  install_server(read_file(server_bin));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    start_supervisor();
    expect_line("orvane-server 0.1.97 listening on");
    const std::vector<pid_t> servers = children_of(supervisor_->pid());
    ASSERT_EQ(servers.size(), 1u);
    if (c.signal == 0) {
      supervisor_->write_line("quit");
    } else {
      supervisor_->close_input();
      ASSERT_EQ(::kill(supervisor_->pid(), c.signal), 0);
    }
    expect_line(c.line);
    expect_line("] stopped");
    EXPECT_EQ(supervisor_->wait_exit(line_wait), 0) << all_lines();
    EXPECT_EQ(lines_with("stopping the server and the supervisor"), 1u) << all_lines();
    EXPECT_TRUE(vanishes(servers.front()));
  }
}

// A stop signal while a start puts back an install that was cut short lets the put-back finish:
// the previous release is whole, the mark is gone, and no server is started only to be stopped.
TEST_F(UpdateScenario, AStopSignalDuringTheStartUpRollbackLetsItFinishAndStartsNoServer) {
  const fs::path started_mark = dir_ / "server-started";
  install_server(fmt::format("#!/bin/sh\n: > '{}'\nexec sleep 600\n", started_mark.string()));
  // Enough files that the put-back is still going when the signal comes.
  constexpr int file_count = 1000;
  std::vector<PackageEntry> entries;
  for (int i = 0; i < file_count; ++i) {
    const std::string name = fmt::format("data/{:04}.txt", i);
    write_file(install_ / name, "old\n");
    entries.push_back({name, "new\n", false});
  }
  const auto before = snapshot();
  const auto installed = install_files(install_, entries, {0, 1, 98});
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(fs::exists(install_ / "update/installing"));

  start_supervisor();
  expect_line("supervisor: orvane-supervisor ");
  ASSERT_EQ(::kill(supervisor_->pid(), SIGTERM), 0);
  expect_line(fmt::format("supervisor: an install of 0.1.98 was interrupted; rolled back ({} files)", file_count));
  expect_line("supervisor: SIGTERM received: stopping the supervisor before the server starts");
  EXPECT_EQ(supervisor_->wait_exit(stop_wait), 0) << all_lines();
  EXPECT_FALSE(fs::exists(started_mark));
  EXPECT_FALSE(fs::exists(install_ / "update/installing"));
  EXPECT_TRUE(snapshot() == before) << "the previous release is not whole";
  EXPECT_EQ(read_file(install_ / "update/skipped.txt"), "0.1.98");
}

TEST_F(UpdateScenario, ASecondStopSignalWhileTheServerIsStoppingEndsTheSupervisorAtOnce) {
  // A server that says it listens and then ignores "quit" and the end of its input.
  install_server(
      "#!/bin/sh\n"
      "echo \"orvane-server 0.1.90 listening on udp 127.0.0.1:1 (a script)\"\n"
      "exec sleep 600\n");
  start_supervisor();
  expect_line("orvane-server 0.1.90 listening on");
  const std::vector<pid_t> servers = children_of(supervisor_->pid());
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(supervisor_->pid(), SIGTERM), 0);
  expect_line("supervisor: SIGTERM received: stopping the server and the supervisor");
  // The grace period would end in a kill of the server and exit code 0; the signal ends it first.
  ASSERT_EQ(::kill(supervisor_->pid(), SIGINT), 0);
  EXPECT_EQ(supervisor_->wait_exit(line_wait), 128 + SIGINT) << all_lines();
  EXPECT_TRUE(vanishes(servers.front()));
  if (!vanishes(servers.front(), 0ms)) ::kill(servers.front(), SIGKILL);
}

// True once `done` holds, within the deadline.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = line_wait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// curl makes the file once body bytes arrive; the service sends half the package and no more.
bool download_hangs(const fs::path& partial) {
  return eventually([&] { return fs::exists(partial); });
}

// A package download that hangs half-way leaves the supervisor supervising: a server that dies is
// started again on its back-off, and a stop signal ends the transfer and stops the server in order.
TEST_F(UpdateScenario, WhileADownloadHangsTheServerIsRestartedAndAStopSignalStopsItInOrder) {
  install_server(read_file(server_bin));
  const fs::path package = make_package("0.1.98", {{"orvane-server", script_server("0.1.98"), true}});
  publish("0.1.98", package);
  stall(package);
  start_supervisor();
  expect_line("orvane-server 0.1.97 listening on");
  const std::vector<pid_t> first = children_of(supervisor_->pid());
  ASSERT_EQ(first.size(), 1u);
  supervisor_->write_line("update");
  expect_line("supervisor: downloading Orvane-0.1.98-server-linux-x86_64.tar.gz (0.1.97 -> 0.1.98)");
  const fs::path partial = install_ / "update/downloads" / package.filename();
  ASSERT_TRUE(download_hangs(partial)) << all_lines();

  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  expect_line(fmt::format("supervisor: the server stopped (exit code {}); starting it again in 5 s", 128 + SIGKILL));
  expect_line("orvane-server 0.1.97 listening on");

  // The transfer still hangs: its curl runs beside the new server.
  pid_t curl = 0, server = 0;
  for (const pid_t child : children_of(supervisor_->pid())) {
    (proc_line(fmt::format("/proc/{}/comm", child)) == "curl" ? curl : server) = child;
  }
  ASSERT_NE(curl, 0) << all_lines();
  ASSERT_NE(server, 0) << all_lines();
  ASSERT_EQ(::kill(supervisor_->pid(), SIGTERM), 0);
  expect_line("supervisor: SIGTERM received: stopping the server and the supervisor");
  expect_line("] stopped");
  EXPECT_EQ(supervisor_->wait_exit(stop_wait), 0) << all_lines();
  EXPECT_TRUE(vanishes(curl));
  EXPECT_TRUE(vanishes(server));
  EXPECT_EQ(lines_with("update check:"), 0u) << all_lines();
  EXPECT_FALSE(fs::exists(partial));
}

// curl's low-speed limit ends a transfer that stops moving; the whole minute is waited out here.
TEST_F(UpdateScenario, ADownloadThatStopsMovingFailsWithItsLineAfterAMinute) {
  install_server(script_server("0.1.90"));
  const fs::path package = make_package("0.1.97", {{"orvane-server", script_server("0.1.97"), true}});
  publish("0.1.97", package);
  stall(package);
  start_supervisor();
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update");
  expect_line("supervisor: downloading Orvane-0.1.97-server-linux-x86_64.tar.gz (0.1.90 -> 0.1.97)");
  const fs::path partial = install_ / "update/downloads" / package.filename();
  ASSERT_TRUE(download_hangs(partial)) << all_lines();

  const auto failed = supervisor_->wait_for_line("supervisor: update check: download failed: ",
                                                 download_stall_limit + line_wait);
  ASSERT_TRUE(failed) << all_lines();
  EXPECT_NE(failed->find("curl: (28)"), std::string::npos) << *failed;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(install_ / "orvane-server"), script_server("0.1.90"));
  quit();
}

// A stop while an update is under way, at each of its steps.
struct StopCase {
  const char* name;
  // What the package brings as the server, and a supervisor program when it brings one.
  std::string new_server;
  std::optional<std::string> new_supervisor;
  // The package brings the running supervisor's program with bytes after its end instead: it
  // passes its self-test and replaces the running one.
  bool later_supervisor = false;
  // The line that shows the step has begun; none: the self-test's own mark file.
  std::optional<std::string> step_line;
  bool typed_quit = false;
  // Which release the stop leaves in place; none: either, as long as it is one whole release.
  std::optional<std::string> left;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopDuringAnUpdate : public UpdateScenario, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringAnUpdate, EndsItInOrderWithOneWholeReleaseThatIsNotSkipped) {
  const StopCase& c = GetParam();
  install_server(script_server("0.1.90"));
  write_file(install_ / "readme.txt", "the old readme\n");
  write_file(install_ / "update/installed-version.txt", "0.1.90");
  const auto before = snapshot();
  std::vector<PackageFile> files = {
      {"orvane-server", c.new_server, true}, {"readme.txt", "the new readme\n"}, {"lib/added.txt", "added\n"}};
  const fs::path self_test_mark = dir_ / "self-test-began";
  if (c.new_supervisor) {
    files.push_back({"orvane-supervisor", fmt::format(fmt::runtime(*c.new_supervisor), self_test_mark.string()), true});
  }
  if (c.later_supervisor) {
    files.push_back({"orvane-supervisor", read_file(install_ / "orvane-supervisor") + "\n# a later build\n", true});
  }
  publish("0.1.97", make_package("0.1.97", files));
  // A watch far longer than the stop may take, so the stop lands inside it.
  start_supervisor({"--health-seconds", "120"});
  expect_line("orvane-server 0.1.90 listening on");
  supervisor_->write_line("update force");
  if (c.step_line) {
    expect_line(*c.step_line);
  } else {
    ASSERT_TRUE(eventually([&] { return fs::exists(self_test_mark); })) << all_lines();
  }
  if (c.typed_quit) {
    supervisor_->write_line("quit");
  } else {
    ASSERT_EQ(::kill(supervisor_->pid(), SIGTERM), 0);
  }
  EXPECT_EQ(supervisor_->wait_exit(stop_wait), 0) << all_lines();
  const std::string stop_line = fmt::format("supervisor: {}: stopping the server and the supervisor",
                                            c.typed_quit ? "quit typed" : "SIGTERM received");
  EXPECT_TRUE(supervisor_->wait_for_line(stop_line, line_wait)) << all_lines();
  EXPECT_EQ(lines_with("stopping the server and the supervisor"), 1u) << all_lines();
  EXPECT_EQ(lines_with("restarting the supervisor"), 0u) << all_lines();

  // Every file of the package is the new release's, or every one is as it was before.
  std::size_t newer = 0;
  for (const PackageFile& file : files) newer += read_file(install_ / file.name) == file.bytes ? 1 : 0;
  const std::string installed = read_file(install_ / "update/installed-version.txt");
  if (newer == 0) {
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(installed, "0.1.90");
  } else {
    EXPECT_EQ(newer, files.size()) << all_lines();
    EXPECT_EQ(installed, "0.1.97");
  }
  if (c.left) {
    EXPECT_EQ(installed, *c.left) << all_lines();
  }
  EXPECT_FALSE(fs::exists(install_ / "update/installing"));
  EXPECT_EQ(read_file(install_ / "update/skipped.txt").find("0.1.97"), std::string::npos);

  // The next start has nothing to put back and runs the release that was left; one that was
  // put back is offered again (and waits, with a player online).
  write_file(install_ / "orvane-server-players.json", R"({"players":[{"name":"ann","id":1,"role":"member"}]})");
  start_supervisor();
  expect_line(fmt::format("orvane-server {} listening on", installed));
  EXPECT_EQ(lines_with("interrupted"), 0u) << all_lines();
  if (installed == "0.1.90" && !c.new_supervisor) {
    supervisor_->write_line("update");
    expect_line("supervisor: 0.1.97 waits: players are online");
  }
  quit();
}

// A new supervisor whose self-test never ends; it marks the file named in its text first.
constexpr std::string_view hanging_supervisor = "#!/bin/sh\n: > '{}'\nexec sleep 600\n";

// A server that says it listens, then one line more: once that line is logged, the line before
// it has been read too, and the supervisor knows the server listens.
constexpr std::string_view chatty_server =
    "#!/bin/sh\n"
    "echo \"orvane-server 0.1.97 listening on udp 127.0.0.1:1 (a script)\"\n"
    "echo \"the new server is up\"\n"
    "while read line; do [ \"$line\" = quit ] && exit 0; done\n";

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, StopDuringAnUpdate,
    ::testing::Values(
        StopCase{"JustAfterTheInstallBegins", script_server("0.1.97"), std::nullopt, false,
                 "supervisor: asked for right away: installing 0.1.97 (was 0.1.90)", false, std::nullopt},
        StopCase{"WhileAListeningServerIsWatched", std::string(chatty_server), std::nullopt, false,
                 "the new server is up", false, "0.1.97"},
        StopCase{"WhileAListeningServerAndANewSupervisorAreKept", std::string(chatty_server), std::nullopt, true,
                 "the new server is up", false, "0.1.97"},
        StopCase{"ByATypedQuitWhileAListeningServerAndANewSupervisorAreKept", std::string(chatty_server),
                 std::nullopt, true, "the new server is up", true, "0.1.97"},
        StopCase{"WhileASilentServerIsWatched", std::string(silent_server), std::nullopt, false,
                 "a server that never listens", false, "0.1.90"},
        StopCase{"ByATypedQuitWhileASilentServerIsWatched", std::string(silent_server), std::nullopt, false,
                 "a server that never listens", true, "0.1.90"},
        StopCase{"DuringAHangingSelfTest", script_server("0.1.97"), std::string(hanging_supervisor), false,
                 std::nullopt, false, "0.1.90"}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace orvane::supervisor
