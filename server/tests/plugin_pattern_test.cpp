// The plugins' string.find, match, gmatch and gsub: the same values and errors as the Lua
// library's for the classic cases, and a search that backtracks for ever stopped by the
// plugin's time budget like any other plugin code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <lua.hpp>

#include "server/plugins/lua_pattern.h"
#include "server/plugins/plugin_host.h"
#include "server/tests/plugin_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::LoadedPlugins;
using test::log_texts;
using test::run_command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Describes what an expression gives: its values separated by spaces, or "error: " and the
// message without its position. `collect` turns a gmatch walk into its steps, each step's
// captures joined by '='.
constexpr const char* DESCRIBE = R"lua(
function collect(walk)
  local steps = {}
  while true do
    local step = table.pack(walk())
    if step.n == 0 or step[1] == nil then break end
    for i = 1, step.n do step[i] = tostring(step[i]) end
    steps[#steps + 1] = table.concat(step, "=")
  end
  return table.concat(steps, ",")
end
function describe(ok, ...)
  if not ok then return "error: " .. tostring((...)):gsub("^.-:%d+: ", "") end
  local values = table.pack(...)
  for i = 1, values.n do values[i] = tostring(values[i]) end
  return table.concat(values, " ")
end
)lua";

// A Lua state with the standard libraries and, when `ours`, the plugin functions.
struct PatternState : test::LuaLibraries {
  explicit PatternState(bool ours) : LuaLibraries(ours, DESCRIBE) {}
};

TEST(PluginPatterns, ClassicCasesGiveTheLibrarysResults) {
  PatternState library(false);
  PatternState ours(true);
  const struct {
    const char* expression;
    const char* expected;
  } cases[] = {
      // find: positions, captures, init, plain
      {R"~(string.find("hello world", "o w"))~", "5 7"},
      {R"~(string.find("hello", "l+"))~", "3 4"},
      {R"~(string.find("hello", "xyz"))~", "nil"},
      {R"~(string.find("a.b", ".", 1, true))~", "2 2"},
      {R"~(string.find("a+b", "+", 1))~", "2 2"},
      {R"~(string.find("hello", "(l)(l)"))~", "3 4 l l"},
      {R"~(string.find("  x", "^%s*()"))~", "1 2 3"},
      {R"~(string.find("abc", "b", -1))~", "nil"},
      {R"~(("abc"):find("b", -10))~", "2 2"},
      {R"~(string.find("abc", "", 4))~", "4 3"},
      {R"~(string.find("abc", "", 5))~", "nil"},
      {R"~(string.find("abc", "c", 0))~", "3 3"},
      {R"~(string.find("a\0b", "\0b"))~", "2 3"},
      // match: anchors, classes, sets, repetitions
      {R"~(string.match("key = value", "(%w+)%s*=%s*(%w+)"))~", "key value"},
      {R"~(string.match("2024-01-15", "(%d+)-(%d+)-(%d+)"))~", "2024 01 15"},
      {R"~(string.match("hello", "^(h)"))~", "h"},
      {R"~(string.match("hello", "^(e)"))~", "nil"},
      {R"~(string.match("a^b", "a^b"))~", "a^b"},
      {R"~(string.match("hello", "o$"))~", "o"},
      {R"~(string.match("a$b", "$b"))~", "$b"},
      {R"~(string.match("<a><b>", "<(.-)>"))~", "a"},
      {R"~(string.match("<a><b>", "<(.*)>"))~", "a><b"},
      {R"~(string.match("color colour", "colou?r", 2))~", "colour"},
      {R"~(string.match("ab12 \t!?XY", "^%l+%d+%s+%p+%u+$"))~", "ab12 \t!?XY"},
      {R"~(string.match("zZ9_", "%Z+"))~", "zZ9_"},
      {R"~(string.match("Q", "%Q"))~", "Q"},
      {R"~(string.match("x9_", "[^%a%d]"))~", "_"},
      {R"~(string.match("a]b", "[]]"))~", "]"},
      {R"~(string.match("a-b", "[a-]+"))~", "a-"},
      {R"~(string.match("cafe", "[a-f]+"))~", "cafe"},
      {R"~(string.match("\200\255", "[\128-\255]+") == "\200\255")~", "true"},
      {R"~(string.match("f(a(b)c)d", "%b()"))~", "(a(b)c)"},
      {R"~(string.match("THE (quick) fox", "%f[%a]%a+", 5))~", "quick"},
      {R"~(string.match("word", "%f[%w]%w+%f[%W]"))~", "word"},
      {R"~(string.match("xyzzy", "(z)%1"))~", "z"},
      {R"~(string.match([[say "hi" 'x']], "([\"'])(.-)%1"))~", "\" hi"},
      {R"~(string.match("hello", "()ll()"))~", "3 5"},
      {R"~(string.match("aaa", "()a%1"))~", "nil"},
      // gmatch: captures, empty matches, a leading '^', init
      {R"~(collect(string.gmatch("one two  three", "%a+")))~", "one,two,three"},
      {R"~(collect(string.gmatch("k1=v1, k2=v2", "(%w+)=(%w+)")))~", "k1=v1,k2=v2"},
      {R"~(collect(string.gmatch("abc", "x*")))~", ",,,"},
      {R"~(collect(string.gmatch("^a^a", "^a")))~", "^a,^a"},
      {R"~(collect(string.gmatch("abcd", ".", 3)))~", "c,d"},
      {R"~(collect(string.gmatch("abcd", ".", -1)))~", "d"},
      {R"~(select("#", string.gmatch("abc", "x")()))~", "0"},
      // gsub: replacement text, table, function, count
      {R"~(string.gsub("hello world", "o", "0"))~", "hell0 w0rld 2"},
      {R"~(string.gsub("hello world", "(%w+)", "<%1>"))~", "<hello> <world> 2"},
      {R"~(string.gsub("hello", "", "-"))~", "-h-e-l-l-o- 6"},
      {R"~(string.gsub("abc", "b*", "-"))~", "-a-c- 3"},
      {R"~(string.gsub("hello world", "%w+", "%0 %0", 1))~", "hello hello world 1"},
      {R"~(string.gsub("abc", "%w", "%1"))~", "abc 3"},
      {R"~(string.gsub("$name is $age", "%$(%w+)", {name = "Ann", age = 7}))~", "Ann is 7 2"},
      {R"~(string.gsub("a b", "%w", {a = false}))~", "a b 2"},
      {R"~(string.gsub("abc", "%w", function(c) return c:upper() .. "." end))~", "A.B.C. 3"},
      {R"~(string.gsub("abc", "%w", function() end))~", "abc 3"},
      {R"~(string.gsub("abc", "()", "%1"))~", "1a2b3c4 4"},
      {R"~(string.gsub("x1y22", "%d+", 5))~", "x5y5 2"},
      {R"~(string.gsub("aaa", "^a", "x"))~", "xaa 1"},
      {R"~(string.gsub("100%", "%%", "%%%%"))~", "100%% 1"},
      {R"~(string.gsub("abc", ".", "x", 0))~", "abc 0"},
      {R"~(string.gsub("abc", ".", "x", -1))~", "abc 0"},
      // malformed patterns and replacements, bad arguments
      {R"~(string.find("abc", "[a"))~", "error: malformed pattern (missing ']')"},
      {R"~(string.find("abc", "[%"))~", "error: malformed pattern (missing ']')"},
      {R"~(string.find("abc", "b%"))~", "error: malformed pattern (ends with '%')"},
      {R"~(string.find("abc", "%f"))~", "error: missing '[' after '%f' in pattern"},
      {R"~(string.find("abc", "%b"))~", "error: malformed pattern (missing arguments to '%b')"},
      {R"~(string.match("abc", "(a"))~", "error: unfinished capture"},
      {R"~(string.match("abc", "a)"))~", "error: invalid pattern capture"},
      {R"~(string.match("abc", "%1"))~", "error: invalid capture index %1"},
      {R"~(string.match("abc", "%0"))~", "error: invalid capture index %0"},
      {R"~(string.match("abc", "(a%1)"))~", "error: invalid capture index %1"},
      {R"~(string.find("abc", string.rep("()", 33)))~", "error: too many captures"},
      {R"~(string.find(string.rep("a", 300), string.rep("a?", 300)))~", "error: pattern too complex"},
      {R"~(string.gsub("abc", "(a", "x"))~", "xbc 1"},
      {R"~(string.gsub("abc", "(a", "%1"))~", "error: unfinished capture"},
      {R"~(string.gsub("abc", "a", "%2"))~", "error: invalid capture index %2"},
      {R"~(string.gsub("abc", "a", "%x"))~", "error: invalid use of '%' in replacement string"},
      {R"~(string.gsub("abc", "a", "x%"))~", "error: invalid use of '%' in replacement string"},
      {R"~(string.gsub("abc", "a", {a = {}}))~", "error: invalid replacement value (a table)"},
      {R"~(string.gsub("abc", "a", function() return true end))~", "error: invalid replacement value (a boolean)"},
      // long sets and patterns: every byte counts against the budget, the results stay
      {R"~(string.find(string.rep("b", 50) .. "c", "[" .. string.rep("a", 30000) .. "c]"))~", "51 51"},
      {R"~(string.find("xxa", "%f[" .. string.rep("b", 30000) .. "a]"))~", "3 2"},
      {R"~(string.match("]]x", "[" .. string.rep("%]", 20000) .. "]+"))~", "]]"},
      {R"~(string.find("x", string.rep("a", 30000)))~", "nil"},
      {R"~(string.find("x" .. string.rep("a", 30000), string.rep("a", 30000)))~", "2 30001"},
      {R"~(string.find("a", "[" .. string.rep("a", 30000)))~", "error: malformed pattern (missing ']')"},
      {R"~(string.gsub("abc", "a"))~",
       "error: bad argument #3 to 'gsub' (string/function/table expected, got no value)"},
      {R"~(string.gsub("abc", "a", "x", "y"))~", "error: bad argument #4 to 'gsub' (number expected, got string)"},
      {R"~(string.gsub("abc", "a", "x", 1.5))~",
       "error: bad argument #4 to 'gsub' (number has no integer representation)"},
      {R"~(string.find(nil, "a"))~", "error: bad argument #1 to 'find' (string expected, got nil)"},
      {R"~(("x"):match({}))~", "error: bad argument #1 to 'match' (string expected, got table)"},
      {R"~(string.gmatch("x"))~", "error: bad argument #2 to 'gmatch' (string expected, got no value)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours.evaluate(c.expression), c.expected) << c.expression;
    EXPECT_EQ(library.evaluate(c.expression), c.expected) << c.expression << " (the library)";
  }
}

TEST(PluginPatterns, EveryClassAndSetMemberTakesTheSameBytesAsTheLibrarys) {
  PatternState library(false);
  PatternState ours(true);
  // For each class letter (and each character after '%'), the bytes it takes, as a text of
  // 256 flags; then the same for sets holding it.
  const std::string walk = R"lua(
    (function()
      local out = {}
      for cl = 0, 255 do
        for _, form in ipairs({"^%%%s", "^[%%%s]", "^[^%%%s]"}) do
          local p = string.format(form, string.char(cl))
          for c = 0, 255 do
            local ok, found = pcall(string.find, string.char(c), p)
            out[#out + 1] = not ok and "E" or found and "1" or "0"
          end
        end
      end
      return table.concat(out)
    end)())lua";
  const std::string from_library = library.evaluate(walk);
  ASSERT_EQ(from_library.size(), 256u * 3 * 256);
  EXPECT_EQ(ours.evaluate(walk), from_library);
}

TEST(PluginPatterns, ThePluginsStringFunctionsAndMethodsAreTheStoppableOnes) {
  test::Runner r("snippet");
  r.clock->per_read = 100ms;
  // A backtracking search that would take far longer than the test stops only when the
  // functions in the plugin are ours; the method form goes through the same table.
  const char* searches[] = {
      "string.find(string.rep('a', 20000), '.-.-.-.-b')",
      "string.match(string.rep('a', 20000), '.-.-.-.-b')",
      "for _ in string.gmatch(string.rep('a', 20000), '.-.-.-.-b') do end",
      "string.gsub(string.rep('a', 20000), '.-.-.-.-b', 'x')",
      "string.gsub(string.rep('a', 20000), '.-.-.-.-b', function() end)",
      "string.gsub(string.rep('a', 20000), 'a', function(x) return x:match('.-.-.-.-b') end)",
      "(string.rep('a', 20000)):find('.-.-.-.-b')",
      "string.rep('a', 2000000):find(string.rep('a', 50000) .. 'b', 1, true)",
      "string.find(string.rep('(', 200000), '%b()')",
      "string.find(string.rep('a', 200000), '(a*)%1%1b')",
      "while true do pcall(string.find, string.rep('a', 20000), '.-.-.-.-b') end",
      "local t = setmetatable({}, {__index = function(_, k) return k:find('.-.-.-.-b') end})\n"
      "string.gsub(string.rep('a', 20000), string.rep('a', 20000), t)",
  };
  for (const char* search : searches) {
    const auto texts = log_texts(r.run(search));
    // Stopped in the handler or, when the stop fell into the dispatcher's own code, in that.
    ASSERT_EQ(texts.size(), 1u) << search;
    EXPECT_THAT(texts[0], HasSubstr("took too long and was stopped")) << search;
    // The next event runs on a fresh budget.
    EXPECT_THAT(log_texts(r.run("log(('a,b'):gsub(',', ';'))")), ElementsAre("[snippet] a;b")) << search;
  }
}

TEST(PluginPatterns, BytesScannedInsideOneItemCountAgainstTheBudget) {
  test::Runner r("snippet");
  r.clock->per_read = 100ms;  // a few checks use up the budget
  // Each search tries few items, far fewer than a check's worth, but reads many bytes of the
  // pattern in each: the members of a set, the way to a set's end, the look for special
  // characters.
  const char* searches[] = {
      "string.find(string.rep('b', 40), '[' .. string.rep('a', 100000) .. ']')",
      "string.find(string.rep('b', 40), '[' .. string.rep('a', 100000) .. 'b]')",
      "string.find(string.rep('b', 40), '[^' .. string.rep('b', 100000) .. ']')",
      "string.match(string.rep('b', 40), '[' .. string.rep('a', 100000) .. ']')",
      "for _ in string.gmatch(string.rep('b', 40), '[' .. string.rep('a', 100000) .. ']') do end",
      "string.gsub(string.rep('b', 40), '[' .. string.rep('a', 100000) .. ']', 'x')",
      "string.find(string.rep('b', 40), '%f[' .. string.rep('a', 100000) .. ']')",
      "string.find('x', string.rep('a', 100000))",
      "string.find('x', string.rep('a', 100000) .. '.')",
  };
  for (const char* search : searches) {
    EXPECT_THAT(log_texts(r.run(search)), ElementsAre(HasSubstr("took too long and was stopped"))) << search;
  }
}

TEST(PluginPatterns, ASearchStuckAtTheTopLevelFailsTheLoadWithThePluginsLine) {
  LoadedPlugins p;
  p.folder.add("a-stuck", "local s = string.rep('a', 20000)\nstring.find(s, '.-.-.-.-b')");
  p.folder.add("b-next", "on('command', function() log(('next'):gsub('q', 'y')) end)");
  p.load(PluginHostOptions{});  // the real clock
  EXPECT_THAT(p.lines, ElementsAre("plugin a-stuck: not loaded: [string \"a-stuck/server.lua\"]:2: took too long "
                                   "and was stopped",
                                   "plugin b-next: loaded"));
  EXPECT_THAT(log_texts(p.dispatch(run_command("x"))), ElementsAre("[b-next] next"));
}

TEST(PluginPatterns, ASearchWithinTheBudgetIsNotStopped) {
  // Many short searches in one run add up to more checks than a budget's worth of clock
  // reads would allow, were each search to read the clock.
  test::Runner r("snippet");
  r.clock->per_read = 1ms;
  const auto texts = log_texts(
      r.run("local n = 0\nfor i = 1, 20000 do if ('key=' .. i):match('^(%w+)=(%d+)$') then n = n + 1 end end\nlog(n)"));
  EXPECT_THAT(texts, ElementsAre("[snippet] 20000"));
}

}  // namespace
}  // namespace orvane
