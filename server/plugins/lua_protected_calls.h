// The plugins' xpcall, coroutine.resume, coroutine.wrap and coroutine.close: the library's
// results and errors for ordinary use, but no plugin code ever runs where the time limit's
// hook cannot stop it. The library calls xpcall's message handler at the error, which for a
// stop raised in the hook is inside the hook, where Lua runs no hooks; and a coroutine that an
// error from the hook killed keeps its hooks off, so closing it would run its __close
// handlers unchecked.
#pragma once

struct lua_State;

namespace orvane {

// What the protected calls ask of the host.
struct RunStop {
  // Whether the current run of plugin code has been stopped; a coroutine that dies then is
  // never resumed or closed into plugin code again.
  bool (*stopped)(lua_State* lua) = nullptr;
};

// Replaces xpcall in the table at `base_library` and resume, wrap and close in the table at
// `coroutine_library`. `stop` must outlive the state.
void set_protected_call_functions(lua_State* lua, int base_library, int coroutine_library, const RunStop* stop);

// Whether `thread` is a coroutine killed by a stop. The mark is the lowest bit of the
// thread's extra space, which otherwise holds an aligned pointer.
bool killed_thread(lua_State* thread);

}  // namespace orvane
