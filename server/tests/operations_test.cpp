// The core operations the plugins and the voice server use: net events, plugin characters,
// voice connections and hearing ranges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/chat.h"
#include "server/operations.h"
#include "server/relay_events.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"
#include "server/tests/voice_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One patch below the first build that receives net events, so voice tickets and range news pass
// such a player by.
constexpr Version OLD_BUILD{0, 0, 123};
constexpr Version SCRIPT_BUILD{0, 0, 124};

// A core with players put straight into its maps and, when asked, a voice server whose
// tickets come from the voice fixture's scripted random source.
struct Game : CoreFixture {
  // The body runs after both members are initialised, so `server` already refers to the core here.
  // With `with_voice` false the voice fixture still exists but is not attached, and the operations
  // find no voice server.
  explicit Game(bool with_voice = true, Config config = {})
      : CoreFixture(std::move(config), VERSION_0_1_97, {.port = 5000, .port_per_id = true}) {
    if (with_voice) server.voice = voice.voice;
  }

  // The default build is new enough for net events and character names; pass an older one to test
  // who is left out.
  std::uint8_t add(std::uint8_t id, Version build = {0, 1, 97}) {
    put(id, "p" + std::to_string(id), build);
    return id;
  }

  std::size_t tickets() { return voice.ticket_count(); }

  VoiceFixture voice;
  Server& server = core();
};

TEST(NetEvents, NeedBuild124AndAJoinedPlayer) {
  struct Case {
    Version build;
    bool sent;
  };
  // The whole version is compared, not the patch number alone: 0.1.0 and 1.0.0 qualify although
  // their patch is 0.
  const Case cases[] = {
      {{0, 0, 123}, false}, {{0, 0, 124}, true}, {{0, 0, 500}, true}, {{0, 1, 0}, true}, {{1, 0, 0}, true},
  };
  for (const Case& c : cases) {
    Game game(false);
    game.add(3, c.build);
    EXPECT_EQ(send_net_event(game.server, 3, "shop:open", "item=7"), c.sent) << c.build.patch;
    EXPECT_EQ(game.taken<NetEvent>(3).size(), c.sent ? 1u : 0u);
  }
  Game game(false);
  // Nobody with id 9 was added, so there is no connection to queue on and the call reports false.
  EXPECT_FALSE(send_net_event(game.server, 9, "a", "b"));
  game.add(1);
  ASSERT_TRUE(send_net_event(game.server, 1, "shop:open", "item=7"));
  EXPECT_THAT(game.taken<NetEvent>(1), ElementsAre(NetEvent{"shop:open", "item=7"}));
}

TEST(PluginCharacters, ChangesReachTheOthersOnceAndNeverThePlayer) {
  Game game(false);
  game.add(1);
  game.add(2);
  game.add(3, {0, 0, 122});
  EXPECT_TRUE(set_character(game.server, 1, "  Captain Hook\t "));
  // The result tells whether the player exists, not whether anything changed: this repeat returns
  // true yet queues no second event, while the unknown id 9 below gets false.
  EXPECT_TRUE(set_character(game.server, 1, "Captain Hook"));  // cleaned, the same again
  EXPECT_THAT(game.taken<CharacterName>(2), ElementsAre(CharacterName{1, "Captain Hook"}));
  EXPECT_THAT(game.taken<CharacterName>(1), IsEmpty());
  EXPECT_THAT(game.taken<CharacterName>(3), IsEmpty()) << "below build 0.0.123";
  EXPECT_TRUE(game.server.players.at(1).has_character);
  EXPECT_EQ(game.server.players.at(1).character, "Captain Hook");
  EXPECT_FALSE(set_character(game.server, 9, "x"));
}

TEST(PluginCharacters, AnEmptyCharacterClearsTheFlagEvenWhenUnchanged) {
  Game game(false);
  game.add(1);
  game.add(2);
  Player& player = game.server.players.at(1);
  player.has_character = true;  // as /name with a cleared name leaves it
  // Cleaning leaves an empty string, equal to the stored one, so no news goes out, but the flag
  // must still be cleared.
  EXPECT_TRUE(set_character(game.server, 1, " \t"));
  EXPECT_FALSE(player.has_character);
  EXPECT_THAT(game.taken<CharacterName>(2), IsEmpty()) << "the character was already empty";

  EXPECT_TRUE(set_character(game.server, 1, "Bo"));
  EXPECT_TRUE(set_character(game.server, 1, ""));
  EXPECT_FALSE(player.has_character);
  // Here the empty name does replace "Bo", so the clearing is announced like any other change.
  EXPECT_THAT(game.taken<CharacterName>(2), ElementsAre(CharacterName{1, "Bo"}, CharacterName{1, ""}));
}

TEST(VoiceConnect, SendsTheTicketThenEveryOthersRangeInIdOrder) {
  Game game;
  game.add(1);
  game.add(2);
  game.add(4, OLD_BUILD);  // its range is still announced to the connecting player
  game.server.voice->set_player_voice_range(1, 12.5f);
  game.server.voice->set_player_voice_range(4, 200.0f);
  // The two draws form the 32-digit token, each written lowest byte first: 0x0123456789ABCDEF
  // becomes efcdab8967452301, and the second draw follows as 1032547698badcfe.
  game.voice.random->queued = {0x0123456789ABCDEF, 0xFEDCBA9876543210};

  ASSERT_TRUE(voice_connect(game.server, 2));
  // The connecting player's own range travels inside the ticket, here the default 20 because none
  // was set for player 2. The separate range events therefore cover ids 1 and 4 only.
  EXPECT_THAT(game.taken<NetEvent>(2),
              ElementsAre(NetEvent{"voice:connect", "port=0;cert=" + std::string(64, 'f') +
                                                        ";token=efcdab89674523011032547698badcfe;range=20"},
                          NetEvent{"voice:range", "id=1;m=12.5"}, NetEvent{"voice:range", "id=4;m=200"}));
  EXPECT_THAT(game.taken<NetEvent>(1), IsEmpty());
  EXPECT_EQ(game.tickets(), 1u);
}

TEST(VoiceConnect, CarriesTheBoundPortOnlyForASeparateVoicePort) {
  struct Case {
    std::uint16_t configured;
    std::string port;
  };
  // With 0 configured the client is told port 0. With 7000 configured it is told 40000, the port
  // the fixture reports as bound, and not the configured number.
  const Case cases[] = {{0, "port=0;"}, {7000, "port=40000;"}};
  for (const Case& c : cases) {
    Config config;
    config.voice_port = c.configured;
    Game game(true, config);
    game.add(1);
    ASSERT_TRUE(voice_connect(game.server, 1));
    const auto sent = game.taken<NetEvent>(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].payload.starts_with(c.port)) << sent[0].payload;
  }
}

TEST(VoiceConnect, IssuesNoTicketWhenItCannotBeSent) {
  Game without_voice(false);
  without_voice.add(1);
  EXPECT_FALSE(voice_connect(without_voice.server, 1));

  Game game;
  game.add(1, OLD_BUILD);
  EXPECT_FALSE(voice_connect(game.server, 1));
  EXPECT_FALSE(voice_connect(game.server, 7));  // nobody
  EXPECT_EQ(game.tickets(), 0u);
  // No random numbers were drawn, so the refusals come before a token is made and not after one is
  // thrown away.
  EXPECT_EQ(game.voice.random->draws, 0u);
  EXPECT_THAT(game.taken<NetEvent>(1), IsEmpty());
}

TEST(VoiceConnect, ASecondConnectReplacesTheTicketAndNothingLogsIt) {
  Game game;
  game.add(1, SCRIPT_BUILD);
  ASSERT_TRUE(voice_connect(game.server, 1));
  ASSERT_TRUE(voice_connect(game.server, 1));
  const auto sent = game.taken<NetEvent>(1);
  ASSERT_EQ(sent.size(), 2u);
  // Takes the token from the second message: 6 skips "token=", and 32 hex digits are the two
  // 64-bit draws.
  const std::string token = sent[1].payload.substr(sent[1].payload.find("token=") + 6, 32);
  EXPECT_EQ(game.tickets(), 1u);
  {
    // The ticket map is read directly here, so the voice state's mutex must be held; the block
    // releases it before the checks that follow.
    std::scoped_lock lock(game.voice.voice.state->mutex);
    EXPECT_TRUE(game.voice.voice.state->state.tickets.contains(token));
  }
  // Both event queues stay empty, so neither the console nor a plugin gets an event that could
  // carry the token.
  EXPECT_THAT(game.server.events, IsEmpty());
  EXPECT_THAT(game.server.plugin_events, IsEmpty());
}

TEST(VoiceRange, IsClampedStoredAndAnnouncedToEveryoneWhoRunsScripts) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float asked;
    float stored;
    std::string payload;
  };
  // Finite values are clamped to 0.5 through 200. NaN and infinity fall back to the default 20, so
  // infinity does not become 200. The payload carries the stored value, not the one asked for.
  const Case cases[] = {
      {500.0f, 200.0f, "id=2;m=200"},   {0.01f, 0.5f, "id=2;m=0.5"},
      {37.25f, 37.25f, "id=2;m=37.25"}, {std::nanf(""), 20.0f, "id=2;m=20"},
      {inf, 20.0f, "id=2;m=20"},        {0.7f, 0.7f, "id=2;m=0.7"},  // the float's shortest form, not the double's
  };
  for (const Case& c : cases) {
    Game game;
    game.add(1);
    game.add(2);
    game.add(3, OLD_BUILD);
    const auto stored = set_voice_range(game.server, 2, c.asked);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.stored) << c.asked;
    EXPECT_EQ(game.server.voice->player_voice_range(2), c.stored);
    const auto heard_by_1 = game.taken<NetEvent>(1);
    ASSERT_EQ(heard_by_1.size(), 1u);
    EXPECT_EQ(heard_by_1[0], (NetEvent{"voice:range", c.payload}));
    EXPECT_EQ(game.taken<NetEvent>(2), heard_by_1) << "the player itself hears it too";
    EXPECT_THAT(game.taken<NetEvent>(3), IsEmpty());
  }
}

TEST(VoiceRange, IsNoneWithoutAVoiceServerAndNeedsNoJoinedPlayer) {
  Game without_voice(false);
  without_voice.add(1);
  // The player has joined, but with no voice server there is nowhere to keep a range, so nothing
  // is stored or announced.
  EXPECT_EQ(set_voice_range(without_voice.server, 1, 30.0f), std::nullopt);
  EXPECT_THAT(without_voice.taken<NetEvent>(1), IsEmpty());

  Game game;
  game.add(1);
  EXPECT_EQ(set_voice_range(game.server, 9, 30.0f), 30.0f);
  EXPECT_THAT(game.taken<NetEvent>(1), ElementsAre(NetEvent{"voice:range", "id=9;m=30"}));
}

TEST(PluginBacklog, EveryOperationSkipsAPlayerWithoutRoomAndCountsWhatItDropped) {
  // Player 2's client has stopped acknowledging: its connection holds the plugins' share.
  const auto stalled_game = [] {
    // Held by pointer so that returning it hands over the pointer and leaves the game in place;
    // its `server` reference and the players' connections stay valid.
    auto game = std::make_unique<Game>();
    game->add(1);
    game->add(2);
    // Events are queued one at a time until the limit is reached, so player 2 ends exactly at it
    // and the next plugin event is the first without room.
    Connection& connection = game->server.players.at(2).connection;
    while (connection.held_events() < PLUGIN_BACKLOG_LIMIT) connection.queue_event(ClockSync{1});
    return game;
  };
  struct Case {
    const char* what;
    std::function<void(Server&, std::size_t*)> run;
    std::size_t heard_by_1;  // events of the operation player 1 holds
  };
  // A net event or voice connect aimed at the full player fails, since that player is its only
  // receiver. Name and range changes succeed because the state changes even if the news is lost.
  // The name news about player 1 goes only to player 2, so player 1 holds nothing, while the range
  // news goes to both: one is held and one dropped.
  const Case cases[] = {
      {"net event", [](Server& s, std::size_t* d) { EXPECT_FALSE(send_net_event(s, 2, "a", "b", d)); }, 0},
      {"character name", [](Server& s, std::size_t* d) { EXPECT_TRUE(set_character(s, 1, "Bo", d)); }, 0},
      {"voice range", [](Server& s, std::size_t* d) { EXPECT_EQ(set_voice_range(s, 2, 30.0f, d), 30.0f); }, 1},
      {"voice connect", [](Server& s, std::size_t* d) { EXPECT_FALSE(voice_connect(s, 2, d)); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto game = stalled_game();
    std::size_t dropped = 0;
    c.run(game->server, &dropped);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(game->server.players.at(2).connection.held_events(), PLUGIN_BACKLOG_LIMIT);
    // The plugins' share runs out before the connection itself overflows, so a flood of plugin
    // events does not put the connection in that state.
    EXPECT_FALSE(game->server.players.at(2).connection.overflowed());
    EXPECT_EQ(game->held(1).size(), c.heard_by_1);
    EXPECT_EQ(game->tickets(), 0u) << "a ticket the client would never hear of";
  }

  // The state changes all the same; only the news is lost.
  auto game = stalled_game();
  ASSERT_TRUE(set_character(game->server, 1, "Bo"));
  EXPECT_EQ(game->server.players.at(1).character, "Bo");
  // Still the default, because player 2's range has not been set in this fresh game; the 30 read
  // afterwards must come from the call below.
  EXPECT_EQ(game->server.voice->player_voice_range(2), 20.0f);
  ASSERT_EQ(set_voice_range(game->server, 2, 30.0f), 30.0f);
  EXPECT_EQ(game->server.voice->player_voice_range(2), 30.0f);
  // Without a counter the bound holds just the same.
  EXPECT_FALSE(send_net_event(game->server, 2, "a", "b"));
  EXPECT_EQ(game->server.players.at(2).connection.held_events(), PLUGIN_BACKLOG_LIMIT);
}

TEST(VoiceAndRemoval, ARemovedPlayersTicketAndSessionDieWithIt) {
  Game game;
  game.add(1);
  game.add(2);
  ASSERT_TRUE(voice_connect(game.server, 1));
  // Cuts by fixed offsets: 12 characters up to the certificate, 64 hex digits, then 7 for
  // ";token=", so the token starts at 83. This relies on the default config giving "port=0"; a
  // longer port number would shift it.
  const std::string token = game.taken<NetEvent>(1).front().payload.substr(
      std::string("port=0;cert=").size() + 64 + std::string(";token=").size(), 32);
  const std::uint32_t session = game.voice.add_session(1);
  const std::uint32_t other = game.voice.add_session(2);
  // Fetched while the session still exists; the farewell message is read from this queue after the
  // removal.
  const auto queue = game.voice.queue_of(session);

  // The reason given here is not what voice clients see: the removed session is told "left the
  // game", and the other session gets the removal with an empty reason.
  remove_player(game.server, 1, "timed out", 1'000'000);
  EXPECT_FALSE(game.voice.has_session(session));
  EXPECT_THAT(drain(*queue), ElementsAre(MumbleMessage(mumble::UserRemove{session, "left the game"})));
  EXPECT_THAT(drain(*game.voice.queue_of(other)), ElementsAre(MumbleMessage(mumble::UserRemove{session, {}})));

  // A new player takes id 1 before the next tick: the old ticket signs nobody in.
  game.add(1);
  std::scoped_lock lock(game.voice.voice.state->mutex);
  EXPECT_EQ(take_voice_ticket(game.voice.voice.state->state, token, game.voice.clock->now()),
            std::unexpected(TicketRefusal::NotFound));
}

}  // namespace
}  // namespace orvane::test
