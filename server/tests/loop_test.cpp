/*
 * Exercises the reply budget, the tick schedule and the console text directly, with no socket and
 * no real clock: times are plain microsecond counts that the tests pass in. For the budget the
 * order of calls matters, because begin_batch() decides whether a new window starts and the info()
 * and feed() verdicts after it spend that window's replies. The schedule is told through advance()
 * when a tick ran and is then asked when the next one is due. The console tests turn events and
 * player lists into text and look at the resulting line.
 */
#include "server/console_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/reply_budget.h"
#include "server/tick.h"

namespace orvane {
namespace {

using Verdict = ReplyBudget::Verdict;

SocketAddr addr(std::uint8_t last, std::uint16_t port) { return SocketAddr::v4({10, 0, 0, last}, port); }

TEST(ReplyBudget, SendsTwentyRepliesOfBothKindsThenDropsTheRestOfTheWindow) {
  ReplyBudget budget;
  budget.begin_batch(0);
  // Ten different addresses, so the one-answer-per-address rule never applies and each query uses
  // up one reply.
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(budget.info(addr(i, 1000)), Verdict::Send);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(budget.feed(false), Verdict::Send);
  }
  // Address 99 has not asked before, so this Drop comes from the spent budget and not from a
  // repeated query.
  EXPECT_EQ(budget.info(addr(99, 1000)), Verdict::Drop);
  EXPECT_EQ(budget.feed(false), Verdict::Drop);

  // Later in the same window nothing more goes out.
  budget.begin_batch(999'999);
  EXPECT_EQ(budget.feed(false), Verdict::Drop);
  // Dropped queries add nothing to the count: 23 were asked, 20 were sent.
  EXPECT_EQ(budget.replies_in_window(), 20u);
}

TEST(ReplyBudget, AnswersOneInfoQueryPerAddressAndPortWithoutCountingTheRepeat) {
  ReplyBudget budget;
  budget.begin_batch(0);
  EXPECT_EQ(budget.info(addr(1, 5000)), Verdict::Send);
  EXPECT_EQ(budget.info(addr(1, 5000)), Verdict::Skip);
  EXPECT_EQ(budget.info(addr(1, 5001)), Verdict::Send);  // another port is another asker
  EXPECT_EQ(budget.replies_in_window(), 2u);
  // Feed replies are not limited per address.
  EXPECT_EQ(budget.feed(false), Verdict::Send);
  EXPECT_EQ(budget.feed(false), Verdict::Send);
}

TEST(ReplyBudget, PrivateLobbySkipsFeedQueriesUncountedButStillAnswersInfo) {
  ReplyBudget budget;
  budget.begin_batch(0);
  // Skip, not Drop: the query is turned away because the lobby is private, while the budget is
  // still untouched.
  EXPECT_EQ(budget.feed(true), Verdict::Skip);
  EXPECT_EQ(budget.replies_in_window(), 0u);
  EXPECT_EQ(budget.info(addr(1, 1)), Verdict::Send);
}

TEST(ReplyBudget, NewWindowAfterOneSecondResetsCountAndAnsweredAddresses) {
  ReplyBudget budget;
  budget.begin_batch(5'000'000);
  EXPECT_EQ(budget.info(addr(1, 1)), Verdict::Send);
  // The info reply above plus these 19 feed replies make 20, so the next query is the first one
  // over.
  for (int i = 0; i < 19; ++i) {
    budget.feed(false);
  }
  EXPECT_EQ(budget.feed(false), Verdict::Drop);

  budget.begin_batch(5'999'999);  // still the same window
  EXPECT_EQ(budget.info(addr(2, 1)), Verdict::Drop);

  budget.begin_batch(6'000'000);  // a whole second after the window began
  // Read before any new query, which shows that begin_batch() itself does the reset.
  EXPECT_EQ(budget.replies_in_window(), 0u);
  EXPECT_EQ(budget.info(addr(1, 1)), Verdict::Send);  // answered again in the new window
}

TEST(ReplyBudget, WindowStartsAtTheFirstBatchAfterTheOldOneRanOut) {
  ReplyBudget budget;
  // Were windows aligned to whole seconds, the batch at 3.4 s would open a fresh one. It does not,
  // because this window runs from 2.5 s to 3.5 s.
  budget.begin_batch(2'500'000);  // window moves to 2.5 s
  for (int i = 0; i < 20; ++i) {
    budget.feed(false);
  }
  budget.begin_batch(3'400'000);  // 0.9 s into it: still spent
  EXPECT_EQ(budget.feed(false), Verdict::Drop);
  budget.begin_batch(3'500'000);
  EXPECT_EQ(budget.feed(false), Verdict::Send);
}

TEST(TickSchedule, OnTimeAndSlightlyLateTicksKeepTheFiftyMillisecondGrid) {
  TickSchedule schedule(1'000'000);
  EXPECT_FALSE(schedule.due(999'999));
  EXPECT_TRUE(schedule.due(1'000'000));
  schedule.advance(1'000'000);
  EXPECT_EQ(schedule.next_due(), 1'050'000u);

  // The next due time is counted from the old due time, not from when the tick ran: 1'050'000 +
  // 50'000 gives 1'100'000, only 20 ms after this late tick.
  schedule.advance(1'080'000);  // 30 ms late
  EXPECT_EQ(schedule.next_due(), 1'100'000u);

  schedule.advance(1'150'000);  // exactly one interval late: still on the grid
  EXPECT_EQ(schedule.next_due(), 1'150'000u);
  EXPECT_TRUE(schedule.due(1'150'000));
}

TEST(TickSchedule, FallingFurtherBehindRestartsTheGridWithoutMakingUpMissedTicks) {
  TickSchedule schedule(0);
  schedule.advance(0);
  EXPECT_EQ(schedule.next_due(), 50'000u);
  // At 180 ms late the grid is given up and the next tick is counted from now: 230'000 + 50'000 =
  // 280'000, where keeping the grid would give 100'000.
  schedule.advance(230'000);  // due at 50 ms, ran at 230 ms: three ticks missed
  EXPECT_EQ(schedule.next_due(), 280'000u);
  EXPECT_FALSE(schedule.due(279'999));
}

TEST(ConsoleLines, EventsPrintAlignedWithTheirFields) {
  SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 5000);
  // Quotes inside a player's name are escaped in the join and leave lines, but the refusal text is
  // printed with its quotes as they are. The second World field selects the wording: the player's
  // own id, 0, or another id.
  const std::vector<std::pair<ServerEvent, std::string>> cases{
      {server_event::Joined{1, from, "Ann"}, "join  #1 \"Ann\" from 127.0.0.1:5000"},
      {server_event::Left{2, "timed out", "Bo \"B\""}, "leave #2 \"Bo \\\"B\\\"\" (timed out)"},
      {server_event::Refused{from, RefuseReason::NameTaken, "the name \"Ann\" is taken"},
       "refused 127.0.0.1:5000: NameTaken: the name \"Ann\" is taken"},
      {server_event::Chat{3, "hello"}, "chat  #3: hello"},
      {server_event::World{4, 4}, "world #4 hosts its own area"},
      {server_event::World{4, 0}, "world #4 has no host in reach"},
      {server_event::World{4, 9}, "world #4 follows #9"},
      {server_event::Perm{5, "world.time", "denied"}, "perm  #5 world.time: denied"},
  };
  for (const auto& [event, line] : cases) {
    EXPECT_EQ(event_line(event), line);
  }
}

TEST(ConsoleLines, PlayerTextCannotForgeALineOfItsOwn) {
  // The text after the line break imitates a line printed by the server, so a raw break would make
  // it look genuine.
  const std::string forged = "hi\n[    0.000] orvane-server 0.1.97 listening on udp 1.2.3.4:1 (proto 0)";
  for (const ServerEvent& event : {ServerEvent{server_event::Chat{1, forged}},
                                   ServerEvent{server_event::Refused{SocketAddr{}, RefuseReason::Password, forged}},
                                   ServerEvent{server_event::Joined{1, SocketAddr{}, forged}},
                                   ServerEvent{server_event::Perm{1, forged, forged}}}) {
    std::string line = event_line(event);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_EQ(event_line(server_event::Chat{1, "a\rb\u2028c\x1b"}), "chat  #1: a\\rb\\u{2028}c\\u{1b}");
  // Backslashes and quotes a player typed print as typed.
  EXPECT_EQ(event_line(server_event::Chat{1, "C:\\x \"y\""}), "chat  #1: C:\\x \"y\"");
}

TEST(ConsoleLines, StatusLineListsThePlayersInIdOrder) {
  EXPECT_EQ(status_line({}, 0, 0), "status: 0 players [], 0 bad datagrams, 0 unrelayed events");
  EXPECT_EQ(status_line({{1, "Ann"}, {3, "a\"b"}}, 7, 2),
            "status: 2 players [(1, \"Ann\"), (3, \"a\\\"b\")], 7 bad datagrams, 2 unrelayed events");
}

}  // namespace
}  // namespace orvane
