// Path recording in the real server program: a joined client's states become its track file,
// a recording folder that cannot be made stops start-up, and a file error stops only the
// recording.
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

  // Starts the server recording into "rec" and reads the session folder it names.
  void start_recording() {
    ASSERT_NO_FATAL_FAILURE(start({"--record", "rec"}));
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

  // Ann still sees Bob move.
  bool seen = false;
  const auto until = Clock::now() + WAIT;
  while (!seen && Clock::now() < until) {
    ASSERT_TRUE(bob->send(state_at(-8, ++step)));
    auto got = ann->receive(100ms);
    if (!got || !*got) continue;
    if (const auto* snapshot = std::get_if<Snapshot>(&(*got)->body)) {
      for (const SnapshotEntry& entry : snapshot->entries) seen = seen || (entry.id == bob_id && entry.state.x == -8);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(std::filesystem::exists(folder)) << "recording went on after it stopped";

  ASSERT_TRUE(running.process->write_line("quit"));
  EXPECT_EQ(running.process->wait_exit(WAIT), 0);
  int stops = 0;
  for (const auto& line : running.process->lines()) stops += line.find("recording stopped") != std::string::npos;
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace orvane
