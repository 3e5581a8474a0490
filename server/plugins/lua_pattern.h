// Lua's string.find, string.match, string.gmatch and string.gsub, with the same results and
// errors as the library's, on a matcher that can be stopped: it counts its steps and asks the
// owner of the state, every so many of them, whether the run may go on. The library's own
// matcher never comes back to Lua while it backtracks, so no count hook can end it.
#pragma once

#include "server/plugins/step_budget.h"

struct lua_State;

namespace orvane {

// Replaces find, match, gmatch and gsub in the table at `table` (the string library's). A
// step of the matcher is one pattern item tried at one place, or one byte of the subject or
// the pattern read: in a set, to find a set's end, or to see whether a pattern is plain text.
void set_pattern_functions(lua_State* lua, int table, StepBudget* budget);

}  // namespace orvane
