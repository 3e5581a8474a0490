// Plugins in the real server program: loaded from the configuration folder at start-up, a
// slash command no built-in handler takes answered by a plugin and seen by a game client, the
// plugin's log lines on the console, stamped and one line each, a plugin that sends more than
// the players can take, and plugin code that would hold the server for good (a pattern search
// or a statement that never ends, library calls that work long without coming back to Lua, a
// finalizer, which plugins may not have) stopped while the server goes on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/relay_events.h"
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

// Keeps both clients sending (so that they acknowledge what they got) and reading until `done`
// holds; false at the deadline.
bool talk_until(FakeClient& a, FakeClient& b, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + WAIT;
  while (Clock::now() < deadline) {
    if (done()) return true;
    if (!a.send(Empty{}) || !b.send(Empty{})) return false;
    (void)a.receive(10ms);
    (void)b.receive(10ms);
  }
  return done();
}

// What a client got of the flood: the chat lines' and the net events' numbers, in arrival order.
struct FloodSeen {
  std::vector<std::string> lines;
  std::vector<std::string> events;
  std::size_t total() const { return lines.size() + events.size(); }
};

FloodSeen flood_seen(const FakeClient& client) {
  FloodSeen seen;
  for (const ChatLine& line : client.events_of<ChatLine>()) {
    if (line.from == 0 && line.text.starts_with("flood ")) seen.lines.push_back(line.text.substr(6));
  }
  for (const NetEvent& event : client.events_of<NetEvent>()) {
    if (event.name == "flood") seen.events.push_back(event.payload);
  }
  return seen;
}

// "1", "2", ... up to the list's length.
bool counts_from_one(const std::vector<std::string>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != std::to_string(i + 1)) return false;
  }
  return true;
}

TEST(PluginProcess, APluginSendingMoreThanPlayersCanTakeLosesTheRestAndNobodyIsRemoved) {
  test::PluginFolder folder;
  folder.add("chatty", R"lua(
on("command", function(p, cmd)
  if cmd ~= "flood" then return end
  local everyone = players()
  for i = 1, 2000 do
    chat(0, "flood " .. i)
    for _, q in ipairs(everyone) do emitNet(q.id, "flood", tostring(i)) end
  end
end)
)lua");
  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  EXPECT_TRUE(server.wait_for_line("] plugin chatty: loaded", WAIT));
  auto ann = test::join_as("Ann", running.port);
  auto bob = test::join_as("Bob", running.port);
  ASSERT_TRUE(ann->joined() && bob->joined());
  const std::uint8_t ann_id = ann->id();

  constexpr std::string_view DROPPED = " dropped: players can't take more now";
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/flood"}));
  std::optional<std::string> dropped;
  ASSERT_TRUE(talk_until(*ann, *bob,
                         [&] {
                           dropped = server.wait_for_line(DROPPED, 10ms);
                           return dropped.has_value();
                         }))
      << [&] {
           std::string all;
           for (const std::string& line : server.lines()) all += line + "\n";
           return all + server.stderr_text();
         }();
  // 2000 chat lines to everyone, and 2000 net events to each of the two: what did not fit
  // into the plugins' share of a connection is counted.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(*dropped, counts,
                                std::regex(R"(\] \[chatty\] (\d+) chat lines and (\d+) net events dropped: )")))
      << *dropped;
  EXPECT_GE(std::stoul(counts[1].str()), 2000 - PLUGIN_BACKLOG_LIMIT);
  EXPECT_LE(std::stoul(counts[1].str()), 2000u);
  EXPECT_GE(std::stoul(counts[2].str()), 4000 - 2 * PLUGIN_BACKLOG_LIMIT);
  EXPECT_LE(std::stoul(counts[2].str()), 4000u);

  // Both players take what was queued for them: the first ones, in order.
  EXPECT_TRUE(talk_until(*ann, *bob, [&] {
    return flood_seen(*ann).total() >= PLUGIN_BACKLOG_LIMIT / 2 && flood_seen(*bob).total() >= PLUGIN_BACKLOG_LIMIT / 2;
  }));
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "after the flood"}));
  EXPECT_TRUE(talk_until(*ann, *bob, [&] {
    for (const ChatLine& line : bob->events_of<ChatLine>()) {
      if (line.from == ann_id && line.text == "after the flood") return true;
    }
    return false;
  }));
  for (const FakeClient* client : {ann.get(), bob.get()}) {
    const FloodSeen seen = flood_seen(*client);
    SCOPED_TRACE(client->identity().name);
    EXPECT_FALSE(seen.lines.empty());
    EXPECT_FALSE(seen.events.empty());
    EXPECT_LE(seen.total(), PLUGIN_BACKLOG_LIMIT);
    EXPECT_TRUE(counts_from_one(seen.lines)) << seen.lines.size() << " lines";
    EXPECT_TRUE(counts_from_one(seen.events)) << seen.events.size() << " events";
  }

  // Lines are printed in order: once the later chat line is on the console, every line of the
  // flood is too.
  EXPECT_TRUE(server.wait_for_line("] chat  #" + std::to_string(ann_id) + ": after the flood", WAIT));
  std::size_t drop_lines = 0;
  for (const std::string& line : server.lines()) {
    if (line.find(DROPPED) != std::string::npos) ++drop_lines;
    EXPECT_EQ(line.find("leave #"), std::string::npos) << line;
  }
  EXPECT_EQ(drop_lines, 1u);

  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

// Keeps the client talking until the server prints a line holding `text`.
std::optional<std::string> wait_for_console_line(FakeClient& client, ServerProcess& server, std::string_view text) {
  const auto deadline = Clock::now() + WAIT;
  while (Clock::now() < deadline) {
    if (!client.send(Empty{})) return std::nullopt;
    (void)client.receive(10ms);
    if (auto line = server.wait_for_line(text, 10ms)) return line;
  }
  return std::nullopt;
}

// The uptime stamp of a console line, "[   12.345] ...", in seconds.
double stamp_of(std::string_view line) {
  const auto close = line.find(']');
  if (!line.starts_with('[') || close == std::string_view::npos) return -1;
  return std::stod(std::string(line.substr(1, close - 1)));
}

TEST(PluginProcess, APatternSearchStuckAtLoadOrInAHandlerIsStoppedAndTheServerGoesOn) {
  test::PluginFolder folder;
  // Backtracking for ever; a set of four million members tried at each of 20000 places; a
  // pattern of thirty million plain bytes read again at every call.
  folder.add("a-backtrack", "local s = string.rep('a', 20000)\nstring.find(s, '.-.-.-.-b')");
  folder.add("a-set", "string.find(string.rep('b', 20000), '[' .. string.rep('a', 4000000) .. ']')");
  folder.add("a-specials", "local p = string.rep('a', 30000000)\nwhile true do string.find('x', p) end");
  folder.add("b-search", R"lua(
on("command", function(p, cmd)
  if cmd == "stuck" then string.find(string.rep("a", 20000), ".-.-.-.-b") end
  if cmd == "hello" then chat(p.id, "still here") end
end)
)lua");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  // Making the thirty million bytes counts against the budget too: on a slow machine the stop
  // can fall there, on line 1.
  for (const auto& [name, lines] : {std::pair{"a-backtrack", "2"}, std::pair{"a-set", "1"},
                                    std::pair{"a-specials", "[12]"}}) {
    const auto stuck = server.wait_for_line(fmt::format("] plugin {}: not loaded: ", name), WAIT);
    ASSERT_TRUE(stuck) << name;
    EXPECT_TRUE(std::regex_search(
        *stuck, std::regex(fmt::format("{}/server.lua\"\\]:{}: took too long and was stopped$", name, lines))))
        << *stuck;
  }
  // Measured, not checked: how long the stuck loads held the start-up together (their lines
  // are printed once all plugins are loaded; the line before them is the last one printed
  // before).
  const std::vector<std::string>& lines = server.lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("] plugin a-backtrack: ") != std::string::npos) {
      std::printf("measured: the three stuck loads held the start-up %.3f s\n",
                  stamp_of(lines[i]) - stamp_of(lines[i - 1]));
    }
  }
  EXPECT_TRUE(server.wait_for_line("] plugin b-search: loaded", WAIT));

  auto ann = test::join_as("Ann", running.port);
  ASSERT_TRUE(ann->joined());
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/stuck"}));
  const auto sent = Clock::now();
  // The stop leaves the dispatcher too (its budget is spent), so the line is the host's.
  const auto error = wait_for_console_line(*ann, server, "] [b-search] ");
  ASSERT_TRUE(error) << ::testing::PrintToString(server.lines());
  const auto held = std::chrono::duration<double>(Clock::now() - sent).count();
  std::printf("measured: from the event to the error line %.3f s\n", held);
  EXPECT_TRUE(error->ends_with("] [b-search] [string \"b-search/server.lua\"]:3: took too long and was stopped"))
      << *error;

  // The next event is handled.
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/hello"}));
  EXPECT_TRUE(wait_for_server_line(*ann, "still here"));
  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

// Sends `/command`, whose handler runs past its time: the time-limit line names `line` of
// the handler's plugin, and the next event (`/hello`, answered "still here") is handled.
void expect_stopped_then_handled(FakeClient& client, ServerProcess& server, std::string_view command, int line) {
  ASSERT_TRUE(client.queue_event(ChatLine{0, fmt::format("/{}", command)}));
  const auto sent = Clock::now();
  const auto error = wait_for_console_line(client, server, fmt::format("server.lua\"]:{}: took too long", line));
  ASSERT_TRUE(error) << ::testing::PrintToString(server.lines());
  EXPECT_TRUE(error->ends_with("took too long and was stopped")) << *error;
  std::printf("measured: /%.*s stopped after %.3f s\n", static_cast<int>(command.size()), command.data(),
              std::chrono::duration<double>(Clock::now() - sent).count());
  ASSERT_TRUE(client.queue_event(ChatLine{0, "/hello"}));
  EXPECT_TRUE(wait_for_server_line(client, "still here"));
  (void)client.take_events();
}

TEST(PluginProcess, HeavyLibraryCallsAtLoadOrInAHandlerAreStoppedAndTheServerGoesOn) {
  test::PluginFolder folder;
  // A move of 2^53 nils; a sort of one 8 MiB string 20000 times (each comparison reads it
  // whole); a loop of calls reading 16 MiB each. An empty string repeated 2^62 times is
  // empty at once, so that plugin loads.
  folder.add("a-move", "table.move({}, 1, 1 << 53, 1, {})");
  folder.add("a-rep", "empty = string.rep('', 1 << 62)");
  folder.add("a-sort", "local s = string.rep('a', 8 << 20)\nlocal t = {}\nfor i = 1, 20000 do t[i] = s end\ntable.sort(t)");
  folder.add("a-utf8", "local s = string.rep('a', 16 << 20)\nwhile true do utf8.len(s) end");
  folder.add("b-handler", R"lua(
local big = string.rep("a", 8 << 20)
on("command", function(p, cmd)
  if cmd == "move" then table.move({}, 1, 1 << 53, 1, {}) end
  if cmd == "rep" then chat(p.id, "rep gave " .. #string.rep("", 1 << 62)) end
  if cmd == "sort" then local t = {} for i = 1, 20000 do t[i] = big end table.sort(t) end
  if cmd == "sortf" then local t = {} for i = 1, 20000 do t[i] = big end table.sort(t, function(a, b) return a < b end) end
  if cmd == "utf8" then local s = string.rep("a", 16 << 20) while true do utf8.len(s) end end
  if cmd == "hello" then chat(p.id, "still here") end
end)
)lua");

  const auto launched = Clock::now();
  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  // In load order. A loaded machine may spend the budget already while the long string is
  // made, so a stop may name any line up to the heavy call.
  for (const auto& [name, line] : {std::pair{"a-move", 1}, std::pair{"a-rep", 0}, std::pair{"a-sort", 4},
                                   std::pair{"a-utf8", 2}}) {
    const auto loaded = server.wait_for_line(fmt::format("] plugin {}: ", name), WAIT);
    ASSERT_TRUE(loaded) << name;
    if (line == 0) {
      EXPECT_TRUE(loaded->ends_with(fmt::format("] plugin {}: loaded", name))) << *loaded;
      continue;
    }
    bool named = false;
    for (int at = 1; at <= line; ++at) {
      named = named || loaded->ends_with(fmt::format("{}/server.lua\"]:{}: took too long and was stopped", name, at));
    }
    EXPECT_TRUE(named) << *loaded;
  }
  EXPECT_TRUE(server.wait_for_line("] plugin b-handler: loaded", WAIT));
  // Measured, not checked: the three stuck loads hold the start-up about half a second each.
  std::printf("measured: start-up with the stuck loads took %.3f s\n",
              std::chrono::duration<double>(Clock::now() - launched).count());

  auto ann = test::join_as("Ann", running.port);
  ASSERT_TRUE(ann->joined());
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/rep"}));
  EXPECT_TRUE(wait_for_server_line(*ann, "rep gave 0"));
  for (const auto& [command, line] : {std::pair{"move", 4}, std::pair{"sort", 6}, std::pair{"sortf", 7},
                                      std::pair{"utf8", 8}}) {
    SCOPED_TRACE(command);
    expect_stopped_then_handled(*ann, server, command, line);
  }
  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

// Joins Ann and, for each command and line of `stuck_commands`, sends the command whose
// handler is stopped on that line, then checks the next event is handled.
void expect_commands_stopped(std::uint16_t port, ServerProcess& server,
                             const std::vector<std::pair<const char*, int>>& stuck_commands) {
  auto ann = test::join_as("Ann", port);
  ASSERT_TRUE(ann->joined());
  for (const auto& [command, line] : stuck_commands) {
    SCOPED_TRACE(command);
    expect_stopped_then_handled(*ann, server, command, line);
  }
}

// Loads the plugins `stuck_at_load` names (each stopped on its line 1) and "b-handler", then
// sends the stuck commands as `expect_commands_stopped` does.
void expect_loads_and_commands_stopped(ServerProcess& server, std::uint16_t port,
                                       const std::vector<const char*>& stuck_at_load,
                                       const std::vector<std::pair<const char*, int>>& stuck_commands) {
  for (const char* name : stuck_at_load) {
    const auto loaded = server.wait_for_line(fmt::format("] plugin {}: ", name), WAIT);
    ASSERT_TRUE(loaded) << name;
    EXPECT_TRUE(loaded->ends_with(fmt::format("{}/server.lua\"]:1: took too long and was stopped", name))) << *loaded;
  }
  ASSERT_TRUE(server.wait_for_line("] plugin b-handler: loaded", WAIT));
  expect_commands_stopped(port, server, stuck_commands);
}

// Copying long strings with `..` runs few instructions for much work: the allocator looks at
// the time as the copies are made, and a run past its budget gets no more memory, whether or
// not the plugin catches that error; the stop names the plugin's line all the same.
TEST(PluginProcess, LoopsCopyingLongStringsAtLoadOrInAHandlerAreStoppedAndTheServerGoesOn) {
  test::PluginFolder folder;
  folder.add("a-concat", "local s = string.rep('a', 4 << 20)\nwhile true do local c = s .. 'x' end");
  folder.add("a-caught", "local s = string.rep('a', 4 << 20)\nwhile true do pcall(function() return s .. 'x' end) end");
  folder.add("b-handler", R"lua(
on("command", function(p, cmd)
  if cmd == "concat" then local s = string.rep("a", 4 << 20) while true do local c = s .. "x" end end
  if cmd == "caught" then local s = string.rep("a", 4 << 20) while true do pcall(function() return s .. "x" end) end end
  if cmd == "hello" then chat(p.id, "still here") end
end)
)lua");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  // Making the long string counts too: on a slow machine the stop can fall on line 1.
  for (const char* name : {"a-caught", "a-concat"}) {
    const auto loaded = server.wait_for_line(fmt::format("] plugin {}: ", name), WAIT);
    ASSERT_TRUE(loaded) << name;
    const std::regex stopped(
        fmt::format("not loaded: \\[string \"{}/server.lua\"\\]:[12]: took too long and was stopped$", name));
    EXPECT_TRUE(std::regex_search(*loaded, stopped)) << *loaded;
  }
  EXPECT_TRUE(server.wait_for_line("] plugin b-handler: loaded", WAIT));
  expect_commands_stopped(running.port, server, {{"concat", 3}, {"caught", 4}});
  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

// A message handler that Lua would call inside the hook, where no hook runs, and the __close
// handlers of a coroutine the limit killed, which Lua would run with its hooks off.
TEST(PluginProcess, MessageAndCloseHandlersAtLoadOrInAHandlerAreStoppedAndTheServerGoesOn) {
  test::PluginFolder folder;
  folder.add("a-xpcall", "xpcall(function() while true do end end, function(e) while true do end end)");
  folder.add("a-xpfind", "xpcall(function() string.find(string.rep('a', 20000), '.-.-.-.-b') end, "
                         "function(e) while true do end end)");
  folder.add("a-wrap", "coroutine.wrap(function() local x <close> = setmetatable({}, {__close = function() "
                       "while true do end end}) while true do end end)()");
  folder.add("b-handler", R"lua(
local function clinging() local x <close> = setmetatable({}, {__close = function() while true do end end}) while true do end end
local co
on("command", function(p, cmd)
  if cmd == "xpcall" then xpcall(function() while true do end end, function(e) while true do end end) end
  if cmd == "wrap" then coroutine.wrap(clinging)() end
  if cmd == "kill" then co = coroutine.create(clinging) coroutine.resume(co) end
  if cmd == "close" then chat(p.id, "closed: " .. tostring(coroutine.close(co))) end
  if cmd == "hello" then chat(p.id, "still here") end
end)
)lua");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  expect_loads_and_commands_stopped(server, running.port, {"a-wrap", "a-xpcall", "a-xpfind"},
                                    {{"xpcall", 5}, {"wrap", 2}, {"kill", 2}});
  // On a fresh budget, the coroutine killed in the event before is not closed into its
  // __close handler.
  auto bob = test::join_as("Bob", running.port);
  ASSERT_TRUE(bob->joined());
  ASSERT_TRUE(bob->queue_event(ChatLine{0, "/close"}));
  EXPECT_TRUE(wait_for_server_line(*bob, "closed: false"));
  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

// One operation that takes long runs between two looks of the instruction count: comparisons
// of two 16 MiB strings (each takes about a tenth of a second), which the deadline stops at
// the next instruction. A service manager's stop ends the server afterwards.
TEST(PluginProcess, LongComparisonsAtLoadOrInAHandlerAreStoppedAndAStopSignalEndsTheServer) {
  test::PluginFolder folder;
  folder.add("a-less", "local s, t = string.rep('\\0', 16 << 20), string.rep('\\0', 16 << 20) "
                       "while true do local b = s < t end");
  folder.add("a-equal", "local s, t = string.rep('a', 16 << 20), string.rep('a', 16 << 20) "
                        "while true do local b = s == t end");
  folder.add("b-handler", R"lua(
on("command", function(p, cmd)
  if cmd == "less" then local s, t = string.rep("\0", 16 << 20), string.rep("\0", 16 << 20) while true do local b = s < t end end
  if cmd == "equal" then local s, t = string.rep("a", 16 << 20), string.rep("a", 16 << 20) while true do local b = s == t end end
  if cmd == "hello" then chat(p.id, "still here") end
end)
)lua");

  const auto launched = Clock::now();
  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  expect_loads_and_commands_stopped(server, running.port, {"a-equal", "a-less"}, {{"less", 3}, {"equal", 4}});
  std::printf("measured: start-up and the stuck runs took %.3f s\n",
              std::chrono::duration<double>(Clock::now() - launched).count());
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(server.wait_for_line("] stopped", WAIT));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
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

TEST(PluginProcess, AFinalizerIsRefusedAtLoadAndInAHandlerAndTheServerGoesOn) {
  test::PluginFolder folder;
  folder.add("a-clinging", "setmetatable({}, {__gc = function() while true do end end})\ncollectgarbage()");
  folder.add("b-handler", R"lua(
on("command", function(p, cmd)
  if cmd == "cling" then
    setmetatable({}, {__gc = function() while true do end end})
    collectgarbage()
  end
  if cmd == "hello" then chat(p.id, "still here") end
end)
)lua");

  test::RunningServer running = test::start_server({}, folder.root());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  const auto refused = server.wait_for_line("] plugin a-clinging: not loaded: ", WAIT);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->ends_with("a-clinging/server.lua\"]:1: finalizers (__gc) are not available to plugins"))
      << *refused;
  EXPECT_TRUE(server.wait_for_line("] plugin b-handler: loaded", WAIT));

  auto ann = test::join_as("Ann", running.port);
  ASSERT_TRUE(ann->joined());
  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/cling"}));
  const auto error = wait_for_console_line(*ann, server, "] [b-handler] ");
  ASSERT_TRUE(error) << ::testing::PrintToString(server.lines());
  EXPECT_TRUE(
      error->ends_with("] [b-handler] error in command: [string \"b-handler/server.lua\"]:4: finalizers "
                       "(__gc) are not available to plugins"))
      << *error;

  ASSERT_TRUE(ann->queue_event(ChatLine{0, "/hello"}));
  EXPECT_TRUE(wait_for_server_line(*ann, "still here"));
  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
  EXPECT_TRUE(server.wait_for_line("] stopped", WAIT));
}

}  // namespace
}  // namespace orvane
