#include "server/plugins/lua_api.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <lua.hpp>

#include "orvane-base/text.h"
#include "server/plugins/lua_library.h"
#include "server/plugins/lua_pattern.h"
#include "server/plugins/lua_protected_calls.h"
#include "server/plugins/run_deadline.h"

// Lua raises errors with longjmp. Every function here that can raise (any Lua call that
// allocates, every argument check) does so while no C++ object that owns memory is alive in
// its frames; C++ work that allocates runs in a try block after the last check, and a
// failure there is raised once that work is gone.

namespace orvane {

namespace {

// Longest warning kept; a plugin writing endless pieces gets them cut here.
constexpr std::size_t WARNING_BYTES = 4096;

constexpr std::string_view TIME_LIMIT_MESSAGE = "took too long and was stopped";

// The hook runs every so many instructions, and at the next one once the run's deadline has
// passed (run_deadline.h).
constexpr int TIME_LIMIT_HOOK_MASK = LUA_MASKCOUNT;

// Bytes a run may allocate between two looks at the time. Making and copying long strings
// (`..`, string functions) runs no instruction the hook counts, so without these looks a loop
// of such copies would go on for thousands of copies between two checks.
constexpr std::size_t TIME_LOOK_BYTES = std::size_t{1} << 20;

bool within_budget(PluginContext& context);

// luaL_where's text for the nearest Lua code on the thread's stack from `level` up, made
// without allocating in Lua, so that the allocator itself may call it, and a run that gets
// no more memory.
std::string code_position(lua_State* lua, int level) {
  lua_Debug frame;
  for (; lua != nullptr && lua_getstack(lua, level, &frame) != 0; ++level) {
    if (lua_getinfo(lua, "Sl", &frame) != 0 && frame.currentline > 0) {
      return fmt::format("{}:{}: ", frame.short_src, frame.currentline);
    }
  }
  return {};
}

// Marks the current run as past its time; the first stop's message names the plugin's line.
// Code in a coroutine is named by the line of the main thread that resumed it when the
// allocator stops the run.
void expire(PluginContext& context, lua_State* lua, int level) {
  if (context.expired) return;
  context.expired = true;
  try {
    context.stop_message = code_position(lua, level);
    context.stop_message += TIME_LIMIT_MESSAGE;
  } catch (...) {
    context.stop_message.clear();
  }
}

void* plugin_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto& context = *static_cast<PluginContext*>(ud);
  auto& memory = context.memory;
  const std::size_t held = ptr != nullptr ? old_size : 0;
  if (new_size == 0) {
    std::free(ptr);
    memory.used -= held;
    return nullptr;
  }
  if (new_size > held) {
    // Refusing makes Lua collect garbage and, failing that, raise its memory error in the
    // plugin: the plugin stops, the server runs on.
    if (new_size - held > memory.limit - memory.used) return nullptr;
    if (context.running) {
      // Past its budget a run gets no memory at all (every retry after Lua's emergency
      // collection is refused too), except for the message of its first stop: the memory
      // error ends it, or the hook does at the next instruction if the plugin catches that
      // error. Frees and shrinks always succeed, as Lua requires.
      if (context.expired && !context.stop_allowed) return nullptr;
      context.grown += new_size - held;
      if (context.grown >= TIME_LOOK_BYTES) {
        context.grown = 0;
        if (!within_budget(context)) {
          expire(context, context.main_thread, 0);
          return nullptr;
        }
      }
    }
  }
  void* grown = std::realloc(ptr, new_size);
  if (grown == nullptr) return nullptr;
  memory.used = memory.used - held + new_size;
  return grown;
}

PluginContext& upvalue_context(lua_State* lua) {
  return *static_cast<PluginContext*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

// Lua warnings (the global `warn`) become the plugin's log lines instead of going to
// standard error.
void warn_to_log(void* ud, const char* message, int to_continue) {
  auto& context = *static_cast<PluginContext*>(ud);
  try {
    const std::size_t room = WARNING_BYTES - std::min(WARNING_BYTES, context.warning.size());
    context.warning.append(message, std::min(room, std::strlen(message)));
    if (to_continue != 0) return;
    std::string text = std::exchange(context.warning, {});
    // "@on" and "@off" switch warnings on and off for the default handler; here every
    // warning is logged, so they mean nothing.
    if (text.starts_with('@')) return;
    PluginCells& cells = *context.cells;
    if (cells.outbox.size() >= context.options->outbox_actions) return;
    queue_host_log(context, "warning: " + to_valid_utf8(text));
  } catch (...) {
    context.warning.clear();
  }
}

void time_limit_hook(lua_State* lua, lua_Debug*);

[[noreturn]] void raise(lua_State* lua, const char* message) {
  luaL_error(lua, "%s", message);
  __builtin_unreachable();
}

// Whether the current run is still within its time budget.
bool within_budget(PluginContext& context) {
  if (context.expired) return false;
  const auto now = context.options->monotonic();
  return now <= context.started || now - context.started <= context.options->time_limit;
}

// Ends the current run with the time-limit error, naming the position of stack level
// `level`, or of the nearest Lua code above it: the running Lua function for the hook, the
// caller for a host function.
[[noreturn]] void stop_run(lua_State* lua, PluginContext& context, int level) {
  // Until the host's call returns, every instruction raises again, so code that catches the
  // error and loops finds no instruction left to run. The main thread too, when this is a
  // coroutine.
  lua_sethook(lua, time_limit_hook, TIME_LIMIT_HOOK_MASK, 1);
  if (lua_rawgeti(lua, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD) == LUA_TTHREAD) {
    lua_State* main = lua_tothread(lua, -1);
    if (main != lua) lua_sethook(main, time_limit_hook, TIME_LIMIT_HOOK_MASK, 1);
  }
  lua_pop(lua, 1);
  if (!context.expired) {
    // The error may be raised many more times, but the first one names the plugin's own
    // line, which is what its log line should show; it is the one stop given memory.
    expire(context, lua, level);
    context.stop_allowed = true;
    lua_pushlstring(lua, context.stop_message.data(), context.stop_message.size());
    context.stop_allowed = false;
  } else {
    // Later stops raise the text made with the state, which needs no memory.
    context.stop_allowed = false;
    lua_rawgetp(lua, LUA_REGISTRYINDEX, &TIME_LIMIT_MESSAGE);
  }
  lua_error(lua);
  __builtin_unreachable();
}

// Whether the running Lua function is the prelude's dispatcher. Once a run's time is up, it
// still notes and logs the failure of the handler it called (a handler's long database call
// ends with its own error), and the stop comes at the next handler's first instruction.
bool running_dispatcher(lua_State* lua, const PluginContext& context) {
  lua_Debug running;
  if (context.dispatcher == nullptr || lua_getstack(lua, 0, &running) == 0 || lua_getinfo(lua, "f", &running) == 0) {
    return false;
  }
  const bool dispatcher = lua_topointer(lua, -1) == context.dispatcher;
  lua_pop(lua, 1);
  return dispatcher;
}

void time_limit_hook(lua_State* lua, lua_Debug*) {
  PluginContext& context = plugin_context(lua);
  if (within_budget(context)) {
    // After the deadline's early look, or in a coroutine made while an earlier budget had
    // run out, back to a look every so many instructions.
    if (lua_gethookcount(lua) != TIME_LIMIT_CHECK_INSTRUCTIONS) {
      lua_sethook(lua, time_limit_hook, TIME_LIMIT_HOOK_MASK, TIME_LIMIT_CHECK_INSTRUCTIONS);
    }
    return;
  }
  if (!context.expired && running_dispatcher(lua, context)) {
    lua_sethook(lua, time_limit_hook, TIME_LIMIT_HOOK_MASK, 1);
    return;
  }
  stop_run(lua, context, 0);
}

// The check of the library functions that count their own work: no hook runs inside them.
void step_time_check(lua_State* lua) {
  PluginContext& context = plugin_context(lua);
  if (!within_budget(context)) stop_run(lua, context, 1);
}

// ---- Argument conversions ----

// Pushes the argument as a number when it is one or a string that reads as one.
bool push_number(lua_State* lua, int arg) {
  if (lua_type(lua, arg) == LUA_TNUMBER) {
    lua_pushvalue(lua, arg);
    return true;
  }
  if (lua_type(lua, arg) != LUA_TSTRING) return false;
  std::size_t size = 0;
  const char* text = lua_tolstring(lua, arg, &size);
  const std::size_t read = lua_stringtonumber(lua, text);
  if (read == 0) return false;
  if (read != size + 1) {  // a NUL inside the string ended the number early
    lua_pop(lua, 1);
    return false;
  }
  return true;
}

constexpr const char* NOT_A_NUMBER = "expected number or string coercible to number";

std::uint8_t check_player_id(lua_State* lua, int arg) {
  if (!push_number(lua, arg)) luaL_argerror(lua, arg, NOT_A_NUMBER);
  std::optional<std::uint8_t> id;
  if (lua_isinteger(lua, -1)) {
    const lua_Integer value = lua_tointeger(lua, -1);
    if (value >= 0 && value <= 255) id = static_cast<std::uint8_t>(value);
  } else {
    const double value = lua_tonumber(lua, -1);
    if (value > -1 && value < 256) id = static_cast<std::uint8_t>(static_cast<int>(value));  // toward zero
  }
  lua_pop(lua, 1);
  if (!id) luaL_argerror(lua, arg, "out of range");
  return *id;
}

std::string_view check_text(lua_State* lua, int arg) {
  const int type = lua_type(lua, arg);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_argerror(lua, arg, "expected string or number");
  std::size_t size = 0;
  const char* text = lua_tolstring(lua, arg, &size);  // a number becomes its Lua text in place
  return {text, size};
}

std::string_view optional_text(lua_State* lua, int arg) {
  if (lua_isnoneornil(lua, arg)) return {};
  return check_text(lua, arg);
}

float check_range(lua_State* lua, int arg) {
  if (!push_number(lua, arg)) luaL_argerror(lua, arg, NOT_A_NUMBER);
  const double value = lua_tonumber(lua, -1);
  lua_pop(lua, 1);
  // Rounds to the nearest float; past the largest float (and its rounding half-step) it is
  // an infinity, as the narrowing would give.
  constexpr double FLOAT_OVERFLOW = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) >= FLOAT_OVERFLOW) {
    return std::signbit(value) ? -INFINITY : INFINITY;
  }
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return std::signbit(value) ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(value);
}

// ---- Queuing ----

// Appends the action that `make` builds, once the outbox has room for `bytes` more bytes of
// text; returns no values to Lua.
template <class Make>
int queue(lua_State* lua, PluginContext& context, std::size_t bytes, Make make) {
  PluginCells& cells = *context.cells;
  const PluginHostOptions& options = *context.options;
  if (cells.outbox.size() >= options.outbox_actions ||
      bytes > options.outbox_bytes - std::min(options.outbox_bytes, cells.outbox_bytes)) {
    raise(lua, "too many actions queued");
  }
  bool queued = false;
  try {
    cells.outbox.emplace_back(make());
    cells.outbox_bytes += bytes;
    queued = true;
  } catch (...) {
  }
  if (!queued) raise(lua, "not enough memory");
  return 0;
}

int api_log(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::string_view message = check_text(lua, 1);
  return queue(lua, context, context.name.size() + message.size() + 3,
               [&] { return plugin_action::Log{fmt::format("[{}] {}", context.name, to_valid_utf8(message))}; });
}

// print: the arguments as text, separated by tabs, as one log line of the plugin.
int api_print(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const int count = lua_gettop(lua);
  luaL_Buffer buffer;
  luaL_buffinit(lua, &buffer);
  for (int arg = 1; arg <= count; ++arg) {
    if (arg > 1) luaL_addchar(&buffer, '\t');
    luaL_tolstring(lua, arg, nullptr);
    luaL_addvalue(&buffer);
  }
  luaL_pushresult(&buffer);
  std::size_t size = 0;
  const char* text = lua_tolstring(lua, -1, &size);
  const std::string_view message(text, size);
  return queue(lua, context, context.name.size() + size + 3,
               [&] { return plugin_action::Log{fmt::format("[{}] {}", context.name, to_valid_utf8(message))}; });
}

int api_emit_net(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t to = check_player_id(lua, 1);
  const std::string_view name = check_text(lua, 2);
  const std::string_view payload = optional_text(lua, 3);
  return queue(lua, context, name.size() + payload.size(), [&] {
    return plugin_action::EmitNet{to, to_valid_utf8(name), to_valid_utf8(payload)};
  });
}

int api_set_character(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t id = check_player_id(lua, 1);
  const std::string_view character = optional_text(lua, 2);
  return queue(lua, context, character.size(), [&] {
    return plugin_action::SetCharacter{id, to_valid_utf8(character)};
  });
}

int api_chat(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t to = check_player_id(lua, 1);
  const std::string_view text = check_text(lua, 2);
  return queue(lua, context, text.size(), [&] { return plugin_action::Chat{to, to_valid_utf8(text)}; });
}

// The wall clock in whole seconds since 1970; 0 for a clock set before then.
int api_now(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const auto since_epoch = context.options->wall().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  lua_pushinteger(lua, seconds < 0 ? 0 : static_cast<lua_Integer>(seconds));
  return 1;
}

int api_players(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::vector<PluginPlayer>& players = context.cells->players;
  lua_createtable(lua, static_cast<int>(players.size()), 0);
  for (std::size_t i = 0; i < players.size(); ++i) {
    const PluginPlayer& player = players[i];
    lua_createtable(lua, 0, 3);
    lua_pushinteger(lua, player.id);
    lua_setfield(lua, -2, "id");
    lua_pushlstring(lua, player.name.data(), player.name.size());
    lua_setfield(lua, -2, "name");
    lua_pushlstring(lua, player.character.data(), player.character.size());
    lua_setfield(lua, -2, "character");
    lua_rawseti(lua, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int api_voice_connect(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t id = check_player_id(lua, 1);
  return queue(lua, context, 0, [&] { return plugin_action::VoiceConnect{id}; });
}

int api_voice_disconnect(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t id = check_player_id(lua, 1);
  return queue(lua, context, 0, [&] { return plugin_action::VoiceDisconnect{id}; });
}

int api_set_voice_range(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t id = check_player_id(lua, 1);
  const float range = check_range(lua, 2);
  return queue(lua, context, 0, [&] { return plugin_action::SetVoiceRange{id, range}; });
}

int api_voice_enabled(lua_State* lua) {
  lua_pushboolean(lua, upvalue_context(lua).cells->voice.enabled ? 1 : 0);
  return 1;
}

int api_voice_connected(lua_State* lua) {
  PluginContext& context = upvalue_context(lua);
  const std::uint8_t id = check_player_id(lua, 1);
  bool connected = false;
  for (const std::uint8_t other : context.cells->voice.connected) connected = connected || other == id;
  lua_pushboolean(lua, connected ? 1 : 0);
  return 1;
}

// `load` for text chunks only: Lua does not verify precompiled chunks, and crafted bytecode
// can crash the server. The mode argument is replaced; an environment argument is kept.
int text_only_load(lua_State* lua) {
  const int count = lua_gettop(lua);
  lua_settop(lua, 4);
  lua_pushvalue(lua, lua_upvalueindex(1));
  lua_pushvalue(lua, 1);
  lua_pushvalue(lua, 2);
  lua_pushliteral(lua, "t");
  int args = 3;
  if (count >= 4) {
    lua_pushvalue(lua, 4);
    ++args;
  }
  lua_call(lua, args, LUA_MULTRET);
  return lua_gettop(lua) - 4;
}

// The base library's setmetatable, but refusing finalizers: Lua runs a __gc with hooks off,
// where the time limit cannot stop it. Lua marks a table for finalization only when its
// metatable holds __gc as it is set, so one added to the metatable later never runs.
int setmetatable_without_finalizer(lua_State* lua) {
  const int kind = lua_type(lua, 2);
  luaL_checktype(lua, 1, LUA_TTABLE);
  luaL_argexpected(lua, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(lua, 1, "__metatable") != LUA_TNIL) {
    return luaL_error(lua, "cannot change a protected metatable");
  }
  if (kind == LUA_TTABLE) {
    lua_pushliteral(lua, "__gc");
    if (lua_rawget(lua, 2) != LUA_TNIL) return luaL_error(lua, "finalizers (__gc) are not available to plugins");
  }
  lua_settop(lua, 2);
  lua_setmetatable(lua, 1);
  return 1;
}

void set_global_closure(lua_State* lua, PluginContext& context, const char* name, lua_CFunction function) {
  lua_pushlightuserdata(lua, &context);
  lua_pushcclosure(lua, function, 1);
  lua_setglobal(lua, name);
}

}  // namespace

lua_State* new_plugin_state(PluginContext& context) {
  context.memory = MemoryBudget{0, context.options->memory_limit};
  lua_State* lua = lua_newstate(plugin_alloc, &context);
  if (lua == nullptr) return nullptr;
  context.main_thread = lua;
  // Coroutines copy the main thread's extra space, so every thread finds the context.
  PluginContext* stored = &context;
  std::memcpy(lua_getextraspace(lua), &stored, sizeof stored);
  lua_setwarnf(lua, warn_to_log, &context);
  return lua;
}

PluginContext& plugin_context(lua_State* lua) {
  std::uintptr_t space = 0;
  std::memcpy(&space, lua_getextraspace(lua), sizeof space);
  // The lowest bit marks a coroutine the time limit killed (lua_protected_calls.h).
  return *reinterpret_cast<PluginContext*>(space & ~std::uintptr_t{1});
}

int open_plugin_api(lua_State* lua) {
  PluginContext& context = plugin_context(lua);
  // The base library and coroutine, table, string, utf8 and math: no io, os, package or
  // debug, so there is no way to files, programs or C modules, and setmetatable below is the
  // only way to set a metatable.
  const std::pair<const char*, lua_CFunction> libraries[] = {
      {LUA_GNAME, luaopen_base},        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
      {LUA_STRLIBNAME, luaopen_string}, {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_MATHLIBNAME, luaopen_math},
  };
  for (const auto& [name, open] : libraries) {
    luaL_requiref(lua, name, open, 1);
    lua_pop(lua, 1);
  }
  // The library's pattern functions cannot be stopped once they search, nor its table
  // functions and string.rep once they loop; these can.
  context.step_budget.check = step_time_check;
  luaL_getsubtable(lua, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getfield(lua, -1, LUA_STRLIBNAME);
  lua_getfield(lua, -2, LUA_TABLIBNAME);
  set_pattern_functions(lua, -2, &context.step_budget);
  set_library_functions(lua, -1, -2, &context.step_budget);
  lua_pop(lua, 3);
  // No message handler, coroutine or __close handler runs where the hook cannot stop it.
  context.run_stop.stopped = [](lua_State* thread) { return plugin_context(thread).expired; };
  lua_pushglobaltable(lua);
  lua_getglobal(lua, LUA_COLIBNAME);
  set_protected_call_functions(lua, -2, -1, &context.run_stop);
  lua_pop(lua, 2);
  // What every stop after a run's first raises: made now, it needs no memory then.
  lua_pushlstring(lua, TIME_LIMIT_MESSAGE.data(), TIME_LIMIT_MESSAGE.size());
  lua_rawsetp(lua, LUA_REGISTRYINDEX, &TIME_LIMIT_MESSAGE);
  set_global_closure(lua, context, "print", api_print);
  lua_getglobal(lua, "load");
  lua_pushcclosure(lua, text_only_load, 1);
  lua_setglobal(lua, "load");
  lua_pushcfunction(lua, setmetatable_without_finalizer);
  lua_setglobal(lua, "setmetatable");
  set_collector_function(lua);

  start_budget(context, lua);

  const std::pair<const char*, lua_CFunction> api[] = {
      {"log", api_log},
      {"emitNet", api_emit_net},
      {"setCharacter", api_set_character},
      {"chat", api_chat},
      {"now", api_now},
      {"players", api_players},
      {"voiceConnect", api_voice_connect},
      {"voiceDisconnect", api_voice_disconnect},
      {"setVoiceRange", api_set_voice_range},
      {"voiceEnabled", api_voice_enabled},
      {"voiceConnected", api_voice_connected},
  };
  for (const auto& [name, function] : api) set_global_closure(lua, context, name, function);
  push_db_table(lua, context.db.get());
  lua_setglobal(lua, "db");
  return 0;
}

void start_budget(PluginContext& context, lua_State* lua) {
  context.started = context.options->monotonic();
  context.expired = false;
  context.stop_allowed = false;
  context.running = true;
  context.grown = 0;
  context.stop_message.clear();
  context.handler_failed = false;
  lua_sethook(lua, time_limit_hook, TIME_LIMIT_HOOK_MASK, TIME_LIMIT_CHECK_INSTRUCTIONS);
  // The deadline only makes the hook look early: whether the time is up is decided by the
  // options' clock, so a test's clock is obeyed as it is by the instruction count.
  arm_run_deadline(lua, context.options->time_limit, time_limit_hook, TIME_LIMIT_HOOK_MASK);
}

void end_run(PluginContext& context) {
  disarm_run_deadline();
  context.running = false;
}

std::string error_text(lua_State* lua) {
  switch (lua_type(lua, -1)) {
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* text = lua_tolstring(lua, -1, &size);
      return std::string(text, size);
    }
    case LUA_TNUMBER:
      // Formatted here: turning a number into a Lua string could itself run out of memory.
      if (lua_isinteger(lua, -1)) return fmt::format("{}", lua_tointeger(lua, -1));
      return shortest(lua_tonumber(lua, -1));
    default:
      return fmt::format("(error object is a {} value)", luaL_typename(lua, -1));
  }
}

void queue_host_log(PluginContext& context, std::string_view message) {
  PluginCells& cells = *context.cells;
  std::string text = fmt::format("[{}] {}", context.name, message);
  cells.outbox_bytes += text.size();
  cells.outbox.emplace_back(plugin_action::Log{std::move(text)});
}

}  // namespace orvane
