// Lua's string.find, string.match, string.gmatch and string.gsub, with the same results and
// errors as the library's, on a matcher that can be stopped: it counts its steps and asks the
// owner of the state, every so many of them, whether the run may go on. The library's own
// matcher never comes back to Lua while it backtracks, so no count hook can end it.
#pragma once

#include <cstdint>

struct lua_State;

namespace orvane {

// The matcher asks after this many steps (a step is one pattern item tried at one place, or
// one byte of the subject or the pattern read: in a set, to find a set's end, or to see
// whether a pattern is plain text).
inline constexpr std::int64_t PATTERN_CHECK_STEPS = 10000;

// Shared by every pattern function of one Lua state; lives as long as the state.
struct PatternBudget {
  std::int64_t steps_left = PATTERN_CHECK_STEPS;
  // Called with the running thread when `steps_left` is used up (it is refilled first).
  // Raises a Lua error to stop the search; returning lets it go on.
  void (*check)(lua_State* lua) = nullptr;
};

// Replaces find, match, gmatch and gsub in the table at `table` (the string library's).
void set_pattern_functions(lua_State* lua, int table, PatternBudget* budget);

}  // namespace orvane
