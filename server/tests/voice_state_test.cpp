/*
 * Exercises the shared voice state without a network: tickets, ranges, the players the game
 * reports, sessions and their outgoing queues. Tests either call the server handle without holding
 * the state mutex, or lock it and use the functions that take the state directly. A periodic
 * report of the players drives the cleanup: it purges old tickets, forgets ranges and kicks
 * sessions whose player is gone. A session's queue is shared and outlives the session, so tests
 * take it before a kick to read the farewell. The last test does all this with a thread for each
 * session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "orvane-base/text.h"
#include "server/tests/voice_fixture.h"
#include "server/voice/state.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::VoiceFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// With no reason given this is what the other sessions receive; the removed session itself gets a
// reason.
MumbleMessage removed(std::uint32_t session, std::string reason = {}) {
  return mumble::UserRemove{session, std::move(reason)};
}

// The tag is the whole payload and not a valid voice packet. The queue looks at the kind of a
// message, not its content, so the tag merely tells one tunnel from another.
MumbleMessage tunnel(std::uint8_t tag) { return mumble::UDPTunnel{{tag}}; }

// Hands in a ticket as sign-in does and yields its player or the refusal. The ticket is consumed
// either way, so presenting it again finds nothing.
std::expected<std::uint8_t, TicketRefusal> present(VoiceFixture& f, std::string_view password) {
  std::scoped_lock lock(f.voice.state->mutex);
  return take_voice_ticket(f.voice.state->state, password, f.clock->now());
}

TEST(VoiceTickets, AreSixteenRandomBytesInLowercaseHex) {
  VoiceFixture f;
  // Two 64-bit values make the sixteen bytes, each written lowest byte first: 0x0123456789ABCDEF
  // starts the text with "efcdab89" and ends its half with "01".
  f.random->queued = {0x0123456789ABCDEF, 0xFEDCBA9876543210};
  EXPECT_EQ(f.voice.issue_voice_ticket(3), "efcdab89674523011032547698badcfe");
}

TEST(VoiceTickets, ANewTicketReplacesThePlayersOlderOneOnly) {
  VoiceFixture f;
  const std::string first = f.voice.issue_voice_ticket(3);
  const std::string other = f.voice.issue_voice_ticket(4);
  const std::string second = f.voice.issue_voice_ticket(3);
  // Were the two tickets equal, the first would still be accepted below and the test would say
  // nothing about replacement.
  ASSERT_NE(first, second);
  EXPECT_EQ(f.ticket_count(), 2u);
  EXPECT_EQ(present(f, first), std::unexpected(TicketRefusal::NotFound));
  EXPECT_EQ(present(f, second), 3);
  EXPECT_EQ(present(f, other), 4);
}

TEST(VoiceTickets, AreUsedOnceWhitespaceAroundThePasswordIgnored) {
  VoiceFixture f;
  const std::string ticket = f.voice.issue_voice_ticket(9);
  // Whitespace is stripped from both ends before the lookup, which forgives a password pasted with
  // a line break.
  EXPECT_EQ(present(f, " \t" + ticket + "\r\n"), 9);
  EXPECT_EQ(present(f, ticket), std::unexpected(TicketRefusal::NotFound));
  EXPECT_EQ(present(f, ""), std::unexpected(TicketRefusal::NotFound));
  EXPECT_EQ(present(f, ticket.substr(1)), std::unexpected(TicketRefusal::NotFound));
}

TEST(VoiceTickets, RunOutAfterThreeMinutes) {
  // Sign-in refuses any fraction above 180 s; the tick's purge removes at 180 whole seconds.
  struct Case {
    std::chrono::nanoseconds age;
    bool signs_in;
    bool kept_by_tick;
  };
  // The two limits differ at exactly 180 s: sign-in still accepts the ticket, as it refuses only
  // above that, while the tick already removes it. At 179.999 s the age is 179 whole seconds, so
  // the tick keeps it.
  const Case cases[] = {
      {0s, true, true},           {179s + 999ms, true, true}, {180s, true, false},
      {180s + 1ns, false, false}, {3600s, false, false},
  };
  for (const Case& c : cases) {
    // Each path gets its own fixture, because presenting the ticket would leave nothing for the
    // tick to purge.
    VoiceFixture presented;
    const std::string ticket = presented.voice.issue_voice_ticket(1);
    presented.clock->advance(c.age);
    const auto result = present(presented, ticket);
    EXPECT_EQ(result.has_value(), c.signs_in) << c.age.count();
    if (!c.signs_in) {
      // An old ticket that no tick has purged yet is still known, so the player hears that it ran
      // out and not that it never existed.
      EXPECT_EQ(result, std::unexpected(TicketRefusal::Expired)) << c.age.count();
    }
    EXPECT_EQ(presented.ticket_count(), 0u) << "presenting consumes, whatever the outcome";

    VoiceFixture ticked;
    ticked.voice.issue_voice_ticket(1);
    ticked.clock->advance(c.age);
    // The player is in the report, so age is the only thing that changes from case to case.
    ticked.voice.update_voice_players({{"a", 1, std::nullopt}});
    EXPECT_EQ(ticked.ticket_count(), c.kept_by_tick ? 1u : 0u) << c.age.count();
  }
}

TEST(VoiceRanges, AreClampedAndNonFiniteValuesTakeTheDefault) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    float stored;
  };
  // Finite values are held between 0.5 and 200. Infinity is not treated as a very large number: it
  // takes the default, as NaN does, because a clamp would give 200 and NaN has no order to clamp
  // by.
  const Case cases[] = {
      {1000.0f, 200.0f}, {200.0f, 200.0f}, {12.5f, 12.5f},          {0.5f, 0.5f},  {0.1f, 0.5f},
      {-3.0f, 0.5f},     {0.0f, 0.5f},     {std::nanf(""), 300.0f}, {inf, 300.0f}, {-inf, 300.0f},
  };
  for (const Case& c : cases) {
    VoiceFixture f;
    // A default above the maximum of 200 makes the two outcomes distinguishable: 300 can only come
    // from the default.
    f.voice.default_range = 300.0f;  // the default itself is not clamped
    EXPECT_EQ(f.voice.set_player_voice_range(5, c.in), c.stored) << c.in;
    EXPECT_EQ(f.voice.player_voice_range(5), c.stored) << c.in;
  }
}

TEST(VoiceRanges, FollowTheTicksReport) {
  VoiceFixture f;
  EXPECT_EQ(f.voice.player_voice_range(1), 20.0f);
  f.voice.set_player_voice_range(1, 50.0f);  // before the player's first report
  f.voice.set_player_voice_range(2, 80.0f);  // a player the game never reports
  // The first report must adopt the range set before it instead of starting the player at the
  // default, while the entry of player 2 is dropped because the report does not name it.
  f.voice.update_voice_players({{"Ann", 1, std::array<double, 3>{1, 2, 3}}});
  EXPECT_EQ(f.voice.player_voice_range(1), 50.0f);
  EXPECT_EQ(f.voice.player_voice_range(2), 20.0f) << "unreported entries go with the tick";
  // Later reports replace the name and the position but must leave the range alone, even when the
  // position disappears.
  for (int tick = 0; tick < 3; ++tick) f.voice.update_voice_players({{"Ann", 1, std::nullopt}});
  EXPECT_EQ(f.voice.player_voice_range(1), 50.0f);
}

TEST(VoicePlayers, TheLaterOfTwoReportsWins) {
  VoiceFixture f;
  // Both entries carry id 4. The later one replaces the earlier as a whole, so its missing
  // position clears the old one instead of leaving it in place.
  f.voice.update_voice_players({{"Old", 4, std::array<double, 3>{1, 1, 1}}, {"New", 4, std::nullopt}});
  std::scoped_lock lock(f.voice.state->mutex);
  const VoicePlayer& player = f.voice.state->state.players.at(4);
  EXPECT_EQ(player.name, "New");
  EXPECT_EQ(player.position, std::nullopt);
}

TEST(VoiceSessions, ATickWithoutTheirPlayersKicksThem) {
  VoiceFixture f;
  const std::uint32_t ann = f.add_session(1);
  const std::uint32_t bob = f.add_session(2);
  const std::uint32_t cid = f.add_session(3);
  // Bob is missing from this report. The others hear of it with an empty reason, and Bob's own
  // session is gone.
  f.voice.update_voice_players({{"Ann", 1, std::nullopt}, {"Cid", 3, std::nullopt}});
  EXPECT_FALSE(f.has_session(bob));
  EXPECT_THAT(drain(*f.queue_of(ann)), ElementsAre(removed(bob)));
  EXPECT_THAT(drain(*f.queue_of(cid)), ElementsAre(removed(bob)));

  // The empty report below removes both sessions from the map, so their queues must be held from
  // here on.
  const auto ann_queue = f.queue_of(ann);
  const auto cid_queue = f.queue_of(cid);
  f.voice.update_voice_players({});
  EXPECT_THAT(f.voice.voice_connected_players(), IsEmpty());
  // Each ends with its own removal and the reason; the one kicked second heard of the first
  // before (the map's order decides which one that is).
  const auto ann_heard = drain(*ann_queue);
  const auto cid_heard = drain(*cid_queue);
  ASSERT_FALSE(ann_heard.empty());
  ASSERT_FALSE(cid_heard.empty());
  EXPECT_EQ(ann_heard.back(), removed(ann, "left the game"));
  EXPECT_EQ(cid_heard.back(), removed(cid, "left the game"));
  // Two farewells, plus one notice to whichever session was still there when the first was kicked.
  EXPECT_EQ(ann_heard.size() + cid_heard.size(), 3u);
  // When only one message came there is no earlier notice to check, and the line compares the
  // value with itself. This keeps the test independent of the map's order.
  EXPECT_EQ(ann_heard.size() == 2 ? ann_heard.front() : removed(cid), removed(cid));
  EXPECT_EQ(cid_heard.size() == 2 ? cid_heard.front() : removed(ann), removed(ann));
}

TEST(VoiceSessions, DisconnectingAPlayerDropsItsTicketsAndKicksItsSessions) {
  VoiceFixture f;
  f.voice.update_voice_players({{"Ann", 1, std::nullopt}, {"Bob", 2, std::nullopt}});
  const std::uint32_t ann = f.add_session(1);
  const std::uint32_t bob = f.add_session(2);
  const auto ann_queue = f.queue_of(ann);
  f.voice.issue_voice_ticket(1);
  f.voice.issue_voice_ticket(2);
  EXPECT_THAT(f.voice.voice_connected_players(), UnorderedElementsAre(1, 2));

  // The player stays in the game here and only the voice side ends, hence the reason "voice off".
  // The ticket has to go as well, or it could still be used to sign back in.
  f.voice.disconnect_voice_player(1);
  EXPECT_THAT(drain(*ann_queue), ElementsAre(removed(ann, "voice off")));
  EXPECT_THAT(drain(*f.queue_of(bob)), ElementsAre(removed(ann)));
  EXPECT_THAT(f.voice.voice_connected_players(), ElementsAre(2));
  EXPECT_EQ(f.ticket_count(), 1u) << "only the other player's ticket is left";

  f.voice.disconnect_voice_player(7);  // nobody
  EXPECT_THAT(drain(*f.queue_of(bob)), IsEmpty());
}

TEST(VoiceSessions, APlayerWhoLeftTheGameTakesItsTicketSessionAndRangeAlong) {
  VoiceFixture f;
  f.voice.update_voice_players({{"Ann", 1, std::nullopt}, {"Bob", 2, std::nullopt}});
  // Any value other than the default of 20 serves here, so the check below can tell a forgotten
  // range from a kept one.
  f.voice.set_player_voice_range(1, 150.0f);
  const std::string ticket = f.voice.issue_voice_ticket(1);
  const std::uint32_t ann = f.add_session(1);
  const std::uint32_t bob = f.add_session(2);
  const auto ann_queue = f.queue_of(ann);

  // Does at once what would otherwise wait for the next tick, because the id may be given to
  // someone else before then.
  f.voice.forget_voice_player(1);
  EXPECT_THAT(drain(*ann_queue), ElementsAre(removed(ann, "left the game")));
  EXPECT_THAT(drain(*f.queue_of(bob)), ElementsAre(removed(ann)));
  // The next holder of id 1, joined before the next tick, inherits nothing.
  EXPECT_EQ(present(f, ticket), std::unexpected(TicketRefusal::NotFound));
  EXPECT_EQ(f.voice.player_voice_range(1), 20.0f);
  EXPECT_THAT(f.voice.voice_connected_players(), ElementsAre(2));
}

TEST(VoiceSessions, KickingAnUnknownSessionChangesNothing) {
  VoiceFixture f;
  const std::uint32_t ann = f.add_session(1);
  {
    std::scoped_lock lock(f.voice.state->mutex);
    // An id that nobody holds, and below the same session twice: the second kick must find nothing
    // and do nothing, so two paths may end one session without agreeing first.
    kick_voice_session(f.voice.state->state, ann + 100, "disconnected");
    kick_voice_session(f.voice.state->state, ann, "signed in again");
    kick_voice_session(f.voice.state->state, ann, "disconnected");
  }
  EXPECT_FALSE(f.has_session(ann));
}

TEST(VoiceQueues, DropWaitingAudioAtFourHundredAndOneMessages) {
  struct Case {
    const char* what;
    std::size_t tunnels;
    std::size_t others;
    std::size_t after;
  };
  // The trim looks at what waits before the new message goes in, and acts above 400. With 300
  // tunnels and 101 pings waiting, all 300 tunnels go and 101 + 1 = 102 remain. With 400 waiting
  // nothing goes, which makes 401. Without audio there is nothing to drop, so the queue grows to
  // 402.
  const Case cases[] = {
      {"401 waiting, 300 of them audio", 300, 101, 102},
      {"400 waiting: no trim yet", 300, 100, 401},
      {"401 waiting, all audio", 401, 0, 1},
      {"401 waiting, none audio", 0, 401, 402},
  };
  for (const Case& c : cases) {
    VoiceQueue queue;
    // The audio goes in first, and the last message of the setup finds at most 400 waiting, so no
    // trim happens before the one under test.
    for (std::size_t i = 0; i < c.tunnels; ++i) ASSERT_TRUE(queue_mumble_message(queue, tunnel(1)));
    for (std::size_t i = 0; i < c.others; ++i) {
      // Numbered from 0, so the loop below notices a ping that is lost or out of order.
      ASSERT_TRUE(queue_mumble_message(queue, mumble::Ping{i}));
    }
    // Tag 2 sets the new message apart from the waiting tunnels, which carry tag 1.
    ASSERT_TRUE(queue_mumble_message(queue, tunnel(2))) << c.what;
    const auto left = drain(queue);
    EXPECT_EQ(left.size(), c.after) << c.what;
    EXPECT_EQ(left.back(), tunnel(2)) << c.what << ": the new message is queued whatever its kind";
    // The others keep their order.
    std::uint64_t expected = 0;
    for (const MumbleMessage& m : left) {
      if (const auto* ping = std::get_if<mumble::Ping>(&m)) {
        EXPECT_EQ(ping->timestamp, expected++) << c.what;
      }
    }
    EXPECT_EQ(expected, c.others) << c.what;
  }
}

TEST(VoiceQueues, AQueueThatIsNeverReadIsClosedAndItsSessionRemoved) {
  VoiceFixture f;
  const std::uint32_t stuck = f.add_session(1);
  const std::uint32_t reader = f.add_session(2);
  const auto stuck_queue = f.queue_of(stuck);
  std::scoped_lock lock(f.voice.state->mutex);
  VoiceState& state = f.voice.state->state;
  // Pings, because waiting audio would be trimmed and the queue would never fill. Exactly the
  // maximum is still allowed; the next message is the one that closes the queue.
  for (std::size_t i = 0; i < MAX_QUEUED_MESSAGES; ++i) queue_to_session(state, stuck, mumble::Ping{i});
  ASSERT_TRUE(state.sessions.contains(stuck));
  queue_to_session(state, stuck, mumble::Ping{0});
  EXPECT_FALSE(state.sessions.contains(stuck));
  // Closing also discards what was waiting, so a client that never reads does not keep the memory
  // occupied.
  EXPECT_THAT(drain(*stuck_queue), IsEmpty());
  EXPECT_FALSE(queue_mumble_message(*stuck_queue, mumble::Ping{1})) << "a closed queue takes nothing more";
  EXPECT_THAT(drain(*state.sessions.at(reader).queue), ElementsAre(removed(stuck)));
}

TEST(VoiceQueues, AnOverflowWhileTellingTheOthersOfAKickRemovesThatSessionToo) {
  VoiceFixture f;
  const std::uint32_t kicked = f.add_session(1);
  const std::uint32_t stuck = f.add_session(2);
  const std::uint32_t reader = f.add_session(3);
  std::scoped_lock lock(f.voice.state->mutex);
  VoiceState& state = f.voice.state->state;
  for (std::size_t i = 0; i < MAX_QUEUED_MESSAGES; ++i) queue_to_session(state, stuck, mumble::Ping{i});
  const auto reader_queue = state.sessions.at(reader).queue;
  // Telling the others queues one message more to the full session, which overflows and is removed
  // inside the same kick. The function therefore has to cope with sessions vanishing while it goes
  // through them.
  kick_voice_session(state, kicked, "voice off");
  EXPECT_THAT(state.sessions, ::testing::SizeIs(1));
  // Both removals must reach the reader, but their order depends on which session was told first.
  EXPECT_THAT(drain(*reader_queue), UnorderedElementsAre(removed(kicked), removed(stuck)));
}

TEST(VoiceHelpers, HexAndListenPort) {
  EXPECT_EQ(hex_lower({}), "");
  // The second byte shows that small values keep their leading zero; without it the text could not
  // be split back into bytes.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  // The listener binds the voice port, or the game port actually bound when that is 0.
  EXPECT_EQ(voice_listen_port(0, 53211), 53211);
  EXPECT_EQ(voice_listen_port(7000, 53211), 7000);
}

// Session threads do what their loop does (presence under the state mutex, then emptying
// their own queue with the queue mutex alone) while the main thread feeds, issues and
// kicks. Run under the thread sanitizer, this checks the lock discipline.
TEST(VoiceConcurrency, SessionThreadsDrainWhileTheMainThreadKicks) {
  VoiceFixture f;
  constexpr int players = 6;
  std::vector<PlayerPosition> everyone;
  // All players are in every report of the loop below, so no session is kicked before the end.
  for (int p = 1; p <= players; ++p) everyone.push_back({"p", static_cast<std::uint8_t>(p), std::nullopt});
  f.voice.update_voice_players(everyone);

  std::vector<std::uint32_t> ids;
  for (int p = 1; p <= players; ++p) ids.push_back(f.add_session(static_cast<std::uint8_t>(p)));
  std::vector<std::shared_ptr<VoiceQueue>> queues;
  // Taken before the threads start, so each thread can still read its queue once the session has
  // left the map.
  for (std::uint32_t id : ids) queues.push_back(f.queue_of(id));

  std::atomic<int> saw_own_removal{0};
  std::vector<std::thread> threads;
  // A limit against hanging: if a removal never arrives the threads still end, and the count at
  // the bottom fails instead.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      // Copying the handle shares the state and its mutex; it does not copy the sessions.
      const VoiceServer handle = f.voice;  // a clone, as each connection thread has
      bool present = true;
      while (std::chrono::steady_clock::now() < deadline) {
        {
          std::scoped_lock lock(handle.state->mutex);
          // Must be read before the drain. A kick queues the farewell and drops the session under
          // this same mutex, so once the session is seen as gone the farewell is already waiting
          // and the drain below gets it. The other way round, a kick between the two steps would
          // be missed.
          present = handle.state->state.sessions.contains(ids[i]);
        }
        for (const MumbleMessage& m : drain(*queues[i])) {
          const auto* remove = std::get_if<mumble::UserRemove>(&m);
          // Notices about other sessions also arrive here. The session id and the reason, which is
          // not empty, pick out the thread's own farewell.
          if (remove && remove->session == ids[i] && !remove->reason.empty()) ++saw_own_removal;
        }
        if (!present) return;
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Goes through ids 1 to 6 in turn, so each player's older ticket keeps being replaced while
    // the threads are reading.
    f.voice.issue_voice_ticket(static_cast<std::uint8_t>(1 + round % players));
    f.voice.set_player_voice_range(static_cast<std::uint8_t>(1 + round % players), static_cast<float>(round));
    f.voice.update_voice_players(everyone);
    (void)f.voice.voice_connected_players();
  }
  // Ends one session this way and the other five through the empty report, so both kinds of kick
  // run against live threads. Each gives its session a reason, which makes six farewells in all.
  f.voice.disconnect_voice_player(1);
  f.voice.update_voice_players({});
  // Joining first makes sure that every thread has finished its last drain before the count is
  // read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(saw_own_removal.load(), players);
  EXPECT_THAT(f.voice.voice_connected_players(), IsEmpty());
}

}  // namespace
}  // namespace orvane
