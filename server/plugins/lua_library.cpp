#include "server/plugins/lua_library.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <lua.hpp>

// Every function here may raise a Lua error (a longjmp) at any element: a metamethod or an
// order function that fails, a comparison of values that have no order, the budget's stop. So
// nothing in these frames owns memory.

namespace orvane {

namespace {

// What a table argument must allow when it is not a table: reads, writes, its length.
constexpr int READ = 1;
constexpr int WRITE = 2;
constexpr int LENGTH = 4;

// The longest string.rep result, as the library has it.
constexpr std::size_t MAX_REPEAT = INT_MAX;

// Ranges longer than this get a pivot drawn at random from their middle half, so that no
// order of the elements makes every partition lopsided.
constexpr lua_Integer RANDOM_PIVOT_ABOVE = 100;

StepBudget& upvalue_budget(lua_State* lua) {
  return *static_cast<StepBudget*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

bool has_metafield(lua_State* lua, const char* name) {
  lua_pushstring(lua, name);
  const bool found = lua_rawget(lua, -2) != LUA_TNIL;
  lua_pop(lua, 1);
  return found;
}

// A table, or a value whose metatable has what `needs` asks for; otherwise the library's
// "table expected" error.
void check_table(lua_State* lua, int arg, int needs) {
  if (lua_type(lua, arg) == LUA_TTABLE) return;
  bool allowed = false;
  if (lua_getmetatable(lua, arg) != 0) {
    allowed = ((needs & READ) == 0 || has_metafield(lua, "__index")) &&
              ((needs & WRITE) == 0 || has_metafield(lua, "__newindex")) &&
              ((needs & LENGTH) == 0 || has_metafield(lua, "__len"));
    lua_pop(lua, 1);
  }
  if (!allowed) luaL_checktype(lua, arg, LUA_TTABLE);
}

// The length of argument 1, which must allow reads, writes and its length.
lua_Integer checked_length(lua_State* lua) {
  check_table(lua, 1, READ | WRITE | LENGTH);
  return luaL_len(lua, 1);
}

// t[to] = t[from] for the table at argument 1, one step of work.
void copy_element(lua_State* lua, StepBudget& budget, lua_Integer from, lua_Integer to) {
  spend_steps(lua, budget, 1);
  lua_geti(lua, 1, from);
  lua_seti(lua, 1, to);
}

int table_insert(lua_State* lua) {
  StepBudget& budget = upvalue_budget(lua);
  const lua_Integer end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(checked_length(lua)) + 1u);
  lua_Integer position = end;
  switch (lua_gettop(lua)) {
    case 2:
      break;
    case 3:
      position = luaL_checkinteger(lua, 2);
      // Unsigned, so that a position below 1 counts as out of bounds too.
      luaL_argcheck(lua, static_cast<lua_Unsigned>(position) - 1u < static_cast<lua_Unsigned>(end), 2,
                    "position out of bounds");
      for (lua_Integer i = end; i > position; --i) copy_element(lua, budget, i - 1, i);
      break;
    default:
      return luaL_error(lua, "wrong number of arguments to 'insert'");
  }
  lua_seti(lua, 1, position);
  return 0;
}

int table_remove(lua_State* lua) {
  StepBudget& budget = upvalue_budget(lua);
  const lua_Integer size = checked_length(lua);
  lua_Integer position = luaL_optinteger(lua, 2, size);
  if (position != size) {
    // Up to one past the end: removing there takes nothing out of the sequence. The library
    // blames argument 1 for a bad position, and so does this.
    luaL_argcheck(lua, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                  "position out of bounds");
  }
  lua_geti(lua, 1, position);
  for (; position < size; ++position) copy_element(lua, budget, position + 1, position);
  lua_pushnil(lua);
  lua_seti(lua, 1, position);
  return 1;
}

int table_move(lua_State* lua) {
  StepBudget& budget = upvalue_budget(lua);
  const lua_Integer first = luaL_checkinteger(lua, 2);
  const lua_Integer last = luaL_checkinteger(lua, 3);
  const lua_Integer to = luaL_checkinteger(lua, 4);
  const int destination = lua_isnoneornil(lua, 5) ? 1 : 5;
  check_table(lua, 1, READ);
  check_table(lua, destination, WRITE);
  if (last >= first) {
    luaL_argcheck(lua, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
    const lua_Integer span = last - first;  // one less than the number of elements
    luaL_argcheck(lua, to <= LUA_MAXINTEGER - span, 4, "destination wrap around");
    // Front to back unless the destination overlaps the source from behind; then back to
    // front, so that every element is read before it is overwritten.
    const bool forward =
        to > last || to <= first || (destination != 1 && lua_compare(lua, 1, destination, LUA_OPEQ) == 0);
    for (lua_Integer step = 0; step <= span; ++step) {
      const lua_Integer i = forward ? step : span - step;
      spend_steps(lua, budget, 1);
      lua_geti(lua, 1, first + i);
      lua_seti(lua, destination, to + i);
    }
  }
  lua_pushvalue(lua, destination);
  return 1;
}

// ---- Sorting ----

// One sort: the array is argument 1, the order function (or nil) argument 2.
struct Sort {
  lua_State* lua;
  StepBudget* budget;
  bool by_function;
  std::uint64_t random;  // 0 until a long range needs a random pivot
};

// Whether the value at stack index `a` goes before the one at `b`. A comparison of two
// strings reads up to the shorter one's length, so that many bytes count as steps.
bool less(Sort& sort, int a, int b) {
  lua_State* lua = sort.lua;
  a = lua_absindex(lua, a);
  b = lua_absindex(lua, b);
  if (sort.by_function) {
    spend_steps(lua, *sort.budget, 1);
    lua_pushvalue(lua, 2);
    lua_pushvalue(lua, a);
    lua_pushvalue(lua, b);
    lua_call(lua, 2, 1);
    const bool result = lua_toboolean(lua, -1) != 0;
    lua_pop(lua, 1);
    return result;
  }
  std::int64_t steps = 1;
  if (lua_type(lua, a) == LUA_TSTRING && lua_type(lua, b) == LUA_TSTRING) {
    steps += static_cast<std::int64_t>(std::min(lua_rawlen(lua, a), lua_rawlen(lua, b)));
  }
  spend_steps(lua, *sort.budget, steps);
  return lua_compare(lua, a, b, LUA_OPLT) != 0;
}

// Pops the top value into t[i] and the one below it into t[j].
void store_two(lua_State* lua, lua_Integer i, lua_Integer j) {
  lua_seti(lua, 1, i);
  lua_seti(lua, 1, j);
}

[[noreturn]] void invalid_order(lua_State* lua) {
  luaL_error(lua, "invalid order function for sorting");
  __builtin_unreachable();
}

lua_Integer pivot_index(Sort& sort, lua_Integer low, lua_Integer high) {
  const lua_Integer span = high - low;
  if (span <= RANDOM_PIVOT_ABOVE) return low + span / 2;
  if (sort.random == 0) {
    sort.random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
  }
  // xorshift64
  sort.random ^= sort.random << 13;
  sort.random ^= sort.random >> 7;
  sort.random ^= sort.random << 17;
  const lua_Integer quarter = span / 4;
  return low + quarter + static_cast<lua_Integer>(sort.random % static_cast<std::uint64_t>(2 * quarter));
}

// Splits t[low..high] around the pivot, which is on the top of the stack and in t[high - 1];
// t[low] does not go after it and t[high] not before it. Returns where the pivot ends, with
// nothing after it going before it and nothing before it going after it. An order function
// that says otherwise of the ends is caught before an index leaves the range.
lua_Integer partition(Sort& sort, lua_Integer low, lua_Integer high) {
  lua_State* lua = sort.lua;
  const int pivot = lua_gettop(lua);
  lua_Integer i = low;
  lua_Integer j = high - 1;
  for (;;) {
    for (lua_geti(lua, 1, ++i); less(sort, -1, pivot); lua_geti(lua, 1, ++i)) {
      if (i == high - 1) invalid_order(lua);
      lua_pop(lua, 1);
    }
    for (lua_geti(lua, 1, --j); less(sort, pivot, -1); lua_geti(lua, 1, --j)) {
      if (j < i) invalid_order(lua);
      lua_pop(lua, 1);
    }
    if (j < i) break;
    store_two(lua, i, j);  // t[i] and t[j] swapped
  }
  lua_pop(lua, 1);             // t[j]
  lua_seti(lua, 1, high - 1);  // t[i] goes where the pivot waited
  lua_pushvalue(lua, pivot);
  lua_seti(lua, 1, i);
  return i;
}

void sort_range(Sort& sort, lua_Integer low, lua_Integer high) {
  lua_State* lua = sort.lua;
  while (low < high) {
    lua_geti(lua, 1, low);
    lua_geti(lua, 1, high);
    if (less(sort, -1, -2)) {
      store_two(lua, low, high);
    } else {
      lua_pop(lua, 2);
    }
    if (high - low == 1) return;
    // The median of the ends and the pivot's place, so that the ends hold the scans.
    const lua_Integer middle = pivot_index(sort, low, high);
    lua_geti(lua, 1, middle);
    lua_geti(lua, 1, low);
    if (less(sort, -2, -1)) {
      store_two(lua, middle, low);
    } else {
      lua_pop(lua, 1);
      lua_geti(lua, 1, high);
      if (less(sort, -1, -2)) {
        store_two(lua, middle, high);
      } else {
        lua_pop(lua, 2);
      }
    }
    if (high - low == 2) return;
    lua_geti(lua, 1, middle);
    lua_pushvalue(lua, -1);
    lua_geti(lua, 1, high - 1);
    store_two(lua, middle, high - 1);  // the pivot waits next to the end, and stays on the stack
    const lua_Integer split = partition(sort, low, high);
    lua_pop(lua, 1);
    // The shorter side by recursion, the longer by the loop: the depth stays logarithmic.
    if (split - low < high - split) {
      sort_range(sort, low, split - 1);
      low = split + 1;
    } else {
      sort_range(sort, split + 1, high);
      high = split - 1;
    }
  }
}

int table_sort(lua_State* lua) {
  const lua_Integer size = checked_length(lua);
  if (size > 1) {
    luaL_argcheck(lua, size < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(lua, 2)) luaL_checktype(lua, 2, LUA_TFUNCTION);
    lua_settop(lua, 2);
    Sort sort{lua, &upvalue_budget(lua), lua_type(lua, 2) == LUA_TFUNCTION, 0};
    sort_range(sort, 1, size);
  }
  return 0;
}

// ---- string.rep ----

int string_rep(lua_State* lua) {
  std::size_t size = 0;
  std::size_t separator_size = 0;
  const char* text = luaL_checklstring(lua, 1, &size);
  const lua_Integer count = luaL_checkinteger(lua, 2);
  const char* separator = luaL_optlstring(lua, 3, "", &separator_size);
  const std::size_t unit = size + separator_size;
  if (count <= 0) {
    lua_pushliteral(lua, "");
    return 1;
  }
  if (unit < size || unit > MAX_REPEAT / static_cast<std::size_t>(count)) {
    return luaL_error(lua, "resulting string too large");
  }
  // Nothing to copy however often: the empty string at once.
  if (unit == 0) {
    lua_pushliteral(lua, "");
    return 1;
  }
  const std::size_t total = static_cast<std::size_t>(count) * unit - separator_size;
  luaL_Buffer buffer;
  char* out = luaL_buffinitsize(lua, &buffer, total);
  // One text and its separator, then what is there copied after itself: the copies double
  // each time, and the last one is cut before its separator.
  std::memcpy(out, text, size);
  std::size_t filled = size;
  if (count > 1) {
    std::memcpy(out + size, separator, separator_size);
    filled = unit;
  }
  while (filled < total) {
    const std::size_t chunk = std::min(filled, total - filled);
    std::memcpy(out + filled, out, chunk);
    filled += chunk;
  }
  luaL_pushresultsize(&buffer, total);
  spend_steps(lua, upvalue_budget(lua), static_cast<std::int64_t>(total));
  return 1;
}

// The library's collectgarbage, without the options that set the collector's mode or pace:
// with a tiny step or a long pause chosen by the plugin, one allocation or one step of the
// collector could run for seconds where no time limit looks.
int collect_garbage(lua_State* lua) {
  // The library's options, checked here so that errors name this function.
  static const char* const options[] = {"stop",      "restart",      "collect",     "count", "step", "setpause",
                                        "setstepmul", "isrunning", "generational", "incremental", nullptr};
  const std::string_view option = options[luaL_checkoption(lua, 1, "collect", options)];
  if (option == "setpause" || option == "setstepmul" || option == "generational" ||
      (option == "incremental" && lua_gettop(lua) > 1)) {
    luaL_argerror(lua, 1, "the collector's settings are not available to plugins");
  }
  if (option == "step") luaL_optinteger(lua, 2, 0);
  lua_pushvalue(lua, lua_upvalueindex(1));
  lua_insert(lua, 1);
  lua_call(lua, lua_gettop(lua) - 1, LUA_MULTRET);
  return lua_gettop(lua);
}

void set_closures(lua_State* lua, int table, StepBudget* budget,
                  std::initializer_list<std::pair<const char*, lua_CFunction>> functions) {
  for (const auto& [name, function] : functions) {
    lua_pushlightuserdata(lua, budget);
    lua_pushcclosure(lua, function, 1);
    lua_setfield(lua, table, name);
  }
}

}  // namespace

void set_library_functions(lua_State* lua, int table_library, int string_library, StepBudget* budget) {
  table_library = lua_absindex(lua, table_library);
  string_library = lua_absindex(lua, string_library);
  set_closures(lua, table_library, budget,
               {{"insert", table_insert}, {"remove", table_remove}, {"move", table_move}, {"sort", table_sort}});
  set_closures(lua, string_library, budget, {{"rep", string_rep}});
}

void set_collector_function(lua_State* lua) {
  lua_getglobal(lua, "collectgarbage");
  lua_pushcclosure(lua, collect_garbage, 1);
  lua_setglobal(lua, "collectgarbage");
}

}  // namespace orvane
