// Lua's table.insert, table.remove, table.move, table.sort and string.rep, with the same
// results and errors as the library's, counting their work against a step budget. The
// library's own loops run as long as their arguments say (a move of 2^53 nils, a sort of
// long strings, an empty string repeated 2^62 times) without allocating and without coming
// back to Lua, so neither the memory cap nor a hook could end them.
#pragma once

#include "server/plugins/step_budget.h"

struct lua_State;

namespace orvane {

// Replaces insert, remove, move and sort in the table at `table_library` and rep in the table
// at `string_library`.
void set_library_functions(lua_State* lua, int table_library, int string_library, StepBudget* budget);

// Replaces the global collectgarbage with one that refuses to change the collector's mode or
// pace ("incremental" with arguments, "generational", "setpause", "setstepmul").
void set_collector_function(lua_State* lua);

}  // namespace orvane
