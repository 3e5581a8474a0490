// Inside the plugin host: what one plugin's Lua state is made of (its context, the memory
// allocator, the time limit, the libraries and the API globals) and the prelude text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/plugins/database.h"
#include "server/plugins/lua_protected_calls.h"
#include "server/plugins/plugin_host.h"
#include "server/plugins/step_budget.h"

struct lua_State;

namespace orvane {

// Lua runs the time-limit check after this many instructions.
inline constexpr int TIME_LIMIT_CHECK_INSTRUCTIONS = 10000;

// The Lua text run in every plugin state before its server.lua.
extern const std::string_view PLUGIN_PRELUDE;

// Bytes a plugin's Lua state holds, and the most it may.
struct MemoryBudget {
  std::size_t used = 0;
  std::size_t limit = 0;
};

// What one plugin's API functions and its time-limit hook share with the host. Lives at a
// fixed address for as long as the plugin's Lua state.
struct PluginContext {
  std::string name;
  std::shared_ptr<PluginCells> cells;
  std::shared_ptr<PluginDatabase> db;
  std::shared_ptr<const PluginHostOptions> options;
  std::chrono::steady_clock::time_point started{};  // start of the current time budget
  const void* dispatcher = nullptr;                 // the prelude's own __fire, which logs a failure past the time
  bool expired = false;                             // the current budget is spent
  bool stop_allowed = false;                        // the allocator lets the first stop's message through
  bool running = false;                             // plugin code runs under the current budget
  lua_State* main_thread = nullptr;                 // the plugin's state, which lives as long as this
  std::size_t grown = 0;                            // bytes allocated since the allocator last looked at the time
  std::string stop_message;                         // the first time-limit error of the current run, with its position
  bool handler_failed = false;                      // a handler of the current run raised an error
  MemoryBudget memory;
  StepBudget step_budget;        // the counting library functions' steps towards their next time check
  RunStop run_stop;              // what xpcall and the coroutine functions ask of the run
  std::string warning;           // a warning whose pieces are still arriving
};

// A new Lua state for the plugin, its memory counted against `context.memory`, with no
// libraries yet; none when not even that fits.
lua_State* new_plugin_state(PluginContext& context);

// The plugin's context, stored with its state.
PluginContext& plugin_context(lua_State* lua);

// A lua_CFunction to run in protected mode on a new state: opens the allowed libraries,
// installs the time limit and registers the API globals.
int open_plugin_api(lua_State* lua);

// Starts a fresh time budget for the next run of the plugin's code, and its deadline.
void start_budget(PluginContext& context, lua_State* lua);

// Ends the current run: the deadline is off and the host's own work gets memory again.
void end_run(PluginContext& context);

// The text of the error value on top of the stack, without running Lua code or allocating
// in Lua.
std::string error_text(lua_State* lua);

// Appends an action from the host itself to the outbox (no limit applies).
void queue_host_log(PluginContext& context, std::string_view message);

}  // namespace orvane
