// The plugin API as plugins call it: argument conversions, the actions each call queues, the
// clock, the players snapshot and the bound on what one event may queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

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

namespace act = plugin_action;

// The runner plugin loaded as "snippet".
struct Runner : test::Runner {
  Runner() = default;
  // The name shows up in the expected texts, both as the "[snippet]" prefix of a log line and as
  // the place in an error such as "snippet:1:". The options let a test set the clock or the outbox
  // bounds.
  explicit Runner(PluginHostOptions options) : test::Runner("snippet", std::move(options)) {}
};

TEST(PluginApi, CallsQueueTheirActionsWithConvertedArguments) {
  Runner r;
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
  // Numbers are cut toward zero, so 3.7 gives 3 and -0.5 gives 0, and numeric strings may be
  // padded or hexadecimal. Invalid UTF-8 is replaced: a stray byte, or the start of a character
  // cut short, becomes one U+FFFD, so the two bytes \xe2\x82 give one mark, not two. A missing or
  // nil last argument becomes an empty string, and extra arguments are ignored.
  const struct {
    const char* code;
    PluginAction queued;
  } cases[] = {
      {"chat('3', 'hi')", act::Chat{3, "hi"}},
      {"chat(3.7, 'hi')", act::Chat{3, "hi"}},
      {"chat(-0.5, 'hi')", act::Chat{0, "hi"}},
      {"chat(' 0x10 ', 'hi')", act::Chat{16, "hi"}},
      {"chat(255, 'hi')", act::Chat{255, "hi"}},
      {"chat(1, 42)", act::Chat{1, "42"}},
      {"chat(1, 2.5)", act::Chat{1, "2.5"}},
      {"chat(1, 'a\\xffb\\xe2\\x82')", act::Chat{1, "a" + bad + "b" + bad}},
      {"emitNet(2, 'score')", act::EmitNet{2, "score", ""}},
      {"emitNet(2, 'score', nil)", act::EmitNet{2, "score", ""}},
      {"emitNet(2, 'score', 7, 'ignored')", act::EmitNet{2, "score", "7"}},
      {"emitNet(2, 's\\x80re', 'a\\xf0\\x9f')", act::EmitNet{2, "s" + bad + "re", "a" + bad}},
      {"setCharacter(4)", act::SetCharacter{4, ""}},
      {"setCharacter(4, 'Old \\xc0 Tom')", act::SetCharacter{4, "Old " + bad + " Tom"}},
      {"voiceConnect('7')", act::VoiceConnect{7}},
      {"voiceDisconnect(7.9)", act::VoiceDisconnect{7}},
      {"setVoiceRange(1, '12.5')", act::SetVoiceRange{1, 12.5f}},
      {"setVoiceRange(1, 0.1)", act::SetVoiceRange{1, 0.1f}},
      {"log('x')", act::Log{"[snippet] x"}},
  };
  for (const auto& c : cases) {
    // Exactly one action is expected for each snippet, so a call that queued something extra would
    // fail as well.
    EXPECT_THAT(r.run(c.code), ElementsAre(c.queued)) << c.code;
  }

  // Narrowed to 32 bits: beyond the float range is an infinity.
  for (const char* code : {"setVoiceRange(1, 1e300)", "setVoiceRange(1, -1e39)", "setVoiceRange(1, 0/0)"}) {
    const auto actions = r.run(code);
    ASSERT_EQ(actions.size(), 1u) << code;
    const float range = std::get<act::SetVoiceRange>(actions[0]).range;
    EXPECT_TRUE(std::isinf(range) || std::isnan(range)) << code << " gave " << range;
  }
  // The largest finite float still passes through unchanged.
  EXPECT_EQ(std::get<act::SetVoiceRange>(r.run("setVoiceRange(1, 3.4028235e38)")[0]).range, 3.4028235e38f);
}

TEST(PluginApi, BadArgumentsRaiseInThePluginAndQueueNothing) {
  Runner r;
  // The range is checked after cutting toward zero: 256.5 becomes 256 and is refused, while -0.5
  // passed above as 0. A string must be a number as a whole, so '12abc' fails.
  const struct {
    const char* code;
    const char* reason;
  } cases[] = {
      {"chat(256, 'hi')", "out of range"},
      {"chat(-1, 'hi')", "out of range"},
      {"chat(255.5 + 1, 'hi')", "out of range"},
      {"chat(0/0, 'hi')", "out of range"},
      {"chat('12abc', 'hi')", "expected number or string coercible to number"},
      {"chat(nil, 'hi')", "expected number or string coercible to number"},
      {"chat(true, 'hi')", "expected number or string coercible to number"},
      {"chat(1, {})", "expected string or number"},
      {"chat(1)", "expected string or number"},
      {"emitNet(2)", "expected string or number"},
      {"emitNet(2, 'n', {})", "expected string or number"},
      {"setVoiceRange(1)", "expected number or string coercible to number"},
      {"voiceConnected()", "expected number or string coercible to number"},
      {"log()", "expected string or number"},
  };
  for (const auto& c : cases) {
    // An uncaught error in a snippet comes back as a log action, so the one text here is the error
    // report itself.
    const auto texts = log_texts(r.run(c.code));
    ASSERT_EQ(texts.size(), 1u) << c.code;
    EXPECT_THAT(texts[0], HasSubstr("error in command: snippet:1: bad argument #")) << c.code;
    EXPECT_THAT(texts[0], HasSubstr(c.reason)) << c.code;
  }
  // Queuing calls return no values at all; the first bad argument of a call stops it whole.
  EXPECT_THAT(log_texts(r.run("log(select('#', log('x')))")), ElementsAre("[snippet] x", "[snippet] 0"));
  // Both arguments are bad, and pcall catches the error, so 'after' is the one thing logged.
  EXPECT_THAT(log_texts(r.run("pcall(emitNet, 300, {}) log('after')")), ElementsAre("[snippet] after"));
}

TEST(PluginApi, NowReadsTheWallClockInWholeSecondsAndZeroBefore1970) {
  // Fractions of a second are dropped, and times before 1970 are held at 0 instead of going
  // negative, even 1 ms before. The type is checked too: scripts get an integer, not a float.
  const struct {
    std::chrono::system_clock::duration since_epoch;
    const char* logged;
  } cases[] = {
      {std::chrono::seconds(1'700'000'000) + 999ms, "[snippet] 1700000000 integer"},
      {0s, "[snippet] 0 integer"},
      {-1ms, "[snippet] 0 integer"},
      {-std::chrono::hours(24 * 365), "[snippet] 0 integer"},
  };
  for (const auto& c : cases) {
    auto options = PluginHostOptions{};
    const auto at = std::chrono::system_clock::time_point(c.since_epoch);
    // The host asks this function for the time, so the test doesn't depend on the real clock.
    options.wall = [at] { return at; };
    Runner r(std::move(options));
    EXPECT_THAT(log_texts(r.run("log(now() .. ' ' .. math.type(now()))")), ElementsAre(c.logged));
  }
}

TEST(PluginApi, PlayersGivesAFreshCopyOfTheEventsSnapshot) {
  Runner r;
  const std::vector<PluginPlayer> players = {{2, "Ann", "Annie"}, {7, "Bob", ""}};
  // Changes the first copy in two ways, a new name and a third entry. Neither may show in the
  // second copy or in a later call. Reading p.scripts gives nil, as that field is not handed to
  // plugins.
  const std::string code = R"lua(
local a, b = players(), players()
log(tostring(a ~= b) .. ' ' .. #a)
for _, p in ipairs(a) do log(math.type(p.id) .. ' ' .. p.id .. ' ' .. p.name .. ' [' .. p.character .. '] ' .. tostring(p.scripts)) end
a[1].name = 'changed'
a[3] = {}
log(b[1].name .. ' ' .. #b .. ' ' .. players()[1].name)
)lua";
  EXPECT_THAT(log_texts(r.run(code, players)), ElementsAre("[snippet] true 2", "[snippet] integer 2 Ann [Annie] nil",
                                                           "[snippet] integer 7 Bob [] nil", "[snippet] Ann 2 Ann"));
  // Outside an event's handling there is no snapshot yet: the top level sees nobody.
  LoadedPlugins top;
  // This code runs while the plugin loads, before an event has brought a snapshot. Its log line
  // comes out with the first dispatch, which does pass two players, yet the count stays 0.
  top.load_plugin("top", "log(#players() .. ' ' .. tostring(voiceEnabled()) .. ' ' .. tostring(voiceConnected(1)))");
  EXPECT_THAT(log_texts(top.dispatch(run_command(""), players)), ElementsAre("[top] 0 false false"));
}

TEST(PluginApi, TheOutboxOfOneEventIsBounded) {
  auto options = PluginHostOptions{};
  options.outbox_actions = 100;
  options.outbox_bytes = 1000;
  Runner r(std::move(options));
  // Past the bound a call raises, so the handler stops; what it queued before stays.
  auto actions = r.run("for i = 1, 1000 do chat(1, 'x') end");
  // 100 chats and the error report: the report is added although the outbox is full, or the
  // failure would go unseen.
  ASSERT_EQ(actions.size(), 101u);
  EXPECT_THAT(log_texts(actions), ElementsAre(HasSubstr("too many actions queued")));

  actions = r.run("chat(1, string.rep('y', 600)) chat(1, string.rep('y', 600))");
  // Now the byte bound applies: 600 fit into 1000, but 1200 don't. The first chat stays and the
  // second is replaced by the error report.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_THAT(log_texts(actions), ElementsAre(HasSubstr("too many actions queued")));
  // The next event starts with an empty outbox.
  EXPECT_EQ(r.run("chat(1, 'fits')").size(), 1u);
}

}  // namespace
}  // namespace orvane
