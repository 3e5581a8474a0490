#include "server/plugins/lua_protected_calls.h"

#include <cstdint>
#include <cstring>

#include <lua.hpp>

#include "server/plugins/run_deadline.h"

// Written from the Lua 5.4 reference manual's description of these functions.

namespace orvane {

namespace {

// How often a failing message handler is given its own error before xpcall gives up, as Lua
// gives up once the handler's errors have filled the C stack.
constexpr int HANDLER_TRIES = 200;

const RunStop& run_stop(lua_State* lua) {
  return *static_cast<const RunStop*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

void mark_killed(lua_State* thread) {
  std::uintptr_t space = 0;
  std::memcpy(&space, lua_getextraspace(thread), sizeof space);
  space |= 1;
  std::memcpy(lua_getextraspace(thread), &space, sizeof space);
}

// xpcall after the protected call: stack [f, handler, true, results...] or, after an error,
// [f, handler, true, error]. The handler runs here, after the call has returned, with the
// hooks of the calling code.
int finish_xpcall(lua_State* lua, int status, lua_KContext) {
  if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(lua) - 2;
  if (status == LUA_ERRRUN) {
    // A handler that fails is given its own error, as Lua does, until it returns.
    int tries = 0;
    for (; tries < HANDLER_TRIES; ++tries) {
      lua_pushvalue(lua, 2);
      lua_rotate(lua, -2, 1);
      const int handled = lua_pcall(lua, 1, 1, 0);
      if (handled != LUA_ERRRUN) break;
    }
    if (tries == HANDLER_TRIES) {
      lua_pop(lua, 1);
      lua_pushliteral(lua, "error in error handling");
    }
  }
  lua_pushboolean(lua, 0);
  lua_rotate(lua, -2, 1);
  return 2;
}

int protected_xpcall(lua_State* lua) {
  const int count = lua_gettop(lua);
  luaL_checktype(lua, 2, LUA_TFUNCTION);
  lua_pushboolean(lua, 1);
  lua_pushvalue(lua, 1);
  lua_rotate(lua, 3, 2);
  const int status = lua_pcallk(lua, count - 2, LUA_MULTRET, 0, 0, finish_xpcall);
  return finish_xpcall(lua, status, 0);
}

lua_State* coroutine_argument(lua_State* lua) {
  lua_State* co = lua_tothread(lua, 1);
  luaL_argexpected(lua, co != nullptr, 1, "thread");
  return co;
}

// Resumes `co` with the top `args` values of `lua`: the count of values it yielded or
// returned, now on `lua`, or -1 with the error on top of `lua`. A coroutine that dies once
// the run is stopped is marked killed.
int resume_into(lua_State* lua, lua_State* co, int args) {
  if (!lua_checkstack(co, args)) {
    lua_pushliteral(lua, "too many arguments to resume");
    return -1;
  }
  lua_xmove(lua, co, args);
  int results = 0;
  lua_State* const previous = swap_running_thread(co);
  const int status = lua_resume(co, lua, args, &results);
  swap_running_thread(previous);
  if (status == LUA_OK || status == LUA_YIELD) {
    if (!lua_checkstack(lua, results + 1)) {
      lua_pop(co, results);
      lua_pushliteral(lua, "too many results to resume");
      return -1;
    }
    lua_xmove(co, lua, results);
    return results;
  }
  if (status != LUA_OK && lua_status(co) != LUA_OK && run_stop(lua).stopped(lua)) mark_killed(co);
  lua_xmove(co, lua, 1);
  return -1;
}

// Closes `co`'s pending to-be-closed variables, as the thread that runs their handlers.
int close_thread(lua_State* co) {
  lua_State* const previous = swap_running_thread(co);
  const int status = lua_resetthread(co);
  swap_running_thread(previous);
  return status;
}

int protected_resume(lua_State* lua) {
  lua_State* co = coroutine_argument(lua);
  const int results = resume_into(lua, co, lua_gettop(lua) - 1);
  if (results < 0) {
    lua_pushboolean(lua, 0);
    lua_rotate(lua, -2, 1);
    return 2;
  }
  lua_pushboolean(lua, 1);
  lua_rotate(lua, -(results + 1), 1);
  return results + 1;
}

int wrapped_call(lua_State* lua) {
  lua_State* co = lua_tothread(lua, lua_upvalueindex(2));
  const int results = resume_into(lua, co, lua_gettop(lua));
  if (results >= 0) return results;
  if (killed_thread(co)) return lua_error(lua);
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {
    status = close_thread(co);
    lua_xmove(co, lua, 1);
  }
  if (status != LUA_ERRMEM && lua_type(lua, -1) == LUA_TSTRING) {
    luaL_where(lua, 1);
    lua_rotate(lua, -2, 1);
    lua_concat(lua, 2);
  }
  return lua_error(lua);
}

int protected_wrap(lua_State* lua) {
  luaL_checktype(lua, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(lua);
  lua_pushvalue(lua, 1);
  lua_xmove(lua, co, 1);
  lua_pushvalue(lua, lua_upvalueindex(1));
  lua_rotate(lua, -2, 1);
  lua_pushcclosure(lua, wrapped_call, 2);
  return 1;
}

int protected_close(lua_State* lua) {
  lua_State* co = coroutine_argument(lua);
  const char* state = nullptr;
  lua_Debug frame;
  if (co == lua) {
    state = "running";
  } else if (lua_status(co) == LUA_OK && lua_getstack(co, 0, &frame) != 0) {
    state = "normal";
  }
  if (state != nullptr) return luaL_error(lua, "cannot close a %s coroutine", state);
  if (killed_thread(co)) {
    lua_pushboolean(lua, 0);
    lua_pushliteral(lua, "took too long and was stopped");
    return 2;
  }
  if (close_thread(co) == LUA_OK) {
    lua_pushboolean(lua, 1);
    return 1;
  }
  lua_pushboolean(lua, 0);
  lua_xmove(co, lua, 1);
  return 2;
}

void set_function(lua_State* lua, int table, const RunStop* stop, const char* name, lua_CFunction function) {
  lua_pushlightuserdata(lua, const_cast<RunStop*>(stop));
  lua_pushcclosure(lua, function, 1);
  lua_setfield(lua, table, name);
}

}  // namespace

bool killed_thread(lua_State* thread) {
  std::uintptr_t space = 0;
  std::memcpy(&space, lua_getextraspace(thread), sizeof space);
  return (space & 1) != 0;
}

void set_protected_call_functions(lua_State* lua, int base_library, int coroutine_library, const RunStop* stop) {
  base_library = lua_absindex(lua, base_library);
  coroutine_library = lua_absindex(lua, coroutine_library);
  set_function(lua, base_library, stop, "xpcall", protected_xpcall);
  set_function(lua, coroutine_library, stop, "resume", protected_resume);
  set_function(lua, coroutine_library, stop, "wrap", protected_wrap);
  set_function(lua, coroutine_library, stop, "close", protected_close);
}

}  // namespace orvane
