// Path recording in the real server program: a joined client's states become its track file,
// a recording folder that cannot be made stops start-up, and a file error or the run's bound
// stops only the recording.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/startup.h"
#include "server/tests/process_fixture.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = test::PROCESS_WAIT;

State state_at(double x, std::uint64_t client_time) {
  State state;
  state.client_time = client_time;
  state.state.x = x;
  state.state.y = -2.5;
  state.state.z = 30;
  state.state.heading = 1.25f;
  state.state.move = 3;
  return state;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The session folder the start-up line names, relative to the server's folder.
std::optional<std::filesystem::path> recording_folder(ServerProcess& server) {
  auto line = server.wait_for_line("recording every player's path into ", WAIT);
  if (!line) return std::nullopt;
  std::smatch match;
  static const std::regex form(R"(\] recording every player's path into (rec/session-[0-9]+) \(B107\)$)");
  if (!std::regex_search(*line, match, form)) {
    ADD_FAILURE() << "start-up line: " << *line;
    return std::nullopt;
  }
  return server.dir() / match[1].str();
}

// Sends a state a round (the receive in between paces it) until `file` holds `lines` lines.
bool move_until_recorded(FakeClient& client, const std::filesystem::path& file, std::size_t lines, double& x,
                         std::uint64_t& step) {
  const auto deadline = Clock::now() + WAIT;
  while (Clock::now() < deadline) {
    x += 1;
    if (!client.send(state_at(x, ++step))) return false;
    (void)client.receive(60ms);
    if (file_lines(file).size() >= lines) return true;
  }
  return false;
}

// Sends `mover`'s state at `x` until `watcher` sees it in a snapshot: by then the server has
// ticked with it, and so has the recorder.
bool sees_move(FakeClient& watcher, FakeClient& mover, std::uint8_t mover_id, double x, std::uint64_t& step) {
  const auto until = Clock::now() + WAIT;
  while (Clock::now() < until) {
    if (!mover.send(state_at(x, ++step))) return false;
    auto got = watcher.receive(100ms);
    if (!got || !*got) continue;
    if (const auto* snapshot = std::get_if<Snapshot>(&(*got)->body)) {
      for (const SnapshotEntry& entry : snapshot->entries) {
        if (entry.id == mover_id && entry.state.x == x) return true;
      }
    }
  }
  return false;
}

std::size_t files_in(const std::filesystem::path& folder, std::uintmax_t& bytes) {
  std::size_t files = 0;
  bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    bytes += entry.file_size();
  }
  return files;
}

class RecordProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok()) << temp.error();
    dir = temp.path();
  }

  // Starts the server in a folder of its own with `extra` arguments.
  void start(std::vector<std::string> extra) {
    running = test::start_server(std::move(extra), dir);
    ASSERT_TRUE(running.process);
  }

  // Starts the server recording into "rec" and reads the session folder it names; the program
  // with a small recording bound when `bound` is given ("FILES BYTES").
  void start_recording(std::optional<std::pair<std::string, std::string>> bound = std::nullopt) {
    if (bound) {
      running = test::start_server({"--record", "rec", "--recording-bound", bound->first, bound->second}, dir,
                                   ORVANE_BOUNDED_RECORDING_SERVER_BIN);
      ASSERT_TRUE(running.process);
    } else {
      ASSERT_NO_FATAL_FAILURE(start({"--record", "rec"}));
    }
    auto named = recording_folder(*running.process);
    ASSERT_TRUE(named);
    folder = *named;
  }

  // Declared before the server so that the server has gone when its folder is removed.
  TempDir temp;
  std::filesystem::path dir;
  std::filesystem::path folder;
  test::RunningServer running;
  double x = 100;
  std::uint64_t step = 0;
};

TEST_F(RecordProcess, AJoinedPlayersStatesBecomeItsTrackFile) {
  ASSERT_NO_FATAL_FAILURE(start_recording());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  auto al = test::join_as("Al Capone", running.port);
  ASSERT_TRUE(al->joined());
  const auto file = folder / "01-Al_Capone.path";
  ASSERT_TRUE(move_until_recorded(*al, file, 3 + 3, x, step)) << "no samples in " << file;

  auto lines = file_lines(file);
  EXPECT_EQ(lines[0], "# orvane-server " + std::string(SERVER_VERSION) + " recording (B107): player #" +
                          std::to_string(al->id()) + " \"Al Capone\"");
  EXPECT_EQ(lines[1], "# t = seconds since the recording started; replay: bot/replay/replay");
  EXPECT_EQ(lines[2], "# name: Al Capone");
  static const std::regex sample(R"(^([0-9]+\.[0-9]{3}) ([0-9]+\.000) -2\.500 30\.000 1\.2500 3$)");
  double last_t = -1;
  double last_x = 0;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, sample)) << lines[i];
    double t = std::stod(match[1].str());
    double sample_x = std::stod(match[2].str());
    // Ten a second at most (each time is rounded to a millisecond), in the order sent.
    if (last_t >= 0) {
      EXPECT_GE(t - last_t, 0.0989) << lines[i];
    }
    EXPECT_GT(sample_x, last_x) << lines[i];
    last_t = t;
    last_x = sample_x;
  }

  ASSERT_TRUE(running.process->write_line("quit"));
  EXPECT_EQ(running.process->wait_exit(WAIT), 0);
}

TEST_F(RecordProcess, ARecordingFolderThatCannotBeMadeEndsStartUpWithExitOne) {
  { std::ofstream(dir / "blocker") << "a file, not a folder\n"; }
  ASSERT_NO_FATAL_FAILURE(start({"--record", "blocker/rec"}));
  EXPECT_EQ(running.process->wait_exit(WAIT), 1);
  static const std::regex message(R"(^can't create recording folder blocker/rec/session-[0-9]+: Not a directory\n$)");
  const std::string err = running.process->stderr_text();
  EXPECT_TRUE(std::regex_match(err, message)) << err;
}

TEST_F(RecordProcess, AFileErrorStopsRecordingWhileTheGameRunsOn) {
  ASSERT_NO_FATAL_FAILURE(start_recording());
  auto ann = test::join_as("Ann", running.port);
  ASSERT_TRUE(move_until_recorded(*ann, folder / "01-Ann.path", 4, x, step));

  // The folder goes away under the server: the next track cannot be made.
  std::filesystem::remove_all(folder);
  auto bob = test::join_as("Bob", running.port);
  ASSERT_TRUE(bob->joined());
  const std::uint8_t bob_id = bob->id();
  std::optional<std::string> stopped;
  const auto deadline = Clock::now() + WAIT;
  while (!stopped && Clock::now() < deadline) {
    ASSERT_TRUE(bob->send(state_at(-7, ++step)));
    stopped = running.process->wait_for_line("recording stopped: ", 100ms);
  }
  ASSERT_TRUE(stopped) << "no stop line";
  EXPECT_TRUE(stopped->ends_with("] recording stopped: No such file or directory")) << *stopped;

  EXPECT_TRUE(sees_move(*ann, *bob, bob_id, -8, step)) << "Ann still sees Bob move";
  EXPECT_FALSE(std::filesystem::exists(folder)) << "recording went on after it stopped";

  ASSERT_TRUE(running.process->write_line("quit"));
  EXPECT_EQ(running.process->wait_exit(WAIT), 0);
  int stops = 0;
  for (const auto& line : running.process->lines()) stops += line.find("recording stopped") != std::string::npos;
  EXPECT_EQ(stops, 1);
}

// One client joining again and again gets a track file each time: the run's recording stops at
// its bound of files or of bytes, with one line, and the game goes on without writing more.
TEST_F(RecordProcess, StopsAtTheRunsBoundWhileTheGameRunsOn) {
  struct Case {
    const char* what;
    std::string files;
    std::string bytes;
    int players;
    const char* line;
  };
  const Case cases[] = {
      {"files", "2", "1000000", 3, "] recording stopped: the run's bound of 2 track files is reached"},
      {"bytes", "100", "600", 1, "] recording stopped: the run's bound of 600 bytes is reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir own;
    ASSERT_TRUE(own.ok());
    dir = own.path();
    ASSERT_NO_FATAL_FAILURE(start_recording(std::pair{c.files, c.bytes}));

    // All but the last player get their track file; the last one's states pass the bound.
    std::vector<std::unique_ptr<FakeClient>> players;
    for (int i = 0; i < c.players; ++i) {
      const std::string name = "P" + std::to_string(i);
      players.push_back(test::join_as(name, running.port));
      ASSERT_TRUE(players.back()->joined());
      if (i + 1 < c.players) {
        ASSERT_TRUE(move_until_recorded(*players.back(), folder / ("0" + std::to_string(i + 1) + "-" + name + ".path"),
                                        3 + 1, x, step));
      }
    }
    std::optional<std::string> stopped;
    const auto deadline = Clock::now() + WAIT;
    while (!stopped && Clock::now() < deadline) {
      x += 1;
      ASSERT_TRUE(players.back()->send(state_at(x, ++step)));
      stopped = running.process->wait_for_line("recording stopped: ", 100ms);
    }
    ASSERT_TRUE(stopped) << "no stop line";
    EXPECT_TRUE(stopped->ends_with(c.line)) << *stopped;
    std::uintmax_t bytes = 0;
    const std::size_t files = files_in(folder, bytes);
    EXPECT_LE(files, std::stoul(c.files));
    EXPECT_LE(bytes, std::stoull(c.bytes));

    // A newcomer moves and is seen, so the recorder had its tick: no file, no byte more.
    auto late = test::join_as("Late", running.port);
    ASSERT_TRUE(late->joined());
    EXPECT_TRUE(sees_move(*players.front(), *late, late->id(), -9, step));
    std::uintmax_t bytes_after = 0;
    EXPECT_EQ(files_in(folder, bytes_after), files);
    EXPECT_EQ(bytes_after, bytes);

    ASSERT_TRUE(running.process->write_line("quit"));
    EXPECT_EQ(running.process->wait_exit(WAIT), 0);
    int stops = 0;
    for (const auto& line : running.process->lines()) stops += line.find("recording stopped") != std::string::npos;
    EXPECT_EQ(stops, 1);
    running = {};
  }
}

}  // namespace
}  // namespace orvane
