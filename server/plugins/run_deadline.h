// The end of the current run of plugin code, kept outside Lua: a timer signals the thread that
// runs plugin code when the run's time is up, and the signal handler sets the count hook of
// the Lua thread running then to 1, so its next instruction looks at the time, whatever one
// operation (a comparison of long strings, a library call) did since the last look. This is
// how the stand-alone Lua interpreter stops a script at Ctrl-C: lua_sethook is safe to call
// from a signal handler on the thread that runs the Lua code.
#pragma once

#include <chrono>

#include <lua.hpp>

namespace orvane {

// Starts the deadline of a run on the calling thread, `after` from now: then the hook of the
// running Lua thread (`main`, or a coroutine it resumes) becomes `hook` with `mask` and a
// count of 1. Without a timer (the system refused one) only the instruction count looks.
void arm_run_deadline(lua_State* main, std::chrono::nanoseconds after, lua_Hook hook, int mask);

// Ends the deadline of the current run; the signal no longer touches any Lua thread.
void disarm_run_deadline();

// Makes `thread` the Lua thread the deadline sets the hook of, while it runs; returns the one
// before, to be put back when it returns.
lua_State* swap_running_thread(lua_State* thread);

}  // namespace orvane
