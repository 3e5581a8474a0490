#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "supervisor/child.h"
#include "supervisor/log.h"
#include "supervisor/tests/support.h"
#include "testing/server_process.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::filesystem::path stand_in = ORVANE_STAND_IN_SERVER_BIN;

// Polls `done` until it holds or the deadline passes.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout, and one that turns true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A stand-in server in a folder of its own, logging into a file with a fixed clock.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every stamp in these tests is therefore "2024-02-29 23:59:59 ", and a search for "59 bye"
    // proves that the text starts right after the stamp.
    auto opened = open_log(dir_ / "logs/supervisor.log", [] {
      return std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{23} +
             std::chrono::minutes{59} + std::chrono::seconds{59};
    });
    ASSERT_TRUE(opened) << opened.error();
    log_ = *opened;
  }

  ServerProcess start(std::string_view script) {
    write_file(config(), script);
    auto server = spawn_server(stand_in, config(), install(), log_);
    // ASSERT_TRUE can't be used here: it returns without a value, which only a void function
    // allows.
    if (!server) ADD_FAILURE() << server.error();
    return std::move(server.value());
  }

  std::filesystem::path install() const { return dir_ / "install"; }
  std::filesystem::path config() const { return install() / "orvane-server.toml"; }
  std::string log_text() const { return read_file(dir_ / "logs/supervisor.log"); }
  bool log_has(std::string_view text) const { return log_text().find(text) != std::string::npos; }

  // Members are destroyed in reverse order, so the fixture lets go of the log before the folder is
  // removed. Keep dir_ declared first.
  TempDir dir_;
  std::shared_ptr<SupervisorLog> log_;
};

TEST_F(StandInTest, StartsInTheConfigFolderWithTheAbsoluteConfigAndLogsEveryStampedLine) {
  {
    ServerProcess server = start(
        "where\n"
        "out first line\\r\\r\n"
        "err on standard error\n"
        "out bad \\xff byte\n"
        "listening 0.1.97\n"
        "raw tail without a line feed\n");
    ASSERT_TRUE(eventually([&] { return server.listening(); }));
    EXPECT_EQ(server.version(), (ReleaseVersion{0, 1, 97}));
    EXPECT_EQ(stop_server(server, 10s), 0);
  }
  // Read after the block has dropped the server: a last line without a line feed is known to be
  // finished only when the output ends.
  const std::string text = log_text();
  const std::string stamp = "2024-02-29 23:59:59 ";
  // A process sees its working folder with links resolved, so the expected path has to be
  // canonical too, in case the temporary folder lies behind a link.
  EXPECT_NE(text.find(stamp + "cwd: " + std::filesystem::canonical(install()).string() + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(stamp + "args: " + stand_in.string() + "|--config|" + config().string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(stamp + "first line\n"), std::string::npos) << text;
  EXPECT_NE(text.find(stamp + "on standard error\n"), std::string::npos) << text;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character: the single invalid byte FF
  // becomes one of them.
  EXPECT_NE(text.find(stamp + "bad \xEF\xBF\xBD byte\n"), std::string::npos) << text;
  EXPECT_NE(text.find(stamp + "[    0.002] orvane-server 0.1.97 listening on udp"), std::string::npos) << text;
  EXPECT_NE(text.find(stamp + "tail without a line feed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(StandInTest, AListeningLineOnStandardErrorCounts) {
  ServerProcess server = start("err [    0.001] orvane-server 1.2.3 listening on udp 127.0.0.1:9\n");
  ASSERT_TRUE(eventually([&] { return server.listening(); }));
  // The line is in the log by the time the flag is seen.
  EXPECT_TRUE(log_has("] orvane-server 1.2.3 listening on udp")) << log_text();
  EXPECT_EQ(server.version(), (ReleaseVersion{1, 2, 3}));
  stop_server(server, 10s);
}

TEST_F(StandInTest, AChatLineCannotSetTheVersionAndOnlyTheFirstListeningLineCounts) {
  // The first line holds the right words, but after a chat prefix instead of directly after the
  // bracketed stamp, so it must not match. The second real listening line must not replace 0.1.97
  // with 5.0.0.
  ServerProcess server = start(
      "out [    0.001] chat: Mallory: orvane-server 9.9.9 listening on udp 1.2.3.4:5\n"
      "listening 0.1.97\n"
      "out [    5.000] chat: Mallory: x\n"
      "listening 5.0.0\n");
  // The echo of this marker acts as a fence: once it is logged, the script's earlier lines have
  // been handled, so the checks below can't pass merely because a line is still on its way.
  send_line(server, "marker");
  ASSERT_TRUE(eventually([&] { return log_has("got: marker"); })) << log_text();
  EXPECT_TRUE(server.listening());
  EXPECT_EQ(server.version(), (ReleaseVersion{0, 1, 97}));
  stop_server(server, 10s);
}

TEST_F(StandInTest, NoListeningLineLeavesTheFlagClearAndTheVersionEmpty) {
  // One extra word, "is", separates this from a real listening line. The marker matters most here,
  // since a flag that is clear proves nothing until the line has been read.
  ServerProcess server = start("out [    0.001] orvane-server 0.1.97 is listening on udp x\n");
  send_line(server, "marker");
  ASSERT_TRUE(eventually([&] { return log_has("got: marker"); })) << log_text();
  EXPECT_FALSE(server.listening());
  EXPECT_EQ(server.version(), std::nullopt);
  stop_server(server, 10s);
}

TEST_F(StandInTest, TypedLinesReachTheServerAndQuitEndsItWithoutAKill) {
  ServerProcess server = start("quit-exit 7\n");
  send_line(server, "hello there");
  send_line(server, "Quit");
  ASSERT_TRUE(eventually([&] { return log_has("got: Quit"); })) << log_text();
  EXPECT_TRUE(log_has("got: hello there"));
  EXPECT_EQ(try_wait_server(server), std::nullopt);
  // The server's own exit code, not a kill's.
  EXPECT_EQ(stop_server(server, 10s), 7);
  // Its input is closed now: nothing is written, nothing fails.
  send_line(server, "after the stop");
  EXPECT_EQ(try_wait_server(server), 7);
}

TEST_F(StandInTest, AServerThatIgnoresQuitIsKilledAfterTheGracePeriod) {
  ServerProcess server = start("ignore-quit\n");
  // The grace period is short because it is waited out in full. A death by signal is reported as
  // 128 plus the signal number, here 128 + 9 = 137, and later calls repeat it.
  const auto code = stop_server(server, 200ms);
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(try_wait_server(server), 128 + SIGKILL);
}

TEST_F(StandInTest, StoppingAServerThatHasEndedWritesNothingAndGivesItsExitCode) {
  ServerProcess server = start("out bye\nexit 3\n");
  ASSERT_TRUE(eventually([&] { return try_wait_server(server).has_value(); }));
  EXPECT_EQ(try_wait_server(server), 3);
  EXPECT_EQ(stop_server(server, 10s), 3);
  // Nothing is compared here: the check is that writing to an ended server neither fails nor ends
  // the test process.
  send_line(server, "nobody reads this");
}

TEST_F(StandInTest, TheLastLinesOfAServerThatEndedAreLoggedBeforeItIsDropped) {
  std::string script;
  for (int i = 0; i < 2000; ++i) script += "out line " + std::to_string(i) + "\n";
  script += "exit 0\n";
  {
    ServerProcess server = start(script);
    ASSERT_TRUE(eventually([&] { return try_wait_server(server).has_value(); }));
  }
  EXPECT_TRUE(log_has("59 line 1999\n"));
}

TEST_F(StandInTest, AProcessLeftHoldingTheServersOutputDoesNotHoldItsDrop) {
  // The background sleep inherits the script's output and keeps it open after the shell exits, so
  // the end of the output would not come for a minute. The script prints the helper's pid so that
  // the test can kill it.
  write_file(install() / "server.sh", "#!/bin/sh\nsleep 60 &\necho \"helper $!\"\necho bye\n");
  test::make_executable(install() / "server.sh");
  write_file(config(), "");
  {
    auto server = spawn_server(install() / "server.sh", config(), install(), log_);
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(eventually([&] { return try_wait_server(*server).has_value(); }));
  }
  const std::string text = log_text();
  EXPECT_TRUE(log_has("59 bye\n")) << text;
  // "helper " is 7 characters long, so the pid starts at at + 7, and stoi stops at the line feed
  // after it.
  const std::size_t at = text.find("helper ");
  ASSERT_NE(at, std::string::npos) << text;
  ::kill(std::stoi(text.substr(at + 7)), SIGKILL);
}

TEST_F(StandInTest, AProgramThatCannotRunIsReportedAndLogged) {
  const auto missing = dir_ / "nowhere/orvane-server";
  // The working folder given here exists, so only the missing program can cause the error.
  auto server = spawn_server(missing, config(), dir_.path(), log_);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("No such file or directory"), std::string::npos) << server.error();

  EXPECT_FALSE(start_server(missing, config(), dir_.path(), log_));
  EXPECT_TRUE(log_has("supervisor: can't start " + missing.string() + ": ")) << log_text();

  // A working folder that does not exist is reported the same way.
  write_file(config(), "");
  EXPECT_FALSE(spawn_server(stand_in, config(), dir_ / "no-such-folder", log_));
}

TEST(SupervisorDeath, KillingTheSupervisorWithSigkillTakesTheServerWithIt) {
  TempDir dir;
  write_file(dir / "orvane-server.toml", "listening 0.1.97\nignore-quit\n");
  // The type is qualified because plain ServerProcess in this namespace is the supervisor's own.
  // The holder starts the server itself, so the server is a grandchild of the test.
  auto holder = orvane::ServerProcess::start(
      ORVANE_HOLDER_BIN, {stand_in.string(), (dir / "orvane-server.toml").string(), dir.path().string()}, dir.path());
  ASSERT_TRUE(holder) << holder.error();
  // The holder's main thread says the pid while an output thread copies the server's lines:
  // the two lines come in either order.
  std::optional<pid_t> server_pid;
  bool listening = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!server_pid || !listening) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The predicate accepts any line, so each pass looks at whichever comes next. The time left is
    // held at zero or above once the deadline has passed.
    const auto line = (*holder)->wait_for_line([](std::string_view) { return true; }, std::max(left, 0ms));
    ASSERT_TRUE(line) << (server_pid ? "no listening line" : "no pid") << "\n" << (*holder)->stderr_text();
    if (line->find("supervisor: server pid ") != std::string::npos) {
      server_pid = std::stoi(line->substr(line->rfind(' ') + 1));
    }
    listening = listening || line->find("orvane-server 0.1.97 listening") != std::string::npos;
  }

  // SIGKILL can't be caught, so the holder gets no chance to stop its server; whatever ends the
  // server must have been arranged beforehand.
  ASSERT_EQ(::kill((*holder)->pid(), SIGKILL), 0);
  ASSERT_TRUE((*holder)->wait_exit(10s));
  // Gone, or a zombie waiting for whoever adopted it.
  const auto stat_path = "/proc/" + std::to_string(*server_pid) + "/stat";
  // A stat line looks like "4321 (name) Z 1 ...". The name may itself contain spaces or
  // parentheses, so the search is for the last ")", and the state stands two characters after it.
  // An empty text means that the process is gone.
  const bool ended = eventually([&] {
    const std::string stat = read_file(stat_path);
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  });
  EXPECT_TRUE(ended) << read_file(stat_path);
  if (!ended) ::kill(*server_pid, SIGKILL);
}

#ifdef ORVANE_SERVER_BIN
TEST(RealServer, ItsListeningLineGivesTheVersionAndQuitStopsIt) {
  TempDir dir;
  write_file(dir / "orvane-server.toml", "port = 0\nbind = \"127.0.0.1\"\n");
  auto opened = open_log(dir / "supervisor.log");
  ASSERT_TRUE(opened) << opened.error();
  {
    auto server = spawn_server(ORVANE_SERVER_BIN, dir / "orvane-server.toml", dir.path(), *opened);
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(eventually([&] { return server->listening(); })) << read_file(dir / "supervisor.log");
    EXPECT_EQ(server->version(), (ReleaseVersion{0, 1, 97}));
    send_line(*server, "not a command");
    EXPECT_EQ(stop_server(*server, 10s), 0);
  }
  const std::string text = read_file(dir / "supervisor.log");
  // Every line is stamped with the date and time; the server's own stamp follows.
  std::size_t start = 0;
  int lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Besides requiring a final line feed, this ends the loop: npos + 1 wraps to 0 and would start
    // the scan over forever.
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    // This log runs on the real clock, so only the layout "YYYY-MM-DD hh:mm:ss " is checked. The
    // size comes first so that a short line is never indexed past its end.
    EXPECT_EQ(line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                  line[16] == ':' && line[19] == ' ',
              true)
        << line;
    ++lines;
    start = end + 1;
  }
  // Without this, an empty log would pass the loop above unchecked.
  EXPECT_GT(lines, 0);
  EXPECT_NE(text.find("] orvane-server 0.1.97 listening on udp 127.0.0.1:"), std::string::npos) << text;
}
#endif

}  // namespace
}  // namespace orvane::supervisor
