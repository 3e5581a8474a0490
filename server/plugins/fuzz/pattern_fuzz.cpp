// The plugin pattern functions against the Lua library's own, on small subjects and patterns:
// find, match, gmatch (every step of the walk) and gsub (string, number, table and function
// replacements, a count) give the same values and the same error messages.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <lua.hpp>

#include "server/plugins/lua_pattern.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// Runs one call in protected mode and describes its results (or its error) as one text; a
// gmatch call describes each step of its walk.
constexpr const char* DRIVER = R"lua(
local function describe(ok, ...)
  local parts = {tostring(ok), tostring(select("#", ...))}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = (math.type(v) or type(v)) .. ":" .. tostring(v)
  end
  return table.concat(parts, "|")
end
local function show(...)
  local t = table.pack(...)
  for i = 1, t.n do t[i] = (math.type(t[i]) or type(t[i])) .. ":" .. tostring(t[i]) end
  return table.concat(t, ",")
end
REPLACEMENTS = {
  show,
  function() return nil end,
  function() return false end,
  function() return {} end,
  function(s) return 7.5 end,
  {a = "A", ["1"] = "one", [1] = "int", b = false, c = true, ab = "X", [""] = "empty"},
}
function RUN(name, s, p, a3, a4)
  local f = string[name]
  if name ~= "gmatch" then return describe(pcall(f, s, p, a3, a4)) end
  local ok, walk = pcall(f, s, p, a3)
  if not ok then return describe(ok, walk) end
  local steps = {}
  for _ = 1, 80 do
    local step = describe(pcall(walk))
    steps[#steps + 1] = step
    if step == "true|0" or step:sub(1, 5) == "false" then break end
  end
  return table.concat(steps, "\n")
end
)lua";

// Caps one input's work: the library's matcher backtracks exponentially on some patterns, so
// an input is compared only when ours finished within this many steps.
constexpr int MOST_CHECKS = 40;
int checks = 0;

void count_check(lua_State* lua) {
  if (++checks > MOST_CHECKS) luaL_error(lua, "fuzz: step limit");
}

orvane::StepBudget budget{orvane::CHECK_STEPS, count_check};

lua_State* new_state(bool ours) {
  lua_State* lua = luaL_newstate();
  if (lua == nullptr) orvane::fuzz::fail("no Lua state", __FILE__, __LINE__);
  luaL_openlibs(lua);
  if (ours) {
    lua_getglobal(lua, "string");
    orvane::set_pattern_functions(lua, -1, &budget);
    lua_pop(lua, 1);
  }
  if (luaL_dostring(lua, DRIVER) != LUA_OK) orvane::fuzz::fail(lua_tostring(lua, -1), __FILE__, __LINE__);
  return lua;
}

struct Call {
  const char* name = "find";
  std::string subject;
  std::string pattern;
  bool has_init = false;
  int init = 0;
  bool plain = false;
  int replacement = 0;  // 0, 1: text; 2: a number; 3 to 8: REPLACEMENTS[replacement - 2]
  std::string text;
};

void push_call(lua_State* lua, const Call& call) {
  lua_getglobal(lua, "RUN");
  lua_pushstring(lua, call.name);
  lua_pushlstring(lua, call.subject.data(), call.subject.size());
  lua_pushlstring(lua, call.pattern.data(), call.pattern.size());
  if (std::string(call.name) == "gsub") {
    if (call.replacement <= 1) {
      lua_pushlstring(lua, call.text.data(), call.text.size());
    } else if (call.replacement == 2) {
      lua_pushinteger(lua, call.init);
    } else {
      lua_getglobal(lua, "REPLACEMENTS");
      lua_rawgeti(lua, -1, call.replacement - 2);
      lua_remove(lua, -2);
    }
    if (call.has_init) {
      lua_pushinteger(lua, call.init);
    } else {
      lua_pushnil(lua);
    }
    return;
  }
  if (call.has_init) {
    lua_pushinteger(lua, call.init);
  } else {
    lua_pushnil(lua);
  }
  if (call.plain) {
    lua_pushboolean(lua, 1);
  } else {
    lua_pushnil(lua);
  }
}

std::string run(lua_State* lua, const Call& call) {
  push_call(lua, call);
  if (lua_pcall(lua, 5, 1, 0) != LUA_OK) orvane::fuzz::fail(lua_tostring(lua, -1), __FILE__, __LINE__);
  std::size_t size = 0;
  const char* text = lua_tolstring(lua, -1, &size);
  std::string result(text, size);
  lua_settop(lua, 0);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lua_State* const library = new_state(false);
  static lua_State* const ours = new_state(true);
  static const char* const NAMES[] = {"find", "match", "gmatch", "gsub"};

  orvane::fuzz::Input input(data, size);
  Call call;
  call.name = NAMES[input.below(4)];
  const std::uint8_t flags = input.u8();
  call.subject = input.text(48);
  call.pattern = input.text(48);
  call.has_init = (flags & 1) != 0;
  call.init = static_cast<std::int8_t>(input.u8());
  call.plain = (flags & 2) != 0;
  call.replacement = static_cast<int>(input.below(9));
  call.text = input.text(16);

  checks = 0;
  budget.steps_left = orvane::CHECK_STEPS;
  const std::string ours_result = run(ours, call);
  if (ours_result.find("fuzz: step limit") != std::string::npos) return 0;
  const std::string library_result = run(library, call);
  if (ours_result != library_result) {
    std::fprintf(stderr, "%s(\"%s\", \"%s\")\nours:    %s\nlibrary: %s\n", call.name, call.subject.c_str(),
                 call.pattern.c_str(), ours_result.c_str(), library_result.c_str());
    orvane::fuzz::fail("the same results as the library's", __FILE__, __LINE__);
  }
  lua_gc(library, LUA_GCSTEP, 0);
  lua_gc(ours, LUA_GCSTEP, 0);
  return 0;
}
