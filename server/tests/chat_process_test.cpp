// Chat through the real server program over loopback: a line typed by one client reaches the
// other under the sender's id, the console shows it on one line with its control characters
// escaped, and a slash command is answered by the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/tests/process_fixture.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::join_as;
using test::start_server;
constexpr auto WAIT = test::PROCESS_WAIT;

bool has_line(const FakeClient& client, std::uint8_t from, const std::string& text) {
  for (const ChatLine& line : client.events_of<ChatLine>()) {
    if (line.from == from && line.text == text) return true;
  }
  return false;
}

// Lets `sender` keep sending (its unacknowledged events ride on every packet) and `reader`
// keep reading until `reader` holds the line, or the deadline passes.
bool wait_for_chat(FakeClient& sender, FakeClient& reader, std::uint8_t from, const std::string& text) {
  const auto deadline = Clock::now() + WAIT;
  while (Clock::now() < deadline) {
    if (!sender.send(Empty{})) return false;
    if (&reader != &sender) (void)reader.send(Empty{});
    (void)sender.receive(20ms);
    if (&reader != &sender) (void)reader.receive(20ms);
    if (has_line(reader, from, text)) return true;
  }
  return false;
}

TEST(ChatProcess, ALineReachesTheOtherPlayerAndTheConsoleEscaped) {
  test::RunningServer running = start_server();
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  auto ann = join_as("Ann", running.port);
  auto bob = join_as("Bob", running.port);
  ASSERT_TRUE(ann->joined() && bob->joined());
  const std::uint8_t ann_id = ann->id();

  // The sender field is the server's to fill in; control characters never reach the others.
  ASSERT_TRUE(ann->queue_event(ChatLine{99, "hi\tthere\x1b[31m red"}));
  EXPECT_TRUE(wait_for_chat(*ann, *bob, ann_id, "hithere[31m red"));

  const auto logged = server.wait_for_line("] chat  #" + std::to_string(ann_id) + ": ", WAIT);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->ends_with("] chat  #" + std::to_string(ann_id) + ": hi\\tthere\\u{1b}[31m red")) << *logged;

  // A slash command is answered to its sender by the server (id 0) and not said to others:
  // Bob reads the line Ann says after it, and nothing of the command before that line.
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/pvp status"}));
  EXPECT_TRUE(wait_for_chat(*ann, *ann, 0, "Server PvP rule: on. PvP is on for you."));
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "after the command"}));
  ASSERT_TRUE(wait_for_chat(*ann, *bob, ann_id, "after the command"));
  for (const ChatLine& line : bob->events_of<ChatLine>()) {
    EXPECT_TRUE(line.from == ann_id && line.text != "/pvp status") << static_cast<int>(line.from) << " " << line.text;
  }
  for (const ChatLine& line : ann->events_of<ChatLine>()) EXPECT_NE(line.from, ann_id) << "Ann heard herself";

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

}  // namespace
}  // namespace orvane
