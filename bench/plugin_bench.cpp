// orvane-plugin-bench: what the plugin time limit costs plugin code. The same Lua loops run
// in a plugin (through dispatch_event, under the time limit) and in a bare Lua state without
// any hook; each case reports the time per loop iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "server/plugins/plugin_host.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

// Each loop runs n times: a call of a small Lua function, two instructions of arithmetic, a
// sort's comparison (of n log n) by an order function in Lua.
constexpr const char* LOOPS = R"lua(
local function id(x) return x end
loops = {
  call = function(n) local s = 0 for i = 1, n do s = s + id(i) end return s end,
  arith = function(n) local s = 0 for i = 1, n do s = s + i * 2 end return s end,
  sort = function(n)
    local t = {}
    for i = 1, n do t[i] = (i * 7919) % n end
    table.sort(t, function(a, b) return a < b end)
  end,
}
)lua";

constexpr const char* PLUGIN = R"lua(
on("command", function(_, cmd, args) loops[cmd](tonumber(args)) end)
)lua";

// Iterations of each loop in one run: well within a plugin's 500 ms.
std::int64_t iterations(std::string_view loop) { return loop == "sort" ? 20000 : 100000; }

void in_plugin(benchmark::State& state, const char* loop) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "plugins" / "bench");
  {
    std::ofstream out(dir.path() / "plugins" / "bench" / "server.lua", std::ios::binary);
    out << LOOPS << PLUGIN;
  }
  auto [host, lines] = load_plugins(dir.path() / "plugins", dir.path() / "orvane-server.db");
  const PluginEvent event = plugin_event::Command{1, "Ann", loop, std::to_string(iterations(loop))};
  for (auto _ : state) {
    const auto actions = dispatch_event(host, event, {});
    if (!actions.empty()) state.SkipWithError("the loop failed");
  }
  state.SetItemsProcessed(state.iterations() * iterations(loop));
}

void bare(benchmark::State& state, const char* loop) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_dostring(lua, LOOPS) != LUA_OK) state.SkipWithError("the loops failed to load");
  for (auto _ : state) {
    lua_getglobal(lua, "loops");
    lua_getfield(lua, -1, loop);
    lua_pushinteger(lua, iterations(loop));
    lua_call(lua, 1, 0);
    lua_pop(lua, 1);
  }
  lua_close(lua);
  state.SetItemsProcessed(state.iterations() * iterations(loop));
}

BENCHMARK_CAPTURE(in_plugin, call, "call")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare, call, "call")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(in_plugin, arith, "arith")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare, arith, "arith")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(in_plugin, sort, "sort")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare, sort, "sort")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
