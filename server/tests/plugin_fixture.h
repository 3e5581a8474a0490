// Real Lua plugins in a temporary configuration folder: write server.lua files, load them
// with a clock the test drives, and hand them events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "server/plugins/lua_library.h"
#include "server/plugins/lua_pattern.h"
#include "server/plugins/lua_protected_calls.h"
#include "server/plugins/plugin_host.h"
#include "server/server.h"
#include "server/tests/core_fixture.h"
#include "testing/temp_dir.h"

namespace orvane::test {

// A bare Lua state with the standard libraries and, when `ours`, the plugins' own pattern,
// table and string.rep functions, xpcall and coroutine functions in their place; `helpers`
// (Lua text defining `describe`) runs first. Compares what ours and the library's give.
class LuaLibraries {
 public:
  LuaLibraries(bool ours, const char* helpers) : lua_(luaL_newstate()) {
    luaL_openlibs(lua_);
    if (ours) {
      lua_getglobal(lua_, "table");
      lua_getglobal(lua_, "string");
      set_pattern_functions(lua_, -1, &budget_);
      set_library_functions(lua_, -2, -1, &budget_);
      lua_pop(lua_, 2);
      // No run is ever stopped here; the extra space holds no mark of a killed coroutine.
      std::memset(lua_getextraspace(lua_), 0, LUA_EXTRASPACE);
      lua_pushglobaltable(lua_);
      lua_getglobal(lua_, "coroutine");
      set_protected_call_functions(lua_, -2, -1, &run_stop_);
      lua_pop(lua_, 2);
    }
    EXPECT_EQ(luaL_dostring(lua_, helpers), LUA_OK);
  }
  ~LuaLibraries() { lua_close(lua_); }
  LuaLibraries(const LuaLibraries&) = delete;
  LuaLibraries& operator=(const LuaLibraries&) = delete;

  // What running `body` (a function body, returning its values) gives, described.
  std::string run(const std::string& body) {
    const std::string chunk = "return describe(pcall(function() " + body + " end))";
    if (luaL_dostring(lua_, chunk.c_str()) != LUA_OK) return std::string("chunk failed: ") + lua_tostring(lua_, -1);
    std::string result = lua_tostring(lua_, -1);
    lua_settop(lua_, 0);
    return result;
  }
  std::string evaluate(const std::string& expression) { return run("return " + expression); }

 private:
  StepBudget budget_{CHECK_STEPS, [](lua_State*) {}};
  RunStop run_stop_{[](lua_State*) { return false; }};
  lua_State* lua_;
};

// A monotonic clock that moves only when the test says so, or by `per_read` at every read.
struct TestClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::chrono::nanoseconds per_read{0};
};

// A temporary configuration folder with a plugins folder in it; removed at the end.
class PluginFolder {
 public:
  PluginFolder() {
    EXPECT_TRUE(dir_.ok()) << dir_.error();
    root_ = dir_.ok() ? dir_.path() : std::filesystem::path("/nonexistent");
    std::filesystem::create_directories(plugins());
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path plugins() const { return root_ / "plugins"; }
  std::filesystem::path database() const { return root_ / "orvane-server.db"; }

  // Writes plugins/<name>/server.lua.
  void add(const std::string& name, const std::string& source) const {
    std::filesystem::create_directories(plugins() / name);
    std::ofstream out(plugins() / name / "server.lua", std::ios::binary);
    out << source;
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

// Options whose monotonic clock is `clock`.
inline PluginHostOptions test_options(const std::shared_ptr<TestClock>& clock) {
  PluginHostOptions options;
  options.monotonic = [clock] {
    clock->now += clock->per_read;
    return clock->now;
  };
  return options;
}

// Plugins loaded from a folder, with a test clock.
struct LoadedPlugins {
  PluginFolder folder;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  PluginHost host;
  std::vector<std::string> lines;

  void load(PluginHostOptions options) {
    auto [loaded, load_lines] = load_plugins(folder.plugins(), folder.database(), std::move(options));
    host = std::move(loaded);
    lines = std::move(load_lines);
  }
  void load() { load(test_options(clock)); }

  // Writes the one plugin `name` and loads the folder.
  void load_plugin(const std::string& name, const std::string& source) {
    folder.add(name, source);
    load();
  }
  void load_plugin(const std::string& name, const std::string& source, PluginHostOptions options) {
    folder.add(name, source);
    load(std::move(options));
  }

  std::vector<PluginAction> dispatch(const PluginEvent& event, std::vector<PluginPlayer> players = {}) {
    return dispatch_event(host, event, std::move(players));
  }
};

// The texts of the Log actions, in order.
inline std::vector<std::string> log_texts(const std::vector<PluginAction>& actions) {
  std::vector<std::string> texts;
  for (const PluginAction& action : actions) {
    if (const auto* log = std::get_if<plugin_action::Log>(&action)) texts.push_back(log->text);
  }
  return texts;
}

// A plugin that runs the Lua text it is sent as the arguments of the command "run".
inline constexpr const char* RUNNER_PLUGIN = R"lua(
on("command", function(player, cmd, args)
  if cmd == "run" then
    assert(load(args, "=snippet"))()
  end
end)
)lua";

inline PluginEvent run_command(std::string code, std::uint8_t id = 1, std::string name = "Ann") {
  return plugin_event::Command{id, std::move(name), "run", std::move(code)};
}

// Plugins holding the runner plugin alone, under the name `name`.
struct Runner : LoadedPlugins {
  explicit Runner(const std::string& name = "snippet") { load_plugin(name, RUNNER_PLUGIN); }
  Runner(const std::string& name, PluginHostOptions options) { load_plugin(name, RUNNER_PLUGIN, std::move(options)); }

  // The actions of running `code` as the command of player 1, "Ann".
  std::vector<PluginAction> run(const std::string& code, std::vector<PluginPlayer> players = {}) {
    return dispatch(run_command(code), std::move(players));
  }
};

// A server with three players (2 and 4 run scripts, 3 is a client of build 0.0.123) and
// plugins that the test adds to `plugins.folder` and then loads.
struct PluginServer {
  explicit PluginServer(Config config = {}) : core(std::move(config), VERSION_0_1_97, {.port = 5000}) {
    core.put(2, "Ann");
    core.put(3, "Old", Version{0, 0, 123});
    core.put(4, "Bob");
    server().plugins_enabled = true;
  }
  Server& server() { return core.core(); }
  // Queues the event and pumps; the lines the pump returned.
  std::vector<std::string> pump(PluginEvent event) {
    server().plugin_events.push_back(std::move(event));
    return pump_plugins(plugins.host, server());
  }
  std::vector<std::string> command(std::uint8_t id, std::string cmd, std::string args = "") {
    return pump(plugin_event::Command{id, server().players.at(id).name, std::move(cmd), std::move(args)});
  }

  CoreFixture core;
  LoadedPlugins plugins;
};

}  // namespace orvane::test
