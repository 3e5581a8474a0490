// Plugins in the real server program: loaded from the configuration folder at start-up, a
// slash command no built-in handler takes answered by a plugin and seen by a game client, and
// the plugin's log lines on the console, stamped and one line each; plugin code that would
// hold the server for good (an endless statement, an endless finalizer) is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/plugins/lua_api.h"
#include "server/tests/plugin_fixture.h"
#include "server/tests/process_fixture.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto WAIT = test::PROCESS_WAIT;

// Keeps the client talking until the server's chat line `text` has arrived.
bool wait_for_server_line(FakeClient& client, const std::string& text) {
  const auto deadline = Clock::now() + WAIT;
  while (Clock::now() < deadline) {
    if (!client.send(Empty{})) return false;
    (void)client.receive(20ms);
    for (const ChatLine& line : client.events_of<ChatLine>()) {
      if (line.from == 0 && line.text == text) return true;
    }
  }
  return false;
}

TEST(PluginProcess, APluginAnswersAChatCommandAndLogsOnTheConsole) {
  test::PluginFolder folder;
  folder.add("greeter", R"lua(
print("greeter starting")
on("command", function(p, cmd, args)
  if cmd == "hello" then
    chat(p.id, "Hello, " .. p.name .. "! You said: " .. args)
    log("greeted " .. p.name .. "\n[    0.000] forged line")
  end
end)
)lua");
  folder.add("broken", "this is not Lua");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  EXPECT_TRUE(server.wait_for_line("] plugin broken: not loaded: ", WAIT));
  EXPECT_TRUE(server.wait_for_line("] plugin greeter: loaded", WAIT));

  auto ann = test::join_as("Ann", running.port);
  ASSERT_TRUE(ann->joined());
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/Hello brave new world"}));
  EXPECT_TRUE(wait_for_server_line(*ann, "Hello, Ann! You said: brave new world"));

  // What the top level printed waited for the first event; every plugin line is stamped, and
  // the forged line stays inside the plugin's own.
  const auto started = server.wait_for_line("] [greeter] greeter starting", WAIT);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->starts_with("[")) << *started;
  const auto greeted = server.wait_for_line("] [greeter] greeted Ann", WAIT);
  ASSERT_TRUE(greeted);
  EXPECT_TRUE(greeted->ends_with("] [greeter] greeted Ann\\n[    0.000] forged line")) << *greeted;
  for (const std::string& line : server.lines()) {
    EXPECT_FALSE(line.starts_with("[    0.000] forged line")) << line;
    EXPECT_FALSE(line == "greeter starting") << "print wrote to the console directly";
  }

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
  EXPECT_TRUE(std::filesystem::exists(folder.database()));
}

TEST(PluginProcess, AHandlerStuckInAnEndlessQueryEndsWithAnErrorAndTheNextEventIsHandled) {
  test::PluginFolder folder;
  folder.add("stuck", R"lua(
on("command", function(p, cmd)
  if cmd == "count" then
    db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) AS n FROM c")
    log("the endless query returned")
  elseif cmd == "ping" then
    chat(p.id, "pong")
  end
end)
)lua");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  ASSERT_TRUE(server.wait_for_line("] plugin stuck: loaded", WAIT));

  auto ann = test::join_as("Ann", running.port);
  ASSERT_TRUE(ann->joined());
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/count"}));
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/ping"}));
  EXPECT_TRUE(wait_for_server_line(*ann, "pong"));
  EXPECT_TRUE(server.wait_for_line("] [stuck] error in command: db: interrupted", WAIT));
  for (const std::string& line : server.lines()) EXPECT_EQ(line.find("returned"), std::string::npos) << line;

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

TEST(PluginProcess, QuitEndsTheServerThoughAPluginHasAnEndlessFinalizer) {
  if (!closes_can_be_cut()) GTEST_SKIP() << "a close cannot be cut short in this build";
  test::PluginFolder folder;
  folder.add("clinging", "setmetatable({}, {__gc = function() while true do end end})");
  folder.add("tidy", "setmetatable({}, {__gc = function() log('tidy finalized') end})");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  ASSERT_TRUE(server.wait_for_line("] plugin tidy: loaded", WAIT));

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
  EXPECT_TRUE(server.wait_for_line("] [clinging] warning: a finalizer took too long and was stopped", WAIT));
  EXPECT_TRUE(server.wait_for_line("] [tidy] tidy finalized", WAIT));
  EXPECT_TRUE(server.wait_for_line("] stopped", WAIT));
}

}  // namespace
}  // namespace orvane
