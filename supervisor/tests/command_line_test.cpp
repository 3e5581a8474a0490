// The built supervisor's one-shot modes, exit codes and first log line.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane-base/process.h"
#include "supervisor/setup.h"
#include "supervisor/tests/support.h"
#include "testing/http_fixture.h"
#include "testing/server_process.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The path comes from a macro the build has to define, so these tests run the real program as a
// child process instead of calling supervisor_main.
const fs::path supervisor_bin = ORVANE_SUPERVISOR_BIN;

// The code starts at -1, so a run that gave no exit code can't pass for one of the codes expected
// below.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Puts the program's own path first, as argv[0], and the given arguments after it. A child without
// an exit code is recorded with ADD_FAILURE, since a fatal ASSERT can't be used in a function that
// returns a value; the caller then goes on with the default Ran.
Ran run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  ChildOptions options;
  options.argv = {supervisor_bin.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  auto result = run_child(options, {}, 60s, 1 << 20);
  if (!result || !result->exit_code) {
    ADD_FAILURE() << "the supervisor did not end";
    return {};
  }
  return {*result->exit_code, result->out, result->err};
}

TEST(SupervisorCommandLine, OneShotModesAndTheirExitCodes) {
  TempDir dir;
  write_file(dir / "install/orvane-server.toml", "");
  const std::string config = (dir / "install/orvane-server.toml").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string usage = usage_text();
  // The table also fixes which mode wins: the version is printed even though --help comes first,
  // and --self-test answers without opening the config "x". An option that is last has no value,
  // so the trailing --config counts as missing and ends with code 2 and the usage text.
  const Case cases[] = {
      {{"--help", "--version"}, 0, fmt::format("orvane-supervisor {}\n", supervisor_version_text), ""},
      {{"--config", "x", "--self-test"}, 0, fmt::format("orvane-supervisor {} ok\n", supervisor_version_text), ""},
      {{"-h"}, 0, usage, ""},
      {{"--log", config, "--config"}, 2, "", "--config is missing\n\n" + usage + "\n"},
      {{"--config", ""}, 2, "", "can't open : No such file or directory\n"},
      {{"--config", (dir / "none.toml").string()},
       2,
       "",
       fmt::format("can't open {}: No such file or directory\n", (dir / "none.toml").string())},
      {{"--config", config, "--update-now"},
       0,
       "Asked the supervisor to update now. A newer release goes in as soon as nobody is online.\n"
       "Watch it in the log (the supervisor looks for the request within a second).\n",
       ""},
  };
  for (const auto& c : cases) {
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.code, c.code) << c.args.front();
    EXPECT_EQ(ran.out, c.out) << c.args.front();
    EXPECT_EQ(ran.err, c.err) << c.args.front();
  }
  // The request lands beside the config, in install/update. It was written by the last case of the
  // table, so this check has to come before the --force run, which replaces the content with
  // "force".
  EXPECT_EQ(read_file(dir / "install/update/update-now"), "");
  EXPECT_EQ(run({"--config", config, "--update-now", "--force"}).code, 0);
  EXPECT_EQ(read_file(dir / "install/update/update-now"), "force");
}

TEST(SupervisorCommandLine, CheckReportsTheNewestReleaseForThisPackageKind) {
  TempDir dir;
  write_file(dir / "orvane-server.toml", "");
  write_file(dir / "supervisor.conf", "auto_update = on\n");
  write_file(dir / "update/installed-version.txt", "0.1.90");
  // The handler ignores the request and gives the same list each time. The newer v0.3.0 has just a
  // Windows package, so the two package kinds must arrive at different releases.
  HttpFixture service([](const HttpRequest&) {
    return HttpResponse{200, {}, R"([
      {"tag_name": "v0.3.0", "assets": [{"name": "Orvane-0.3.0-server-windows-x86_64.zip", "browser_download_url": "x"}]},
      {"tag_name": "v0.2.0", "assets": [{"name": "Orvane-0.2.0-server-linux-x86_64.tar.gz", "browser_download_url": "x"}]}
    ])"};
  });
  const std::vector<std::string> args = {"--config", (dir / "orvane-server.toml").string(), "--check", "--releases-url",
                                         service.url("/releases")};
  std::vector<std::string> linux_args = args;
  linux_args.insert(linux_args.end(), {"--package", "linux"});
  Ran ran = run(linux_args);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "installed: 0.1.90\nauto-update: on\n"
            "newest release: 0.2.0 (Orvane-0.2.0-server-linux-x86_64.tar.gz)\nan update is available\n");

  std::vector<std::string> zip_args = args;
  zip_args.insert(zip_args.end(), {"--package", "zip"});
  // Written after the first run and naming the version the ZIP kind finds: 0.3.0 is still reported
  // as the newest, but with the rollback note in place of the offer.
  write_file(dir / "update/skipped.txt", "0.3.0");
  ran = run(zip_args);
  EXPECT_EQ(ran.out,
            "installed: 0.1.90\nauto-update: on\nnewest release: 0.3.0 (Orvane-0.3.0-server-windows-x86_64.zip)\n"
            "0.3.0 was rolled back here before; it won't be installed again\n");
}

// The config lies in a temporary folder while the programs stay where they were built, so the
// first line must say "off" although supervisor.conf says "on".
TEST(SupervisorCommandLine, AConfigAwayFromTheProgramsTurnsUpdatesOffInTheFirstLine) {
  TempDir dir;
  write_file(dir / "orvane-server.toml", "");
  write_file(dir / "supervisor.conf", "auto_update = on\n");
  auto started = orvane::ServerProcess::start(
      supervisor_bin, {"--config", (dir / "orvane-server.toml").string(), "--log", "logs/supervisor.log"}, dir.path());
  ASSERT_TRUE(started) << started.error();
  auto& supervisor = **started;
  // The server beside the built supervisor does not exist: it is tried again and again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string log;
  // Reading a line with a 50 ms wait paces the polling of the log file.
  while (log.find("can't start") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    supervisor.read_line(50ms);
    log = read_file(dir / "logs/supervisor.log");
  }
  EXPECT_NE(log.find(fmt::format("supervisor: orvane-supervisor {}: running {} (auto-update off: the config "
                                 "isn't beside the programs)",
                                 supervisor_version_text,
                                 (fs::canonical(supervisor_bin).parent_path() / "orvane-server").string())),
            std::string::npos)
      << log;
  // The loop also ends at its deadline, so this tells a real start failure from a timeout.
  EXPECT_NE(log.find("can't start"), std::string::npos) << log;
  EXPECT_TRUE(supervisor.lines().empty());
}

}  // namespace
}  // namespace orvane::supervisor
