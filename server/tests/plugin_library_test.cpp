// The plugins' table.insert, remove, move, sort and string.rep: the same values, errors and
// metamethod calls as the Lua library's on ordinary sizes, and work no hook sees (a move of
// 2^53 elements, a sort of long strings, a length that a metamethod makes huge) stopped by
// the plugin's time budget; the run's deadline makes the next instruction look at the time,
// so that heavy calls or comparisons one after another are stopped; collectgarbage, which keeps
// its uses but refuses the collector's settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <lua.hpp>

#include "server/plugins/lua_library.h"
#include "server/plugins/plugin_host.h"
#include "server/tests/plugin_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::log_texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `describe` gives an expression's values separated by spaces, or "error: " and the message
// without its position; `show` a table's elements 1 to n; `trace` a proxy whose reads and
// writes (of an empty backing table `log` holds) are written down in order.
constexpr const char* HELPERS = R"lua(
function describe(ok, ...)
  if not ok then return "error: " .. tostring((...)):gsub("^.-:%d+: ", "") end
  local values = table.pack(...)
  for i = 1, values.n do values[i] = tostring(values[i]) end
  return table.concat(values, " ")
end
function show(t, n)
  local out = {}
  for i = 1, n or rawlen(t) do out[#out + 1] = tostring(rawget(t, i)) end
  return "{" .. table.concat(out, ",") .. "}"
end
function trace(size, log)
  local data = {}
  for i = 1, size do data[i] = i end
  return setmetatable({}, {
    __index = function(_, k) log[#log + 1] = "r" .. k; return data[k] end,
    __newindex = function(_, k, v) log[#log + 1] = "w" .. k .. "=" .. tostring(v); data[k] = v end,
    __len = function() return size end,
  }), data
end
function traced(size, call)
  local log = {}
  local proxy, data = trace(size, log)
  local ok, err = pcall(call, proxy)
  return table.concat(log, " ") .. " -> " .. show(data, size) .. (ok and "" or " error: " .. tostring(err):gsub("^.-:%d+: ", ""))
end
)lua";

// A Lua state with the standard libraries and, when `ours`, the plugin versions.
struct LibraryState : test::LuaLibraries {
  explicit LibraryState(bool ours) : LuaLibraries(ours, HELPERS) {}
};

TEST(PluginLibrary, OrdinaryCallsGiveTheLibrarysResultsErrorsAndMetamethodCalls) {
  LibraryState library(false);
  LibraryState ours(true);
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      // insert: append, at a position, bounds, argument count, the length from __len
      {"local t = {1, 2}; table.insert(t, 3); return show(t)", "{1,2,3}"},
      {"local t = {1, 2, 3}; table.insert(t, 1, 0); return show(t)", "{0,1,2,3}"},
      {"local t = {1, 2, 3}; table.insert(t, 4, 9); return show(t)", "{1,2,3,9}"},
      {"local t = {}; table.insert(t, 1, 'x'); return show(t)", "{x}"},
      {"return select('#', table.insert({}, 1))", "0"},
      {"table.insert({1}, 3, 'x')", "error: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({1}, 0, 'x')", "error: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({1}, math.mininteger, 'x')", "error: bad argument #2 to 'insert' (position out of bounds)"},
      {"table.insert({1}, 1.5, 'x')", "error: bad argument #2 to 'insert' (number has no integer representation)"},
      {"table.insert({1}, 1, 2, 3)", "error: wrong number of arguments to 'insert'"},
      {"table.insert({1})", "error: wrong number of arguments to 'insert'"},
      {"table.insert(nil, 1)", "error: bad argument #1 to 'insert' (table expected, got nil)"},
      {"table.insert(setmetatable({}, {__len = function() return 'x' end}), 1)", "error: object length is not an integer"},
      {"return traced(3, function(t) table.insert(t, 2, 'x') end)", "r3 w4=3 r2 w3=2 w2=x -> {1,x,2}"},
      {"return traced(3, function(t) table.insert(t, 'x') end)", "w4=x -> {1,2,3}"},
      // remove: the end, a position, an empty table, one past the end, bounds
      {"local t = {1, 2, 3}; return table.remove(t), show(t)", "3 {1,2}"},
      {"local t = {1, 2, 3}; return table.remove(t, 1), show(t)", "1 {2,3}"},
      {"local t = {}; return table.remove(t), #t", "nil 0"},
      {"local t = {[0] = 'z'}; return table.remove(t, 0), t[0]", "z nil"},
      {"local t = {1, 2}; return table.remove(t, 3), show(t)", "nil {1,2}"},
      {"table.remove({1, 2, 3}, 7)", "error: bad argument #1 to 'remove' (position out of bounds)"},
      {"table.remove({1, 2, 3}, -1)", "error: bad argument #1 to 'remove' (position out of bounds)"},
      {"return table.remove({}, 1)", "nil"},
      {"table.remove({}, 2)", "error: bad argument #1 to 'remove' (position out of bounds)"},
      {"return traced(3, function(t) table.remove(t, 1) end)", "r1 r2 w1=2 r3 w2=3 w3=nil -> {2,3,nil}"},
      // move: forward, overlapping either way, into another table, empty ranges, bounds
      {"return show(table.move({1, 2, 3}, 1, 3, 2), 4)", "{1,1,2,3}"},
      {"return show(table.move({1, 2, 3, 4}, 2, 4, 1), 4)", "{2,3,4,4}"},
      {"local a = {1, 2}; local b = table.move(a, 1, 2, 3, {}); return show(b, 4), b ~= a", "{nil,nil,1,2} true"},
      {"return show(table.move({1, 2}, 2, 1, 5), 2)", "{1,2}"},
      {"return traced(4, function(t) table.move(t, 1, 3, 2) end)", "r3 w4=3 r2 w3=2 r1 w2=1 -> {1,1,2,3}"},
      {"return traced(4, function(t) table.move(t, 2, 4, 1) end)", "r2 w1=2 r3 w2=3 r4 w3=4 -> {2,3,4,4}"},
      {"return traced(4, function(t) table.move(t, 1, 2, 2, t) end)", "r2 w3=2 r1 w2=1 -> {1,1,2,4}"},
      {"table.move({}, -1, math.maxinteger, 1)", "error: bad argument #3 to 'move' (too many elements to move)"},
      {"table.move({}, 1, 3, math.maxinteger)", "error: bad argument #4 to 'move' (destination wrap around)"},
      {"table.move({}, 1, 2, 1, 5)", "error: bad argument #5 to 'move' (table expected, got number)"},
      {"table.move({}, 1, 2)", "error: bad argument #4 to 'move' (number expected, got no value)"},
      {"table.move(1, 1, 2, 1)", "error: bad argument #1 to 'move' (table expected, got number)"},
      {"return traced(2, function(t) table.move(setmetatable({}, {__index = t}), 1, 2, 1, t) end)",
       "r1 w1=1 r2 w2=2 -> {1,2}"},
      // sort: numbers, strings, an order function, the library's errors
      {"local t = {5, 2, 8, 1, 9, 3}; table.sort(t); return show(t)", "{1,2,3,5,8,9}"},
      {"local t = {'pear', 'apple', 'fig', 'Apple'}; table.sort(t); return show(t)", "{Apple,apple,fig,pear}"},
      {"local t = {3, 1, 2}; table.sort(t, function(a, b) return a > b end); return show(t)", "{3,2,1}"},
      {"local t = {2.5, 1, -1/0, 1/0, 0}; table.sort(t); return show(t)", "{-inf,0,1,2.5,inf}"},
      {"local t = {1}; table.sort(t, 5); return show(t)", "{1}"},
      {"table.sort({2, 1}, 5)", "error: bad argument #2 to 'sort' (function expected, got number)"},
      {"table.sort({2, 'a'})", "error: attempt to compare string with number"},
      {"table.sort({{}, {}})", "error: attempt to compare two table values"},
      {"table.sort({3, 2, 1, nil, 5})", "error: attempt to compare nil with number"},
      {"local t = {} for i = 1, 20 do t[i] = i end table.sort(t, function() return true end)",
       "error: invalid order function for sorting"},
      {"table.sort(setmetatable({}, {__len = function() return math.maxinteger end}))",
       "error: bad argument #1 to 'sort' (array too big)"},
      {"table.sort(setmetatable({}, {__len = function() return 2^31 - 1 end}))",
       "error: bad argument #1 to 'sort' (array too big)"},
      {"table.sort('abc')", "error: bad argument #1 to 'sort' (table expected, got string)"},
      {"local mt = {__lt = function(a, b) return a.v < b.v end}\n"
       "local t = {} for i, v in ipairs({4, 1, 3, 2}) do t[i] = setmetatable({v = v}, mt) end\n"
       "table.sort(t); return t[1].v, t[2].v, t[3].v, t[4].v",
       "1 2 3 4"},
      {"return traced(3, function(t) table.sort(t, function(a, b) return a > b end) end)",
       "r1 r3 w1=3 w3=1 r2 r1 r3 -> {3,2,1}"},
      // rep: copies, separators, empty results, the library's limits
      {"return string.rep('ab', 3)", "ababab"},
      {"return string.rep('ab', 3, ', ')", "ab, ab, ab"},
      {"return string.rep('', 3, '-')", "--"},
      {"return string.rep('x', 1, '-')", "x"},
      {"return #string.rep('abc', 1000, '--')", "4998"},
      {"return string.rep('ab', 0) == '', string.rep('ab', -5) == ''", "true true"},
      {"return ('x'):rep(2)", "xx"},
      {"string.rep('', 1 << 62, 'x')", "error: resulting string too large"},
      {"string.rep('ab', 1 << 30)", "error: resulting string too large"},
      {"string.rep('a', 1.5)", "error: bad argument #2 to 'rep' (number has no integer representation)"},
      {"string.rep({}, 2)", "error: bad argument #1 to 'rep' (string expected, got table)"},
      {"return string.rep(12, 2), string.rep('a', '3')", "1212 aaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours.run(c.body), c.expected) << c.body;
    EXPECT_EQ(library.run(c.body), c.expected) << c.body << " (the library)";
  }
  // The library copies the empty string 2^62 times before it gives the same result.
  EXPECT_EQ(ours.run("return #string.rep('', 1 << 62), #string.rep('', 1 << 62, '')"), "0 0");
}

TEST(PluginLibrary, SortingGivesTheLibrarysOrderForAnyMixOfLengthsAndDuplicates) {
  LibraryState library(false);
  LibraryState ours(true);
  // Arrays longer than the point where pivots are drawn at random too; equal elements are
  // indistinguishable, so the results must match exactly.
  const std::string body = R"lua(
    local out = {}
    for _, size in ipairs({0, 1, 2, 3, 4, 5, 7, 16, 99, 100, 101, 102, 250, 1000, 3000}) do
      for _, spread in ipairs({1, 3, 1000000}) do
        math.randomseed(size * 7 + spread)
        local numbers, words, reversed = {}, {}, {}
        for i = 1, size do
          numbers[i] = math.random(spread)
          words[i] = string.char(97 + math.random(0, 25), 97 + math.random(0, spread > 1 and 25 or 0))
          reversed[i] = size - i
        end
        table.sort(numbers)
        table.sort(words, function(a, b) return a > b end)
        table.sort(reversed)
        out[#out + 1] = table.concat(numbers, ",") .. ";" .. table.concat(words, ",") .. ";" .. table.concat(reversed, ",")
      end
    end
    return table.concat(out, "|")
  )lua";
  const std::string expected = library.run(body);
  ASSERT_FALSE(expected.starts_with("error")) << expected;
  EXPECT_EQ(ours.run(body), expected);
}

TEST(PluginLibrary, AnInconsistentOrderFunctionNeverReachesOutsideTheArray) {
  LibraryState ours(true);
  // Answers at random: the sort must end with the elements it started with, or with the
  // library's error, and read or write nothing outside 1 to n.
  const std::string body = R"lua(
    local outcomes = {}
    for round = 1, 300 do
      math.randomseed(round)
      local size = math.random(2, 300)
      local data = {}
      for i = 1, size do data[i] = i end
      local outside = false
      local proxy = setmetatable({}, {
        __index = function(_, k) if k < 1 or k > size then outside = true end return data[k] end,
        __newindex = function(_, k, v) if k < 1 or k > size then outside = true end data[k] = v end,
        __len = function() return size end,
      })
      local ok, err = pcall(table.sort, proxy, function() return math.random(2) == 1 end)
      if outside then return "reached outside in round " .. round end
      if not ok and not tostring(err):find("invalid order function for sorting", 1, true) then return err end
      local seen = {}
      for i = 1, size do
        local v = data[i]
        if v == nil or seen[v] then return "lost an element in round " .. round end
        seen[v] = true
      end
      outcomes[ok and "sorted" or "refused"] = true
    end
    return tostring(outcomes.refused)
  )lua";
  EXPECT_EQ(ours.run(body), "true");
}

// Runs each snippet in a fresh runner plugin whose clock moves `per_read` at each look, and
// expects it stopped after "start" and before "end".
void expect_stopped(std::chrono::nanoseconds per_read, const std::string& setup, const std::string& heavy) {
  test::Runner r("snippet");
  r.clock->per_read = per_read;
  const auto texts = log_texts(r.run(setup + "\nlog('start')\n" + heavy + "\nlog('end')"));
  EXPECT_THAT(texts, ElementsAre("[snippet] start", HasSubstr("took too long and was stopped"))) << heavy;
  // The next event runs on a fresh budget.
  EXPECT_THAT(log_texts(r.run("log(#string.rep('ab', 3))")), ElementsAre("[snippet] 6")) << heavy;
}

TEST(PluginLibrary, WorkNoHookSeesIsStoppedByTheTimeBudget) {
  const char* const huge_length = "local huge = setmetatable({}, {__len = function() return 1 << 53 end})";
  const struct {
    const char* setup;
    const char* heavy;
  } cases[] = {
      {"", "table.move({}, 1, 1 << 53, 1, {})"},
      {"", "table.move({}, 1, 1 << 53, 2)"},
      {"", "table.move({}, -(1 << 61), 1 << 61, 1)"},
      {huge_length, "table.insert(huge, 1, 'x')"},
      {huge_length, "table.remove(huge, 1)"},
      {"local s = string.rep('a', 8 << 20)\nlocal t = {}\nfor i = 1, 20000 do t[i] = s end", "table.sort(t)"},
      {"local s, t = string.rep('a', 1000), {}\nfor i = 1, 20000 do t[i] = s .. i end", "table.sort(t)"},
      {"local t = {}\nfor i = 1, 20000 do t[i] = i end",
       "while true do table.sort(t, function(a, b) return a > b end) end"},
      {"", "while true do pcall(table.move, {}, 1, 1 << 53, 1, {}) end"},
  };
  // A clock that moves 10 ms at each look: the setup takes a few looks, the heavy call many.
  for (const auto& c : cases) expect_stopped(10ms, c.setup, c.heavy);
}

TEST(PluginLibrary, CallsWithinTheBudgetAreNotStopped) {
  // Many small calls count their work without reading the clock each time.
  test::Runner r("snippet");
  r.clock->per_read = 1ms;
  const auto texts = log_texts(r.run(R"lua(
    local total = 0
    for i = 1, 2000 do
      local t = {5, 3, 1, 4, 2, i}
      table.sort(t)
      table.insert(t, 1, 0)
      table.remove(t, 2)
      table.move(t, 1, #t, 2)
      total = total + #string.rep('ab', 10, ',') + t[1]
    end
    log(total)
  )lua"));
  EXPECT_THAT(texts, ElementsAre("[snippet] 58000"));
}

TEST(PluginLibrary, CollectgarbageKeepsItsUsesButNotTheCollectorsSettings) {
  const std::string refused = "bad argument #1 to 'collectgarbage' (the collector's settings are not available to plugins)";
  const struct {
    const char* call;
    std::string result;
  } cases[] = {
      {"collectgarbage()", "0"},
      {"collectgarbage('collect')", "0"},
      {"collectgarbage(nil)", "0"},
      {"math.type(collectgarbage('count'))", "float"},
      {"type(collectgarbage('step'))", "boolean"},
      {"collectgarbage('isrunning')", "true"},
      {"collectgarbage('incremental')", "incremental"},
      {"(collectgarbage('stop')) .. ' ' .. tostring(collectgarbage('isrunning')) .. ' ' .. collectgarbage('restart')",
       "0 false 0"},
      {"collectgarbage('nope')", "bad argument #1 to 'collectgarbage' (invalid option 'nope')"},
      {"collectgarbage({})", "bad argument #1 to 'collectgarbage' (string expected, got table)"},
      {"collectgarbage('step', {})", "bad argument #2 to 'collectgarbage' (number expected, got table)"},
      {"collectgarbage('incremental', 1, 1000, 63)", refused},
      {"collectgarbage('incremental', 0)", refused},
      {"collectgarbage('generational')", refused},
      {"collectgarbage('generational', 1, 1)", refused},
      {"collectgarbage('setpause', 1)", refused},
      {"collectgarbage('setstepmul', 1000)", refused},
  };
  test::Runner r("snippet");
  for (const auto& c : cases) {
    const auto texts = log_texts(r.run(std::string("local ok, v = pcall(function() return ") + c.call +
                                       " end) log(ok and tostring(v) or tostring(v):gsub('^.-:%d+: ', ''))"));
    EXPECT_THAT(texts, ElementsAre("[snippet] " + c.result)) << c.call;
  }
  EXPECT_THAT(log_texts(r.run("log(tostring(collectgarbage('isrunning')))")), ElementsAre("[snippet] true"));
}

TEST(PluginTimeLimit, AtTheDeadlineTheNextInstructionLooksAtTheClock) {
  // A comparison of two strings of a million zero bytes takes milliseconds, and 200 of them
  // (a second or more) are far fewer instructions than a count check's worth: only the
  // deadline makes the hook look in time. It only makes it look: a test clock that stands
  // still lets the loop end.
  const char* const handler =
      "on('command', function()\n"
      "  local s, t = string.rep('\\0', 1 << 20), string.rep('\\0', 1 << 20)\n"
      "  for i = 1, 200 do local b = s < t end\n"
      "  log('done')\n"
      "end)";
  for (const bool real_clock : {true, false}) {
    SCOPED_TRACE(real_clock);
    test::LoadedPlugins p;
    p.folder.add("compare", handler);
    PluginHostOptions options = real_clock ? PluginHostOptions{} : test::test_options(p.clock);
    options.time_limit = 200ms;
    p.load(std::move(options));
    const auto started = std::chrono::steady_clock::now();
    const auto texts = log_texts(p.dispatch(plugin_event::Command{1, "Ann", "go", ""}));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (real_clock) {
      std::printf("measured: a loop of long comparisons with a 200 ms budget stopped after %.3f s\n", took);
      EXPECT_THAT(texts, ElementsAre(HasSubstr("server.lua\"]:3: took too long and was stopped")));
    } else {
      EXPECT_THAT(texts, ElementsAre("[compare] done"));
    }
  }
}

TEST(PluginTimeLimit, TheRealClocksStopHeavyCallsOneAfterAnother) {
  // Each call reads 16 MiB; before calls looked at the time, 10000 instructions of this loop
  // took about a minute.
  test::Runner r("snippet", PluginHostOptions{});
  const auto started = std::chrono::steady_clock::now();
  const auto texts = log_texts(r.run("local s = string.rep('a', 16 << 20)\nwhile true do utf8.len(s) end"));
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("measured: a loop of utf8.len over 16 MiB stopped after %.3f s\n", took);
  EXPECT_THAT(texts, ElementsAre(HasSubstr("took too long and was stopped")));
}

}  // namespace
}  // namespace orvane
