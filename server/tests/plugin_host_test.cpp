// The plugin host with real Lua plugins: which folders load and in what order, what a broken
// plugin does to the others, the prelude, the time limit, the memory limit, the sandbox, and
// the refusal of finalizers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "server/plugins/plugin_host.h"
#include "server/startup.h"
#include "server/tests/plugin_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LoadedPlugins;
using test::log_texts;
using test::run_command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the plugin host from outside: a test writes small Lua plugins into a folder, loads them,
// dispatches events and compares the log texts that come back. Loading reports one line per
// plugin, and dispatching returns the actions that the handlers produced, so the tests check both
// the order and the text of each. Tests of the time limit set the test clock's step per read after
// loading when only the handlers are to be charged. State lives in the plugins between dispatches,
// so the order of events within a test matters. `PROBE` is the plain command event used when its
// content is of no interest.
const PluginEvent PROBE = plugin_event::Command{1, "Ann", "probe", ""};

TEST(PluginLoading, LoadsFoldersWithServerLuaInByteOrderAndIgnoresTheRest) {
  LoadedPlugins p;
  // Neither the order of creation nor an order that ignores case gives the expected result: 'Z' is
  // 0x5A and 'a' is 0x61, so byte order puts Zeta before alpha and beta.
  for (const char* name : {"beta", "Zeta", "alpha"}) p.folder.add(name, "log('top level')");
  std::filesystem::create_directories(p.folder.plugins() / "no-server-lua");
  // Here `server.lua` exists but is itself a directory, so checking that the name exists would not
  // be enough to count the folder as a plugin.
  std::filesystem::create_directories(p.folder.plugins() / "folder-named" / "server.lua");
  { std::ofstream(p.folder.plugins() / "server.lua") << "log('a file directly in plugins')"; }
  p.load();

  EXPECT_THAT(p.lines, ElementsAre("plugin Zeta: loaded", "plugin alpha: loaded", "plugin beta: loaded"));
  ASSERT_EQ(p.host.plugins.size(), 3u);
  EXPECT_EQ(p.host.plugins[0].name(), "Zeta");

  // What the top levels logged waits for the first event and comes before its own actions.
  auto actions = p.dispatch(PROBE);
  EXPECT_THAT(log_texts(actions), ElementsAre("[Zeta] top level", "[alpha] top level", "[beta] top level"));
  // The held top-level lines are delivered once. None of these plugins registers a handler, so a
  // second event has nothing left to return.
  EXPECT_TRUE(p.dispatch(PROBE).empty());
}

// The database must not appear as a side effect of starting a server that has no plugins, so both
// halves check the disk as well as the returned lines.
TEST(PluginLoading, NoPluginsFolderOrNoPluginCreatesNothing) {
  test::PluginFolder folder;
  std::filesystem::remove_all(folder.plugins());
  auto [host, lines] = load_plugins(folder.plugins(), folder.database());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(host.plugins.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.database()));

  // This also brings back the plugins folder removed above, now holding one folder without a
  // `server.lua`. That must count the same as having no folder at all.
  std::filesystem::create_directories(folder.plugins() / "empty");
  auto [host2, lines2] = load_plugins(folder.plugins(), folder.database());
  EXPECT_TRUE(lines2.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.database()));
}

// The prefixes a- to f- fix the load order, so each index into `lines` below belongs to a known
// plugin. The good one comes last, after every kind of failure has had its chance to damage the
// shared state.
TEST(PluginLoading, ABrokenPluginIsLeftOutAndTheOthersLoad) {
  LoadedPlugins p;
  p.folder.add("a-syntax", "on('command', function( end");
  // 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, so the file is invalid as
  // text before Lua sees it.
  p.folder.add("b-not-utf8", "log('caf\xe9')");
  // The two dashes make the file MAX_CONFIG_FILE_BYTES + 2 bytes long and also a valid Lua
  // comment, so its size is the only reason to refuse it.
  p.folder.add("b-too-large", "--" + std::string(MAX_CONFIG_FILE_BYTES, 'x'));
  p.folder.add("c-runtime", "db.exec('CREATE TABLE t (x)')\nlocal x = nil\nx.field = 1");
  p.folder.add("d-forever", "while true do end");
  p.folder.add("e-thrown-table", "error({})");
  p.folder.add("f-good",
               "db.exec('CREATE TABLE IF NOT EXISTS seen (who TEXT)')\n"
               "on('command', function(pl) db.exec('INSERT INTO seen VALUES (?)', pl.name)\n"
               "  log(#db.query('SELECT * FROM seen')) end)");
  p.clock->per_read = 100ms;  // any run that reaches the limit check a few times is over time
  p.load();

  ASSERT_EQ(p.lines.size(), 7u);
  EXPECT_THAT(p.lines[0], StartsWith("plugin a-syntax: not loaded: [string \"a-syntax/server.lua\"]:1:"));
  EXPECT_EQ(p.lines[1], "plugin b-not-utf8: can't read server.lua: stream did not contain valid UTF-8");
  EXPECT_EQ(p.lines[2],
            fmt::format("plugin b-too-large: can't read server.lua: larger than {} bytes", MAX_CONFIG_FILE_BYTES));
  EXPECT_THAT(p.lines[3], StartsWith("plugin c-runtime: not loaded: [string \"c-runtime/server.lua\"]:3:"));
  EXPECT_THAT(p.lines[4], StartsWith("plugin d-forever: not loaded: [string \"d-forever/server.lua\"]:1:"));
  EXPECT_THAT(p.lines[4], HasSubstr("took too long and was stopped"));
  // The error value is a table without a `__tostring`, so there is no message to show and the line
  // names the value's type instead.
  EXPECT_EQ(p.lines[5], "plugin e-thrown-table: not loaded: (error object is a table value)");
  EXPECT_EQ(p.lines[6], "plugin f-good: loaded");
  ASSERT_EQ(p.host.plugins.size(), 1u);

  // The failed plugin's table was made before it failed; the database stays open for the rest.
  EXPECT_THAT(log_texts(p.dispatch(PROBE)), ElementsAre("[f-good] 1"));
}

TEST(PluginLoading, ADatabaseThatCannotBeOpenedLoadsNoPlugin) {
  LoadedPlugins p;
  p.folder.add("a", "");
  // Creating a folder below the database path turns the path itself into a directory, which cannot
  // be opened as a database file. Plugin "a" is needed because without a plugin the database would
  // not be opened at all.
  std::filesystem::create_directories(p.folder.database() / "in-the-way");
  p.load();
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_THAT(p.lines[0], StartsWith("plugins: can't open " + p.folder.database().string() + ": "));
  EXPECT_THAT(p.lines[0], ::testing::EndsWith("; no plugins loaded"));
  EXPECT_TRUE(p.host.plugins.empty());

  // The byte 0xFF can't occur in UTF-8. Such a path must end in the same kind of report and not in
  // an exception, so only the end of the message is checked.
  auto [host, lines] = load_plugins(p.folder.plugins(), p.folder.root() / "bad\xff.db");
  EXPECT_THAT(lines, ElementsAre(HasSubstr("no plugins loaded")));
}

TEST(PluginLoading, ThePreludeLeavesOnlyTheApiAndKeepsItsHandlersToItself) {
  LoadedPlugins p;
  p.load_plugin("probe", R"lua(
on("command", function()
  local keys = {}
  for k in pairs(db) do keys[#keys + 1] = k end
  table.sort(keys)
  log(table.concat(keys, ","))
  log(tostring(dofile) .. tostring(loadfile) .. tostring(require) .. tostring(handlers))
  local ok, err = pcall(function()
    on("x", 5)
  end)
  log(err)
end)
onNet(7, function(player, payload) log("net 7 got " .. payload .. " from " .. player.name) end)
)lua");
  EXPECT_THAT(log_texts(p.dispatch(PROBE)),
              ElementsAre("[probe] exec,query", "[probe] nilnilnilnil",
                          "[probe] [string \"probe/server.lua\"]:9: on(event, function)"));
  // The plugin registered the number 7 while the event carries the string "7", so the two must
  // match. The event holds only the sender's id; the name Bob comes from the player list passed
  // with it.
  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Net{2, "7", "hi"}, {{2, "Bob", ""}})),
              ElementsAre("[probe] net 7 got hi from Bob"));
}

// `load` returns nil and a message where other functions raise, so the bytecode snippets are
// wrapped in `assert` to turn a refusal into an error. The last check passes mode 'b' with a text
// chunk, which the stock `load` would refuse; here it still loads, so the plugin's mode does not
// decide what is accepted.
TEST(PluginSandbox, APluginFindsNoWayToFilesProgramsOrBytecode) {
  test::Runner p("runner");
  // Each snippet must fail; what it would have reached is in the comment.
  const char* snippets[] = {
      "io.open('/etc/passwd')",                     // files
      "os.execute('true')",                         // programs
      "require('io')",                              // modules
      "package.loadlib('libc.so.6', 'system')",     // C code
      "dofile('/etc/passwd')",                      //
      "loadfile('/etc/passwd')",                    //
      "debug.sethook()",                            // the time limit
      "debug.setmetatable({}, {__gc = print})",     // finalizers
      "assert(load(string.dump(function() end)))",  // bytecode Lua does not verify
      "assert(load(string.dump(function() end), 'x', 'b'))",
      "assert(load(string.dump(function() end), 'x', 'bt', {}))",
      "assert(load(function() return string.dump(function() end) end))",
  };
  for (const char* snippet : snippets) {
    const auto texts = log_texts(p.dispatch(run_command(snippet)));
    // A snippet that succeeded would log nothing, so exactly one line means that it raised an
    // error. The assertion also guards the index below.
    ASSERT_EQ(texts.size(), 1u) << snippet;
    EXPECT_THAT(texts[0], StartsWith("[runner] error in command: ")) << snippet;
  }
  // Text chunks still load, with their environment.
  EXPECT_THAT(log_texts(p.dispatch(run_command("log(load('return x', 'c', 'b', {x = 5})())"))),
              ElementsAre("[runner] 5"));
}

TEST(PluginEvents, EveryEventReachesEveryPluginInLoadOrderWithItsArguments) {
  LoadedPlugins p;
  // Both plugins get this same code, so only the prefix in the log tells them apart. `who` prints
  // id, name, character and scripts, with nothing between two slashes when a text is empty.
  const std::string handlers = R"lua(
local function who(p)
  return string.format("%d/%s/%s/%s", p.id, p.name, p.character, tostring(p.scripts))
end
on("playerJoined", function(p) log("joined " .. who(p)) end)
on("playerLeft", function(p) log("left " .. who(p)) end)
onNet("shop", function(p, payload) log("shop " .. who(p) .. " " .. payload) end)
on("command", function(p, cmd, args) log("command " .. who(p) .. " " .. cmd .. " [" .. args .. "]") end)
)lua";
  p.folder.add("one", handlers);
  p.folder.add("two", handlers);
  p.load();
  // Player 9 is missing here, so its name comes from the join event and its character is empty.
  // Player 5 is known to a net event only by id, so Bob comes from this list. Ann's leaving gives
  // an empty character although the list has Annie.
  const std::vector<PluginPlayer> players = {{3, "Ann", "Annie"}, {5, "Bob", ""}};

  const struct {
    PluginEvent event;
    std::string logged;
  } cases[] = {
      {plugin_event::PlayerJoined{3, "Ann", false}, "joined 3/Ann/Annie/false"},
      {plugin_event::PlayerJoined{9, "Newcomer", true}, "joined 9/Newcomer//true"},
      {plugin_event::PlayerLeft{3, "Ann"}, "left 3/Ann//false"},
      {plugin_event::Net{5, "shop", "buy=1"}, "shop 5/Bob//true buy=1"},
      {plugin_event::Net{8, "shop", ""}, "shop 8///true "},  // the sender has gone meanwhile
      {plugin_event::Command{3, "Ann", "dice", "2 d6"}, "command 3/Ann/Annie/true dice [2 d6]"},
      {plugin_event::Command{3, "Ann", "dice", ""}, "command 3/Ann/Annie/true dice []"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(log_texts(p.dispatch(c.event, players)), ElementsAre("[one] " + c.logged, "[two] " + c.logged));
  }
  // An event nobody handles does nothing.
  EXPECT_TRUE(p.dispatch(plugin_event::Net{5, "other", ""}, players).empty());
}

// Three kinds of trouble in one event: a handler that raises, a handler list that grows while it
// is walked, and a plugin that overwrites the global `__fire` through which the host reaches its
// handlers. Each may cost only its own line.
TEST(PluginEvents, AFailingHandlerOrABrokenDispatcherIsLoggedAndTheRestRuns) {
  LoadedPlugins p;
  p.folder.add("a", R"lua(
on("command", function() error("first fails") end)
on("command", function() log("second runs") end)
on("command", function() on("command", function() log("added during the walk runs too") end) end)
)lua");
  p.folder.add("b", "__fire = 42");
  p.folder.add("c", "on('command', function() log('c runs') end)");
  p.load();
  const auto texts = log_texts(p.dispatch(PROBE));
  EXPECT_THAT(texts, ElementsAre("[a] error in command: [string \"a/server.lua\"]:2: first fails", "[a] second runs",
                                 "[a] added during the walk runs too", StartsWith("[b] "), "[c] c runs"));
  EXPECT_THAT(texts[3], HasSubstr("__fire is not a function"));
  // Plugin a now logs four lines: the failure, the second handler, the one added last time and the
  // one added during this walk. With one line each from b and c that makes 6, against 5 for the
  // first event.
  EXPECT_EQ(log_texts(p.dispatch(PROBE)).size(), 6u);  // one more handler, the b line again
}

TEST(PluginTimeLimit, AnEndlessHandlerIsStoppedAndTheNextEventGetsAFreshBudget) {
  LoadedPlugins p;
  p.folder.add("slow", R"lua(
on("command", function(pl, cmd)
  if cmd == "loop" then while true do end end
  log("quick")
end)
on("command", function(pl, cmd) if cmd == "loop" then log("second handler ran") end end)
)lua");
  p.folder.add("z-other", "on('command', function() log('other plugin runs') end)");
  p.load();
  // The clock starts to advance only after loading, so the whole budget is spent by the handler
  // and none by the top level.
  p.clock->per_read = 100ms;

  const auto texts = log_texts(p.dispatch(plugin_event::Command{1, "Ann", "loop", ""}));
  // The budget stays spent: the second handler is stopped before it logs, and when the stop
  // falls into the dispatcher's own code the error leaves it. Either way nothing more of this
  // plugin runs for this event, and the other plugin has its own budget.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("took too long and was stopped"));
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains("[slow] second handler ran")));
  EXPECT_EQ(texts.back(), "[z-other] other plugin runs");

  // The command is now "probe", so the loop is skipped. The clock still moves 100 ms at each read,
  // so "quick" shows that the budget was renewed and that the handlers survived the stop.
  EXPECT_THAT(log_texts(p.dispatch(PROBE)), ElementsAre("[slow] quick", "[z-other] other plugin runs"));
}

TEST(PluginTimeLimit, CodeThatCatchesTheStopAndTriesAgainIsStoppedForGood) {
  // Each of these would run for ever if the stop struck only every few thousand instructions
  // and always inside the part that catches it.
  const char* retries[] = {
      "while true do pcall(function() while true do end end) end",
      "while true do pcall(pcall, function() while true do end end) end",
      "while true do xpcall(function() while true do end end, function(e) return e end) end",
      "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
      "local co = coroutine.wrap(function() while true do pcall(function() while true do end end) end end)\n"
      "while true do pcall(co) end",
      "while true do pcall(string.gsub, string.rep('a', 100), 'a', function() while true do end end) end",
  };
  for (const char* retry : retries) {
    LoadedPlugins p;
    // The loop sits behind the command name, so the same plugin can be stuck on "go" and then
    // answer `PROBE`. "alive" can be logged for "go" only if the loop were left without an error.
    p.folder.add("stubborn", std::string("on('command', function(pl, cmd)\n  if cmd == 'go' then\n") + retry +
                                 "\n  end\n  log('alive')\nend)");
    p.folder.add("tail", "on('command', function() log('tail runs') end)");
    p.load();
    p.clock->per_read = 100ms;
    const auto texts = log_texts(p.dispatch(plugin_event::Command{1, "Ann", "go", ""}));
    // `front()` and `back()` on an empty vector are undefined, so the test must leave here if
    // nothing was logged.
    ASSERT_FALSE(texts.empty()) << retry;
    EXPECT_THAT(texts.front(), HasSubstr("took too long and was stopped")) << retry;
    EXPECT_EQ(texts.back(), "[tail] tail runs") << retry;
    // The plugin runs normally again with the next event's budget.
    EXPECT_THAT(log_texts(p.dispatch(PROBE)), ElementsAre("[stubborn] alive", "[tail] tail runs")) << retry;
  }
}

TEST(PluginTimeLimit, TheRealClockStopsAnEndlessTopLevel) {
  LoadedPlugins p;
  p.folder.add("forever", "local n = 0\nwhile true do n = n + 1 end");
  // Default options replace the test clock, so this test waits for the real time limit to pass.
  p.load(PluginHostOptions{});
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_THAT(p.lines[0], StartsWith("plugin forever: not loaded: "));
  EXPECT_THAT(p.lines[0], HasSubstr("took too long and was stopped"));
}

TEST(PluginMemory, APluginThatEatsMemoryGetsLuasMemoryErrorAndTheServerRunsOn) {
  LoadedPlugins p;
  // `hoard` is a global, so what it gathered stays reachable after the error and only the "drop"
  // command frees it. At over 1000 bytes an entry, 8 MiB is full before about 8400 entries, far
  // from the loop's 1e9.
  p.folder.add("hungry", R"lua(
hoard = {}
on("command", function(pl, cmd)
  if cmd == "eat" then
    for i = 1, 1e9 do hoard[i] = string.rep("x", 1000) .. i end
  elseif cmd == "drop" then
    hoard = {}
    collectgarbage()
    log("dropped")
  end
end)
)lua");
  p.folder.add("neighbour", "on('command', function(pl, cmd) log('neighbour ' .. cmd) end)");
  // One string of 32 MiB is four times the limit set below, so a single allocation must fail while
  // loading. The name sorts last, which puts its report at index 2.
  p.folder.add("z-big-at-load", "big = string.rep('y', 32 * 1024 * 1024)");
  auto options = test::test_options(p.clock);
  options.memory_limit = 8u << 20;
  p.load(std::move(options));
  ASSERT_EQ(p.lines.size(), 3u);
  EXPECT_THAT(p.lines[2], StartsWith("plugin z-big-at-load: not loaded: "));
  EXPECT_THAT(p.lines[2], HasSubstr("not enough memory"));

  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Command{1, "Ann", "eat", ""})),
              ElementsAre(HasSubstr("not enough memory"), "[neighbour] neighbour eat"));
  // Shows that the state is still usable after the memory error: the plugin can release its table,
  // collect it and allocate again for the log line.
  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Command{1, "Ann", "drop", ""})),
              ElementsAre("[hungry] dropped", "[neighbour] neighbour drop"));
}

TEST(PluginLog, PrintAndWarnBecomeThePluginsLogLines) {
  // All cases run in the same plugin, one after another. `warn('careful', ' now')` is logged
  // before any '@on', so warnings need no switching on, and '@on' itself is a control message that
  // leaves no line.
  test::Runner p("talker");
  const struct {
    const char* snippet;
    std::vector<std::string> logged;
  } cases[] = {
      {"print('a', 1, nil, true)", {"[talker] a\t1\tnil\ttrue"}},
      {"print()", {"[talker] "}},
      {"print(setmetatable({}, {__tostring = function() return 'custom' end}))", {"[talker] custom"}},
      {"warn('careful', ' now')", {"[talker] warning: careful now"}},
      {"warn('@on')", {}},
      // Forged console lines stay inside the one line (the console escapes the control
      // characters), and text that is not UTF-8 is made valid.
      {"log('two\\nlines')", {"[talker] two\nlines"}},
      {"log('bad \\xff byte')", {"[talker] bad \xef\xbf\xbd byte"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_texts(p.dispatch(run_command(c.snippet))), c.logged) << c.snippet;
  }
}

// The refusal goes by the presence of `__gc`, not its type, so `false` is refused too. It comes
// before the metatable is set: the third case prints `false` and then nil for `getmetatable(t)`.
TEST(PluginFinalizers, SetmetatableRefusesAFinalizerAndKeepsTheLibrarysOtherRules) {
  test::Runner p("talker");
  const struct {
    const char* snippet;
    std::vector<std::string> logged;
  } cases[] = {
      // Lua would run these with hooks off, out of the time limit's reach.
      {"setmetatable({}, {__gc = function() while true do end end}) collectgarbage()",
       {"[talker] error in command: snippet:1: finalizers (__gc) are not available to plugins"}},
      {"log(select(2, pcall(setmetatable, {}, {__gc = false})))",
       {"[talker] finalizers (__gc) are not available to plugins"}},
      {"local t = {} print(pcall(setmetatable, t, {__gc = print}), getmetatable(t))", {"[talker] false\tnil"}},
      // Lua marks a table for finalization only by a raw __gc present as the metatable is set,
      // so these never run.
      {"local mt = {} setmetatable({}, mt) mt.__gc = function() log('ran') end collectgarbage() collectgarbage()", {}},
      {"setmetatable({}, setmetatable({}, {__index = {__gc = function() log('ran') end}}))\n"
       "collectgarbage() collectgarbage()",
       {}},
      // Everything else is the library's.
      {"local t = {} print(setmetatable(t, {__index = {k = 'v'}}) == t, t.k)", {"[talker] true\tv"}},
      {"local t = setmetatable({}, {}) print(getmetatable(setmetatable(t, nil)))", {"[talker] nil"}},
      {"log(select(2, pcall(setmetatable, setmetatable({}, {__metatable = 'locked'}), {})))",
       {"[talker] cannot change a protected metatable"}},
      {"log(select(2, pcall(setmetatable, {}, 5)))",
       {"[talker] bad argument #2 to 'setmetatable' (nil or table expected, got number)"}},
      {"log(select(2, pcall(setmetatable, 'text', {})))",
       {"[talker] bad argument #1 to 'setmetatable' (table expected, got string)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_texts(p.dispatch(run_command(c.snippet))), c.logged) << c.snippet;
  }
  // Closing a Lua state runs the finalizers still pending. An empty result here covers any table
  // that a case above might have marked without a collection reaching it.
  EXPECT_TRUE(close_plugins(p.host).empty());
}

TEST(PluginFinalizers, ALoadThatInstallsAFinalizerFailsAndTheNextPluginLoads) {
  LoadedPlugins p;
  p.folder.add("a-finalizer", "log('a starts')\nsetmetatable({}, {__gc = function() while true do end end})");
  p.folder.add("b-good", "on('command', function() log('b runs') end)");
  p.load();
  EXPECT_THAT(p.lines, ElementsAre("plugin a-finalizer: not loaded: [string \"a-finalizer/server.lua\"]:2: "
                                   "finalizers (__gc) are not available to plugins",
                                   "plugin b-good: loaded"));
  EXPECT_THAT(log_texts(p.dispatch(PROBE)), ElementsAre("[a-finalizer] a starts", "[b-good] b runs"));
  EXPECT_TRUE(close_plugins(p.host).empty());
}

}  // namespace
}  // namespace orvane
