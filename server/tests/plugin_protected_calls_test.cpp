// The plugins' xpcall and coroutine.resume, wrap and close: the library's values and errors
// for ordinary use, and no plugin code left running where the time limit cannot stop it: a
// message handler after a stop, the __close handlers of a coroutine the limit killed (also
// closed in a later event, on a fresh budget), a run that goes on allocating past its time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/plugins/plugin_host.h"
#include "server/tests/plugin_fixture.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::log_texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `describe` gives an expression's values separated by spaces, or "error: " and the message.
constexpr const char* HELPERS = R"lua(
function describe(ok, ...)
  if not ok then return "error: " .. tostring((...)) end
  local values = table.pack(...)
  for i = 1, values.n do values[i] = tostring(values[i]) end
  return table.concat(values, " ")
end
closing = setmetatable({}, {__close = function() closed = (closed or 0) + 1 end})
)lua";

TEST(PluginProtectedCalls, OrdinaryUseGivesTheLibrarysValuesAndErrors) {
  test::LuaLibraries library(false, HELPERS);
  test::LuaLibraries ours(true, HELPERS);
  const char* const cases[] = {
      // xpcall: results, extra arguments, the handler's one result, its errors
      "return xpcall(function(a, b) return a + b, 'x' end, print, 1, 2)",
      "return xpcall(function(...) return select('#', ...) end, print, nil, nil)",
      "return xpcall(function() error('boom') end, function(e) return 'handled: ' .. e end)",
      "return xpcall(error, function(e) return type(e), 'dropped' end, {})",
      "return xpcall(function() error() end, function(e) return e end)",
      "return xpcall(function() local x = nil; return x.y end, function(e) return (e:gsub('^.-:%d+: ', '')) end)",
      "return xpcall(error, function(e) error('again') end, 'x')",
      "return xpcall(error, function(e) if e == 'x' then error('y', 0) end return 'got ' .. e end, 'x')",
      "return xpcall(error, error, 'x')",
      "return xpcall(print)",
      "return xpcall()",
      "return pcall(xpcall, error, function(e) return e .. '!' end, 'inner')",
      // xpcall across a yield, and an error after one
      "local f = coroutine.wrap(function() return xpcall(function() return coroutine.yield(1) * 2 end, print) end)\n"
      "return f(), f(21)",
      "local f = coroutine.wrap(function()\n"
      "  return xpcall(function() coroutine.yield(1) error('late', 0) end, function(e) return 'h:' .. e end)\n"
      "end)\n"
      "return f(), f()",
      // resume: values both ways, errors, dead and running coroutines, bad arguments
      "local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2, 'end' end)\n"
      "local r1 = table.pack(coroutine.resume(co, 1))\n"
      "return r1[1], r1[2], coroutine.resume(co, 5)",
      "return coroutine.resume(coroutine.create(function() error('x') end))",
      "local ok, e = coroutine.resume(coroutine.create(function() error({}) end)) return ok, type(e)",
      "local co = coroutine.create(function() end) coroutine.resume(co) return coroutine.resume(co)",
      "local co co = coroutine.create(function() return coroutine.resume(co) end) return coroutine.resume(co)",
      "return coroutine.resume(coroutine.running())",
      "return coroutine.resume({})",
      "return coroutine.resume()",
      // wrap: values, the error with the caller's position, non-string errors, closing on error
      "local f = coroutine.wrap(function(a) local b = coroutine.yield(a) return b, 'end' end) return f(1), f(2)",
      "local f = coroutine.wrap(function() error('x') end) return f()",
      "local f = coroutine.wrap(function() error({}) end) local ok, e = pcall(f) return ok, type(e)",
      "local f = coroutine.wrap(function() end) f() return f()",
      "local f = coroutine.wrap(function() local c <close> = closing error('x', 0) end)\n"
      "local ok, e = pcall(f) return ok, e, closed",
      "local f = coroutine.wrap(function()\n"
      "  local c <close> = setmetatable({}, {__close = function() error('in close', 0) end}) error('x', 0)\n"
      "end)\n"
      "return pcall(f)",
      "return coroutine.wrap(1)",
      "return type(coroutine.wrap(print))",
      // close: suspended, never started, dead after an error, running and normal coroutines
      "local co = coroutine.create(function() local c <close> = closing coroutine.yield() end)\n"
      "coroutine.resume(co) return coroutine.close(co), closed, coroutine.status(co), coroutine.close(co)",
      "return coroutine.close(coroutine.create(print))",
      "local co = coroutine.create(function() local c <close> = closing error('x', 0) end)\n"
      "coroutine.resume(co) return coroutine.close(co), closed",
      "local co = coroutine.create(function()\n"
      "  local c <close> = setmetatable({}, {__close = function() error('in close', 0) end}) coroutine.yield()\n"
      "end)\n"
      "coroutine.resume(co) return coroutine.close(co)",
      "return coroutine.close(coroutine.running())",
      "local outer outer = coroutine.create(function()\n"
      "  return coroutine.resume(coroutine.create(function() return coroutine.close(outer) end))\n"
      "end)\n"
      "return coroutine.resume(outer)",
      "return coroutine.close(42)",
  };
  for (const char* body : cases) {
    const std::string expected = library.run(body);
    EXPECT_EQ(ours.run(body), expected) << body;
  }
}

// Each of these holds the server for good when the limit misses it; with a test clock that
// moves 100 ms at every read the stop comes within a few looks.
TEST(PluginProtectedCalls, NoMessageHandlerOrCloseHandlerRunsPastTheLimit) {
  const char* const stuck[] = {
      "xpcall(function() while true do end end, function(e) while true do end end)",
      // the stop raised by a library function that counts its own steps
      "xpcall(function() string.find(string.rep('a', 20000), '.-.-.-.-b') end, function(e) while true do end end)",
      "xpcall(function() while true do end end, function(e) return xpcall(error, function() while true do end end) end)",
      "coroutine.wrap(function()\n"
      "  local x <close> = setmetatable({}, {__close = function() while true do end end}) while true do end\n"
      "end)()",
      "local co = coroutine.create(function()\n"
      "  local x <close> = setmetatable({}, {__close = function() while true do end end}) while true do end\n"
      "end)\n"
      "coroutine.resume(co) coroutine.close(co)",
      "local f = coroutine.wrap(function() xpcall(function() while true do end end, function() while true do end end) end)\n"
      "f()",
  };
  for (const char* code : stuck) {
    SCOPED_TRACE(code);
    test::Runner r;
    r.clock->per_read = 100ms;
    EXPECT_THAT(log_texts(r.run(code)), ElementsAre(HasSubstr("took too long and was stopped")));
    EXPECT_THAT(log_texts(r.run("log('next')")), ElementsAre("[snippet] next"));
  }
}

TEST(PluginProtectedCalls, ACoroutineTheLimitKilledIsNotClosedIntoPluginCodeInALaterEvent) {
  test::Runner r;
  r.clock->per_read = 100ms;
  EXPECT_THAT(log_texts(r.run("co = coroutine.create(function()\n"
                              "  local x <close> = setmetatable({}, {__close = function() while true do end end})\n"
                              "  while true do end\n"
                              "end)\n"
                              "coroutine.resume(co)")),
              ElementsAre(HasSubstr("took too long and was stopped")));
  // A fresh budget, and a clock that never moves: only the hook could stop the __close.
  r.clock->per_read = 0ms;
  EXPECT_THAT(log_texts(r.run("local ok, e = coroutine.close(co) log(tostring(ok) .. ' ' .. e)\n"
                              "ok, e = coroutine.resume(co) log(tostring(ok) .. ' ' .. e)\n"
                              "log(coroutine.status(co))")),
              ElementsAre("[snippet] false took too long and was stopped",
                          "[snippet] false cannot resume dead coroutine", "[snippet] dead"));
}

TEST(PluginTimeLimit, PastItsTimeARunGetsNoMemoryAndTheNextRunDoes) {
  // Allocations of 100 kB, a look at the time every megabyte: past the time every one is
  // refused, also the retry after Lua's emergency collection, so the loop cannot finish.
  test::Runner r;
  r.clock->per_read = 100ms;
  const char* const allocating =
      "local s = ('x'):rep(100000)\n"
      "for i = 1, 300 do local c = s .. i end\n"
      "log('made them all')";
  EXPECT_THAT(log_texts(r.run(allocating)), ElementsAre(HasSubstr("took too long and was stopped")));
  r.clock->per_read = 0ms;
  EXPECT_THAT(log_texts(r.run(allocating)), ElementsAre("[snippet] made them all"));
}

}  // namespace
}  // namespace orvane
