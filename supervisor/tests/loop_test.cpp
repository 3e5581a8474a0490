#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervisor/loop.h"
#include "supervisor/tests/support.h"
#include "testing/http_fixture.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(RestartAfter, ShortRunsDoubleTheBackOffUpToAMinuteAndALongRunResetsIt) {
  struct Case {
    std::chrono::steady_clock::duration uptime;
    std::chrono::seconds backoff, delay, next;
  };
  // The delay is the current back-off, and the next one is twice that, held at 60 s (40 gives 60,
  // not 80). A run of exactly 600 s still counts as short; one millisecond more brings back 5 s,
  // then 10 s.
  const Case cases[] = {
      {10s, 5s, 5s, 10s},         {10s, 10s, 10s, 20s}, {10s, 20s, 20s, 40s},
      {10s, 40s, 40s, 60s},       {10s, 60s, 60s, 60s}, {600s, 60s, 60s, 60s},
      {600s + 1ms, 60s, 5s, 10s}, {601s, 40s, 5s, 10s}, {0s, 5s, 5s, 10s},
  };
  for (const auto& c : cases) {
    const Restart restart = restart_after(c.uptime, c.backoff);
    EXPECT_EQ(restart.delay, c.delay);
    EXPECT_EQ(restart.next_backoff, c.next);
  }
}

// Time that moves only when the test moves it.
class FakeClock final : public LoopClock {
 public:
  time_point now() override { return now_; }
  // Returns at once: a sleep only moves the fake time on by its length.
  void sleep(std::chrono::milliseconds duration) override { now_ += duration; }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  time_point now_{std::chrono::hours(1000)};
};

// A loop around the stand-in server, its log in a file, driven pass by pass.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.install_folder = dir_ / "install";
    setup_.config_path = setup_.install_folder / "orvane-server.toml";
    setup_.server_program = ORVANE_STAND_IN_SERVER_BIN;
    // Nothing answers at this local port, so update checks fail quickly and the tests need no
    // network.
    setup_.releases_url = "http://127.0.0.1:1/nothing-listens-here";
    setup_.first_check_delay = 5s;
    setup_.check_interval = 3600s;
    std::filesystem::create_directories(setup_.install_folder / "update");
    auto opened = open_log(dir_ / "supervisor.log");
    ASSERT_TRUE(opened) << opened.error();
    log_ = *opened;
  }

  SupervisorLoop make_loop(std::string_view script, bool auto_update = false) {
    // The script must be on disk before the loop is made, because the constructor already makes
    // the first attempt to start the server.
    write_file(setup_.config_path, script);
    // The `true` tells the loop that the config is beside the programs; with false it drops update
    // requests.
    return SupervisorLoop(LoopContext{setup_, true, auto_update, log_, lines_, clock_});
  }

  std::string log_text() const { return read_file(dir_ / "supervisor.log"); }
  std::size_t count(std::string_view text) const { return test::count_in(log_text(), text); }

  // Passes without moving the clock until `done` holds; the test fails at the deadline.
  template <typename Condition>
  void pass_until(SupervisorLoop& loop, Condition done) {
    // The deadline uses the real clock, since the child needs real time and the fake clock stands
    // still here.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      // A pass returns nothing while the loop goes on and an exit code when it ends. A failed
      // ASSERT leaves only this helper, so the calling test still runs on.
      ASSERT_FALSE(loop.pass()) << "the loop ended";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_text();
      std::this_thread::sleep_for(2ms);
    }
  }

  // Declared first and so destroyed last, after the fixture's handle on the log file inside it.
  TempDir dir_;
  supervisor::Setup setup_;
  std::shared_ptr<SupervisorLog> log_;
  LineChannel lines_;
  FakeClock clock_;
};

TEST_F(LoopTest, AServerThatKeepsCrashingIsRestartedWithAGrowingBackOff) {
  SupervisorLoop loop = make_loop("exit 3\n");
  std::size_t stops = 0;
  // The fake clock doesn't move while the server runs, so each of these runs counts as short and
  // the back-off grows.
  for (const int delay : {5, 10, 20, 40, 60, 60}) {
    pass_until(loop, [&] { return count("the server stopped (exit code 3)") == stops + 1; });
    ++stops;
    // The count covers the whole log, so the two stops with 60 s add up: 5 - 4 = 1 after the fifth
    // stop and 6 - 4 = 2 after the sixth.
    EXPECT_EQ(count(fmt::format("the server stopped (exit code 3); starting it again in {} s", delay)),
              delay == 60 ? stops - 4 : 1u)
        << log_text();
    EXPECT_FALSE(loop.state().server);
    // Stopping 250 ms short of the delay shows that the server isn't started early; the next 250
    // ms reach it exactly.
    clock_.advance(std::chrono::seconds(delay) - 250ms);
    ASSERT_FALSE(loop.pass());
    EXPECT_FALSE(loop.state().server) << "started " << delay << " s early";
    clock_.advance(250ms);
    ASSERT_FALSE(loop.pass());
    EXPECT_TRUE(loop.state().server) << "not started after " << delay << " s";
  }

  // A run of more than ten minutes: the next start comes after 5 s, and the one after it 10 s.
  clock_.advance(601s);
  // The process may have ended long ago in real time, but the loop notices only in a pass. The 601
  // s added before it therefore count as uptime.
  pass_until(loop, [&] { return count("the server stopped (exit code 3)") == stops + 1; });
  ++stops;
  // The end of the log is compared, not a count, because the first crash already logged the same 5
  // s.
  EXPECT_TRUE(log_text().ends_with("starting it again in 5 s\n")) << log_text();
  clock_.advance(5s);
  ASSERT_FALSE(loop.pass());
  pass_until(loop, [&] { return count("the server stopped (exit code 3)") == stops + 1; });
  EXPECT_TRUE(log_text().ends_with("starting it again in 10 s\n")) << log_text();
}

TEST_F(LoopTest, AMissingServerIsTriedAgainAfterAPassThenEveryBackOffWithoutDoubling) {
  setup_.server_program = dir_ / "no-such-server";
  SupervisorLoop loop = make_loop("");
  // This first failure comes from the constructor, before any pass.
  EXPECT_EQ(count("can't start "), 1u);
  // Typed lines are dropped while no server runs, "quit" included.
  lines_.send("quit");
  clock_.advance(250ms);
  // The pass must not end the loop, which shows that "quit" was dropped. It also makes the second
  // attempt, only 250 ms after the first.
  ASSERT_FALSE(loop.pass());
  EXPECT_EQ(count("can't start "), 2u);
  for (std::size_t tries = 3; tries < 6; ++tries) {
    // From here attempts are 5 s apart: 4750 ms is too early, and 250 ms more is due.
    clock_.advance(4750ms);
    ASSERT_FALSE(loop.pass());
    EXPECT_EQ(count("can't start "), tries - 1);
    clock_.advance(250ms);
    ASSERT_FALSE(loop.pass());
    EXPECT_EQ(count("can't start "), tries);
  }
  // A failed start is not a crash after a run, so the back-off stays at 5 s.
  EXPECT_EQ(loop.state().backoff, 5s);
}

TEST_F(LoopTest, TypedLinesGoToTheServerUpdateAsksAndQuitEndsTheLoop) {
  SupervisorLoop loop = make_loop("listening 0.1.90\n", true);
  pass_until(loop, [&] { return loop.state().known_version.has_value(); });
  EXPECT_EQ(read_file(installed_version_path(setup_.install_folder)), "0.1.90");

  // Commands match by the whole line and by case: "Quit" and "update now" are passed to the server
  // as ordinary input.
  lines_.send("Quit");
  lines_.send("update now");
  lines_.send("");
  pass_until(loop, [&] { return count("got: update now") == 1 && count("got: Quit") == 1; });

  lines_.send("update");
  // One pass takes the typed request, runs the check and logs its failure.
  ASSERT_FALSE(loop.pass());
  EXPECT_EQ(count("supervisor: update asked for (installs when nobody is online)"), 1u);
  EXPECT_EQ(count("supervisor: update check: couldn't reach GitHub"), 1u) << log_text();
  EXPECT_FALSE(std::filesystem::exists(request_path(setup_.install_folder)));

  // The same failure again is not logged again until a request clears the memory.
  clock_.advance(3600s);
  // The full check interval has passed, so this is the timer's check; it fails the same way and
  // adds no line.
  ASSERT_FALSE(loop.pass());
  EXPECT_EQ(count("update check: "), 1u) << log_text();
  lines_.send("update force");
  ASSERT_FALSE(loop.pass());
  EXPECT_EQ(count("update asked for (force: installs right away, even with players online)"), 1u);
  EXPECT_EQ(count("update check: "), 2u) << log_text();
  // The force flag doesn't outlive the failed check, so a later check by the timer won't install
  // over players online.
  EXPECT_FALSE(loop.state().force);

  lines_.send("quit");
  EXPECT_EQ(loop.pass(), 0);
  EXPECT_EQ(count("supervisor: quit typed: stopping the server and the supervisor"), 1u);
}

// A server of a rolled-back release runs only where files of it could not be put back: the
// install is not that release, so its version is not recorded as installed.
TEST_F(LoopTest, AServerOfASkippedReleaseIsNotRecordedAsInstalled) {
  write_file(installed_version_path(setup_.install_folder), "0.1.90");
  write_file(skipped_path(setup_.install_folder), "0.2.0");
  SupervisorLoop loop = make_loop("listening 0.2.0\n");
  pass_until(loop, [&] { return loop.state().unrecorded_version.has_value(); });
  // One more pass shows that the version isn't written late, after it was first put aside as
  // unrecorded.
  ASSERT_FALSE(loop.pass());
  EXPECT_EQ(loop.state().known_version, (ReleaseVersion{0, 1, 90}));
  EXPECT_EQ(read_file(installed_version_path(setup_.install_folder)), "0.1.90");
  lines_.send("quit");
  EXPECT_EQ(loop.pass(), 0);
}

// A stop signal is not a typed line: a service manager waits for the end, so it is taken also
// while no server runs (between a crash and the restart). The log names the signal.
TEST_F(LoopTest, AStopSignalEndsTheLoopAsQuitDoesEvenWhileNoServerRuns) {
  struct Case {
    int signal;
    std::string_view line;
  };
  const Case cases[] = {
      {SIGTERM, "supervisor: SIGTERM received: stopping the server and the supervisor\n"},
      {SIGINT, "supervisor: SIGINT received: stopping the server and the supervisor\n"},
  };
  for (const Case& c : cases) {
    for (const bool server_runs : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.line, server_runs ? "a server runs" : "no server runs"));
      setup_.server_program = server_runs ? fs::path(ORVANE_STAND_IN_SERVER_BIN) : dir_ / "no-such-server";
      write_file(setup_.config_path, "listening 0.1.90\n");
      // The test stores the signal number itself instead of raising a signal; 0 means that none
      // has come. Each round gets a fresh flag, or the next loop would end in its first pass.
      std::atomic<int> stop{0};
      SupervisorLoop loop(LoopContext{setup_, true, false, log_, lines_, clock_, &stop});
      if (server_runs) pass_until(loop, [&] { return loop.state().known_version.has_value(); });
      EXPECT_EQ(loop.state().server.has_value(), server_runs);
      // The rounds share one log file, so the line is counted against what was there before.
      const std::size_t before = count(c.line);
      stop.store(c.signal);
      EXPECT_EQ(loop.pass(), 0);
      EXPECT_EQ(count(c.line), before + 1) << log_text();
      EXPECT_FALSE(loop.state().server);
    }
  }
  EXPECT_EQ(count("quit typed"), 0u) << log_text();
}

// A release service that sends the head of its answer and then nothing holds the check, not
// the loop: typed lines still reach the server, and "quit" ends the transfer and the loop.
TEST_F(LoopTest, WhileTheReleaseListHangsTypedLinesGoOnAndQuitEndsTheLoop) {
  HttpFixture service([](const HttpRequest&) {
    HttpResponse half{200, {}, "[]"};
    half.stall_after = 1;
    return half;
  });
  // The address must be in the setup before the loop is made from it.
  setup_.releases_url = service.url("/releases");
  SupervisorLoop loop = make_loop("listening 0.1.90\n");
  pass_until(loop, [&] { return loop.state().known_version.has_value(); });

  // A plain bool is enough: the thread writes it, and the test reads it only after the join.
  bool forwarded = false;
  // The pass below stays in the hanging transfer, so the typing has to come from another thread.
  std::thread operator_at_console([&] {
    // Waiting for the request makes sure that "hello" is typed while the check is already under
    // way.
    if (service.wait_for_requests(1, 20s)) {
      lines_.send("hello");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!(forwarded = count("got: hello") == 1) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    // Sent even if the request or the echo never came, since otherwise nothing would end the pass.
    lines_.send("quit");
  });
  lines_.send("update");
  const auto code = loop.pass();
  operator_at_console.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(forwarded) << log_text();
  EXPECT_EQ(count("supervisor: quit typed: stopping the server and the supervisor"), 1u);
  // A check ended by "quit" is not reported as a failed one.
  EXPECT_EQ(count("update check: "), 0u) << log_text();
  EXPECT_FALSE(loop.state().server);
}

TEST_F(LoopTest, ARequestBeforeTheVersionIsKnownWaitsWithoutRepeatingItself) {
  SupervisorLoop loop = make_loop("out no listening line\n", true);
  write_file(request_path(setup_.install_folder), "force\n");
  // Eight passes of 250 ms make 2 s, less than the 5 s before the first timed check, so only the
  // request is at work here.
  for (int i = 0; i < 8; ++i) {
    clock_.advance(250ms);
    ASSERT_FALSE(loop.pass());
  }
  EXPECT_EQ(count("update asked for (force"), 1u);
  EXPECT_EQ(count("update check waits until the server has started and shown its version"), 1u);
  // The request file is removed as soon as it is read, though its check still waits; left there,
  // it would be taken again in each pass.
  EXPECT_FALSE(std::filesystem::exists(request_path(setup_.install_folder)));

  // The timer's checks wait the same way, once a minute, and say it only once.
  clock_.advance(10min);
  ASSERT_FALSE(loop.pass());
  EXPECT_EQ(count("update check waits"), 1u);
  // Without a version the next try comes after 60 s, not after the whole interval of 3600 s.
  EXPECT_EQ(loop.state().next_check, clock_.now() + 60s);
}

TEST_F(LoopTest, ARequestIsDroppedWhenTheInstallIsNotBesideThePrograms) {
  write_file(setup_.config_path, "listening 0.1.90\n");
  SupervisorLoop loop(LoopContext{setup_, false, false, log_, lines_, clock_});
  // Two rounds show that each request gets its own answer in the log, unlike repeated check
  // failures, which are logged once.
  for (int round = 1; round <= 2; ++round) {
    write_file(request_path(setup_.install_folder), "");
    ASSERT_FALSE(loop.pass());
    EXPECT_FALSE(std::filesystem::exists(request_path(setup_.install_folder)));
    EXPECT_EQ(count("update asked for, but the config isn't beside the programs: can't update this install"),
              static_cast<std::size_t>(round));
  }
  // The request is dropped before any check, so not even a failed one is logged.
  EXPECT_EQ(count("update check"), 0u);
}

}  // namespace
}  // namespace orvane::supervisor
