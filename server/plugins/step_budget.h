// Work done inside one library call of plugin code, counted in steps: no count hook runs while
// a C function works, so the functions that can work long count for themselves and look at
// the time every so many steps.
#pragma once

#include <cstdint>

struct lua_State;

namespace orvane {

// Steps between two looks at the time.
inline constexpr std::int64_t CHECK_STEPS = 10000;

// Shared by every counting function of one Lua state; lives as long as the state.
struct StepBudget {
  std::int64_t steps_left = CHECK_STEPS;
  // Called with the running thread when `steps_left` is used up (it is refilled first).
  // Raises a Lua error to stop the work; returning lets it go on.
  void (*check)(lua_State* lua) = nullptr;
};

// Counts `steps` of work against `budget`, calling its check when they use it up.
inline void spend_steps(lua_State* lua, StepBudget& budget, std::int64_t steps) {
  budget.steps_left -= steps;
  if (budget.steps_left > 0) return;
  budget.steps_left = CHECK_STEPS;
  budget.check(lua);
}

}  // namespace orvane
