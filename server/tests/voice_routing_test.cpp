// Audio routing, the budget, self-mute and self-deafen, and sign-in, over the shared state
// without any connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "orvane-voice/voice_packet.h"
#include "server/tests/voice_fixture.h"
#include "server/voice/routing.h"
#include "server/voice/signin.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::VoiceFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Position = std::array<double, 3>;

// Builds the packet as a client sends it: with no session passed, the encoded form names no
// speaker. Routing has to add that itself. The defaults give an ordinary packet that listeners may
// hear.
std::vector<std::uint8_t> opus(std::uint8_t target = 0, std::uint64_t sequence = 7,
                               std::vector<std::uint8_t> data = {1, 2, 3}) {
  VoicePacket packet;
  packet.target = target;
  packet.sequence = sequence;
  packet.data = std::move(data);
  return encode_voice_packet(packet, std::nullopt);
}

// The voice fixture with players at positions and a session for each.
struct Room : VoiceFixture {
  // Player `player` at `at` (none: no position) with `range`; returns its session.
  std::uint32_t place(std::uint8_t player, std::optional<Position> at, float range = 20.0f) {
    // The list grows and is reported whole each time, because a report replaces the known players
    // and ends the sessions of those it leaves out. Reporting only the new player would kick the
    // ones placed earlier.
    reported.push_back(PlayerPosition{"p" + std::to_string(player), player, at});
    voice.update_voice_players(reported);
    voice.set_player_voice_range(player, range);
    return add_session(player);
  }

  // Works on the bare state, so it takes the state mutex itself; a caller must not already hold
  // it. The time comes from the fixture's clock, so the budget refills only when a test advances
  // that clock.
  void route(std::uint32_t sender, const std::vector<std::uint8_t>& payload) {
    std::scoped_lock lock(voice.state->mutex);
    route_voice_tunnel(voice.state->state, sender, payload, clock->now());
  }

  // An absent field means the client did not ask about it, which differs from asking for false.
  void self_state(std::uint32_t sender, std::optional<bool> mute, std::optional<bool> deaf) {
    mumble::UserState asked;
    asked.session = 999;  // whatever it says, it is the sender's own
    asked.self_mute = mute;
    asked.self_deaf = deaf;
    std::scoped_lock lock(voice.state->mutex);
    apply_self_state(voice.state->state, sender, asked);
  }

  double budget(std::uint32_t session) {
    std::scoped_lock lock(voice.state->mutex);
    return voice.state->state.sessions.at(session).budget;
  }

  // Counting empties the queue, so a second call sees only what arrived in between. Messages of
  // other kinds are thrown away uncounted, so a test that also needs those must drain the queue
  // itself.
  std::size_t audio_heard(std::uint32_t session) {
    std::size_t count = 0;
    for (const auto& message : drain(*queue_of(session))) count += std::holds_alternative<mumble::UDPTunnel>(message);
    return count;
  }

  // Everyone placed so far, in order; each call of place reports all of them again.
  std::vector<PlayerPosition> reported;
};

TEST(VoiceRouting, ReachesListenersWithinTheSpeakersRangeTheEdgeIncluded) {
  struct Case {
    const char* what;
    Position listener;
    float speaker_range;
    float listener_range;
    bool heard;
  };
  // The edge counts as inside. In three dimensions (6, 6, 7) lies exactly 11 away, as 121 is 11
  // squared, while 7.01 on the last axis makes 121.1401 and falls outside. The listener's own
  // range is varied against the expected result to show that it plays no part.
  const Case cases[] = {
      {"exactly at the range", {20, 0, 0}, 20, 20, true},
      {"a millimetre beyond, its own range larger", {20.001, 0, 0}, 20, 200, false},
      {"in three dimensions, inside", {6, 6, 7}, 11, 0.5, true},  // 36+36+49 = 121
      {"in three dimensions, outside", {6, 6, 7.01}, 11, 200, false},
      {"on the same spot", {0, 0, 0}, 0.5, 0.5, true},
  };
  for (const Case& c : cases) {
    // A fresh room for each case, so no player, session or spent budget carries over.
    Room room;
    const auto speaker = room.place(1, Position{0, 0, 0}, c.speaker_range);
    const auto listener = room.place(2, c.listener, c.listener_range);
    drain(*room.queue_of(listener));
    room.route(speaker, opus());
    EXPECT_EQ(room.audio_heard(listener), c.heard ? 1u : 0u) << c.what;
    // The speaker is at distance zero from itself and thus within its own range, but must still be
    // left out of the listeners.
    EXPECT_EQ(room.audio_heard(speaker), 0u) << c.what;
  }
}

TEST(VoiceRouting, HearingDependsOnTheSpeakersRangeOnly) {
  Room room;
  const auto a = room.place(1, Position{0, 0, 0}, 10);
  const auto b = room.place(2, Position{0, 20, 0}, 50);
  drain(*room.queue_of(a));
  drain(*room.queue_of(b));
  // The two stand 20 apart. The range of 10 does not reach the other player, the range of 50 does,
  // so audio passes in one direction only.
  room.route(a, opus());
  room.route(b, opus());
  EXPECT_EQ(room.audio_heard(b), 0u);
  EXPECT_EQ(room.audio_heard(a), 1u);
}

TEST(VoiceRouting, StampsTheSpeakersSessionAndKeepsThePacket) {
  Room room;
  const auto speaker = room.place(1, Position{0, 0, 0});
  const auto listener = room.place(2, Position{1, 0, 0});
  // Empties the queue first, because the check below expects exactly one message, not just one of
  // audio.
  drain(*room.queue_of(listener));
  VoicePacket sent;
  // Every optional part of the packet is filled in, so a router that rebuilt it and lost the
  // terminator, the position bytes or a sequence above one byte would fail the comparison.
  sent.sequence = 300;
  sent.data = {9, 8, 7, 6};
  sent.terminator = true;
  sent.position = std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  room.route(speaker, encode_voice_packet(sent, std::nullopt));
  const auto heard = drain(*room.queue_of(listener));
  ASSERT_EQ(heard.size(), 1u);
  // The relayed form carries a session, unlike the one that was sent, so it is decoded with the
  // other setting of the flag. The session must be the only difference from the packet sent.
  const auto decoded = decode_voice_packet(std::get<mumble::UDPTunnel>(heard[0]).bytes, true);
  VoicePacket expected = sent;
  expected.session = speaker;
  EXPECT_EQ(decoded, DecodedVoicePacket(decoded_voice::Audio{expected}));
}

TEST(VoiceRouting, DropsWhatNobodyShouldHear) {
  struct Case {
    const char* what;
    std::optional<Position> speaker_at;
    std::vector<std::uint8_t> payload;
    bool listener_deaf;
  };
  std::vector<std::uint8_t> speex = opus();
  // The top three bits of the first byte hold the packet type and the low five the target. Only
  // the type is replaced, here with 2, so the codec is the sole reason for the drop.
  speex[0] = static_cast<std::uint8_t>((2 << 5) | (speex[0] & 0x1F));
  std::vector<std::uint8_t> cut = opus(0, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The length inside the packet still says ten bytes of audio, but only nine are left.
  cut.pop_back();
  const Case cases[] = {
      {"a speaker without a position", std::nullopt, opus(), false},
      {"a deafened listener", Position{0, 0, 0}, opus(), true},
      {"a voice target", Position{0, 0, 0}, opus(2), false},
      {"another codec", Position{0, 0, 0}, speex, false},
      {"a cut packet", Position{0, 0, 0}, cut, false},
      {"an empty packet", Position{0, 0, 0}, {}, false},
  };
  // The listener stands one unit from the speaker, inside the default range of 20, so distance
  // cannot explain a drop. Each case has a single reason for the silence.
  for (const Case& c : cases) {
    Room room;
    const auto speaker = room.place(1, c.speaker_at);
    const auto listener = room.place(2, Position{1, 0, 0});
    // Goes through the same rules as a client's request instead of setting the flag directly, so
    // this also shows that a requested deafen takes effect in routing.
    if (c.listener_deaf) room.self_state(listener, std::nullopt, true);
    drain(*room.queue_of(listener));
    drain(*room.queue_of(speaker));
    room.route(speaker, c.payload);
    EXPECT_EQ(room.audio_heard(listener), 0u) << c.what;
    EXPECT_EQ(room.audio_heard(speaker), 0u) << c.what;
  }
}

TEST(VoiceRouting, PingsComeBackUnchangedAndLoopbackReturnsStamped) {
  Room room;
  // The speaker has no position on purpose: pings and loopback concern only the sender and must
  // work before the game has placed the player.
  const auto speaker = room.place(1, std::nullopt);
  const auto listener = room.place(2, Position{1, 0, 0});
  drain(*room.queue_of(speaker));
  drain(*room.queue_of(listener));
  // The first byte, 0x20, has type 1 in its top three bits, which marks a ping. The rest is
  // expected back byte for byte, with no session stamped in.
  const std::vector<std::uint8_t> ping{0x20, 0xF0, 0x12, 0x34, 0x56, 0x78, 0xEE};
  room.route(speaker, ping);
  room.route(speaker, opus(LOOPBACK_TARGET, 5, {4, 4}));
  const auto back = drain(*room.queue_of(speaker));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], MumbleMessage(mumble::UDPTunnel{ping}));
  VoicePacket looped;
  looped.target = LOOPBACK_TARGET;
  looped.sequence = 5;
  looped.data = {4, 4};
  // Loopback takes the path of relayed audio: it is encoded again with the speaker's own session,
  // so the client gets the same form as it would from another player.
  EXPECT_EQ(back[1], MumbleMessage(mumble::UDPTunnel{encode_voice_packet(looped, speaker)}));
  EXPECT_EQ(room.audio_heard(listener), 0u);
}

TEST(VoiceBudget, LetsABurstOf120ThenSixtyASecond) {
  Room room;
  const auto speaker = room.place(1, Position{0, 0, 0});
  const auto listener = room.place(2, Position{1, 0, 0});
  drain(*room.queue_of(listener));
  // The clock stands still during the loop, so nothing refills: of 150 packets the first 120 pass
  // and 30 are dropped. The 120 also stay below the queue length at which waiting audio is
  // trimmed, so the count measures the budget alone.
  for (int i = 0; i < 150; ++i) room.route(speaker, opus());
  EXPECT_EQ(room.audio_heard(listener), 120u);
  room.clock->advance(1s);
  // One second earns 60 packets on top of an empty budget, so 40 of these 100 are dropped.
  for (int i = 0; i < 100; ++i) room.route(speaker, opus());
  EXPECT_EQ(room.audio_heard(listener), 60u);
  // At 60 a second this would earn 60000, yet only 120 may be saved up.
  room.clock->advance(1000s);
  for (int i = 0; i < 200; ++i) room.route(speaker, opus());
  EXPECT_EQ(room.audio_heard(listener), 120u) << "the budget is capped";
}

TEST(VoiceBudget, IsSpentOnlyByAudioThatMayBeSent) {
  Room room;
  const auto unplaced = room.place(1, std::nullopt);
  // A new session starts with 120 and the clock does not move, so one routed packet leaves exactly
  // 119 and the doubles can be compared directly.
  room.route(unplaced, opus());
  EXPECT_EQ(room.budget(unplaced), 119.0) << "a speaker nobody hears still spends";

  const auto muted = room.place(2, Position{0, 0, 0});
  // A muted sender's packet is dropped before the budget is touched.
  room.self_state(muted, true, std::nullopt);
  room.route(muted, opus());
  EXPECT_EQ(room.budget(muted), 120.0);

  const auto big = room.place(3, Position{0, 0, 0});
  // The encoding adds four bytes here: the header, the sequence and two for a length above 127. So
  // 1017 bytes of data make a packet of 1021, one over the limit, which is refused without
  // spending. The assertion below guards this sum, should the encoding change.
  std::vector<std::uint8_t> oversize = opus(0, 1, std::vector<std::uint8_t>(1021 - 4, 0x55));
  ASSERT_EQ(oversize.size(), 1021u);
  room.route(big, oversize);
  EXPECT_EQ(room.budget(big), 120.0);
  room.route(big, opus(0, 1, std::vector<std::uint8_t>(1020 - 4, 0x55)));
  EXPECT_EQ(room.budget(big), 119.0) << "1020 bytes are routed";
}

TEST(VoiceSelfState, FollowsTheMuteAndDeafenRules) {
  struct Case {
    const char* what;
    bool mute_before, deaf_before;
    std::optional<bool> mute, deaf;
    std::optional<std::pair<bool, bool>> announced;  // none: nothing announced
  };
  // Deafening wins over a mute off in the same request, since a deaf user is also muted. The
  // reverse is not symmetric: ending the deafness leaves the mute on unless the request clears it
  // as well, and unmuting alone leaves the deafness on.
  const Case cases[] = {
      {"neither field", true, false, std::nullopt, std::nullopt, std::nullopt},
      {"mute on", false, false, true, std::nullopt, std::pair{true, false}},
      {"mute off while deaf", true, true, false, std::nullopt, std::pair{false, true}},
      {"deaf on mutes too, even against a mute off", false, false, false, true, std::pair{true, true}},
      {"deaf off keeps the mute", true, true, std::nullopt, false, std::pair{true, false}},
      {"deaf off with mute off", true, true, false, false, std::pair{false, false}},
  };
  for (const Case& c : cases) {
    Room room;
    const auto sender = room.place(1, std::nullopt);
    const auto other = room.place(2, std::nullopt);
    {
      // Sets the starting flags directly, so nothing is announced. The inner scope frees the mutex
      // before self_state locks it again.
      std::scoped_lock lock(room.voice.state->mutex);
      auto& session = room.voice.state->state.sessions.at(sender);
      session.self_mute = c.mute_before;
      session.self_deaf = c.deaf_before;
    }
    drain(*room.queue_of(sender));
    drain(*room.queue_of(other));
    room.self_state(sender, c.mute, c.deaf);
    if (!c.announced) {
      EXPECT_THAT(drain(*room.queue_of(other)), IsEmpty()) << c.what;
      continue;
    }
    mumble::UserState expected;
    // The request named session 999, so finding the sender here proves that the named one was
    // ignored. Both flags are announced even when the request held just one.
    expected.session = sender;
    expected.self_mute = c.announced->first;
    expected.self_deaf = c.announced->second;
    EXPECT_THAT(drain(*room.queue_of(other)), ElementsAre(MumbleMessage(expected))) << c.what;
    // The sender is told too, which is how it learns of a mute that came along with a deafen.
    EXPECT_THAT(drain(*room.queue_of(sender)), ElementsAre(MumbleMessage(expected))) << c.what;
  }
}

// Sign-in over the state alone.
struct Desk : VoiceFixture {
  std::variant<VoiceSignIn, mumble::Reject> sign_in(std::string_view password) {
    return authenticate_voice_user(voice, password);
  }
  // Returns 0 after a failed expectation rather than stopping, because the ASSERT macros cannot be
  // used in a function that returns a value.
  std::uint32_t signed_in(std::string_view password) {
    auto outcome = sign_in(password);
    EXPECT_TRUE(std::holds_alternative<VoiceSignIn>(outcome));
    return std::holds_alternative<VoiceSignIn>(outcome) ? std::get<VoiceSignIn>(outcome).session : 0;
  }
  mumble::Reject rejected(std::string_view password) {
    auto outcome = sign_in(password);
    EXPECT_TRUE(std::holds_alternative<mumble::Reject>(outcome));
    return std::holds_alternative<mumble::Reject>(outcome) ? std::get<mumble::Reject>(outcome) : mumble::Reject{};
  }
};

// The announcement expected for a signed-in player: channel 0, and the player id carried in the
// comment field.
mumble::UserState user_state(std::uint32_t session, std::string name, std::uint8_t player, bool mute = false,
                             bool deaf = false) {
  mumble::UserState state;
  state.session = session;
  state.name = std::move(name);
  state.channel_id = 0;
  state.self_mute = mute;
  state.self_deaf = deaf;
  state.comment = "orvane:" + std::to_string(player);
  return state;
}

TEST(VoiceSignIn, RefusesWithTheTicketsTypeAndText) {
  Desk desk;
  const std::string used = desk.voice.issue_voice_ticket(1);
  desk.signed_in(used);
  const std::string late = desk.voice.issue_voice_ticket(2);
  // One millisecond past the 180 seconds a ticket lasts. The first ticket is just as old by now,
  // but it was consumed by its sign-in, so it counts as unknown and not as expired.
  desk.clock->advance(180s + 1ms);
  const std::string not_found = "This voice server takes OrvaneMP players only: type /voice on in the game.";
  EXPECT_EQ(desk.rejected(used), (mumble::Reject{3, not_found}));
  EXPECT_EQ(desk.rejected("nonsense"), (mumble::Reject{3, not_found}));
  EXPECT_EQ(desk.rejected(late), (mumble::Reject{3, "That voice ticket ran out: type /voice on again."}));
  EXPECT_EQ(desk.rejected(late), (mumble::Reject{3, not_found})) << "an expired ticket is consumed too";
}

TEST(VoiceSignIn, CountsThePlayersOwnOlderSessionWhenFull) {
  Desk desk;
  desk.voice.max_users = 2;
  desk.signed_in(desk.voice.issue_voice_ticket(1));
  desk.signed_in(desk.voice.issue_voice_ticket(2));
  // Player 1 would replace its own session, leaving the total at two, but the limit is checked
  // with the old session still counted. The refusal comes before any kick, so both sessions
  // remain.
  EXPECT_EQ(desk.rejected(desk.voice.issue_voice_ticket(1)), (mumble::Reject{6, "The voice server is full."}));
  EXPECT_EQ(desk.voice.voice_connected_players().size(), 2u);
}

TEST(VoiceSignIn, WelcomesWithTheChannelTheOthersAndTheServersSettings) {
  Desk desk;
  desk.voice.max_users = 5;
  // The second player has an empty name, for which the announcements below fall back to the player
  // id: "player7".
  desk.voice.update_voice_players({{"Ann", 4, std::nullopt}, {"", 7, std::nullopt}});
  const auto ann = desk.signed_in(desk.voice.issue_voice_ticket(4));
  {
    std::scoped_lock lock(desk.voice.state->mutex);
    // Changes the flag after the sign-in, so the welcome must describe the others as they are now.
    desk.voice.state->state.sessions.at(ann).self_mute = true;
  }
  drain(*desk.queue_of(ann));
  auto outcome = desk.sign_in(desk.voice.issue_voice_ticket(7));
  ASSERT_TRUE(std::holds_alternative<VoiceSignIn>(outcome));
  const VoiceSignIn& newcomer = std::get<VoiceSignIn>(outcome);
  EXPECT_EQ(newcomer.session, ann + 1);
  // The order matters to the client: the channel comes before the users placed in it, the others
  // before the newcomer itself, and the sync after all of them. The 5 in the server config is the
  // user limit set above.
  EXPECT_THAT(
      drain(*newcomer.queue),
      ElementsAre(
          MumbleMessage(mumble::CodecVersion{-2147483637, 0, true, true}),
          MumbleMessage(mumble::ChannelState{0, std::nullopt, "OrvaneMP", "Proximity voice: hold V to talk."}),
          MumbleMessage(user_state(ann, "Ann", 4, true)), MumbleMessage(user_state(newcomer.session, "player7", 7)),
          MumbleMessage(mumble::ServerSync{newcomer.session, 72000, "OrvaneMP proximity voice. Hold V to talk.", 14}),
          MumbleMessage(mumble::ServerConfig{72000, "", false, 0, 5}),
          MumbleMessage(mumble::PermissionQuery{0, 14, false})));
  EXPECT_THAT(drain(*desk.queue_of(ann)), ElementsAre(MumbleMessage(user_state(newcomer.session, "player7", 7))));
}

TEST(VoiceSignIn, ASecondSignInEndsTheFirstBeforeTheOthersSeeTheNewcomer) {
  Desk desk;
  desk.voice.update_voice_players({{"Ann", 1, std::nullopt}, {"Bob", 2, std::nullopt}});
  const auto first = desk.signed_in(desk.voice.issue_voice_ticket(1));
  const auto bob = desk.signed_in(desk.voice.issue_voice_ticket(2));
  // Kept before the second sign-in, which takes the session out of the map; the shared queue can
  // still be read afterwards.
  const auto first_queue = desk.queue_of(first);
  drain(*first_queue);
  drain(*desk.queue_of(bob));
  const auto second = desk.signed_in(desk.voice.issue_voice_ticket(1));
  EXPECT_GT(second, bob) << "ids are never reused";
  EXPECT_FALSE(desk.has_session(first));
  // The reason goes only to the session being ended; the others get the same removal with an empty
  // one. They must see it before the newcomer, or Ann would be listed twice for a moment.
  EXPECT_THAT(drain(*first_queue), ElementsAre(MumbleMessage(mumble::UserRemove{first, "signed in again"})));
  EXPECT_THAT(drain(*desk.queue_of(bob)),
              ElementsAre(MumbleMessage(mumble::UserRemove{first, ""}), MumbleMessage(user_state(second, "Ann", 1))));
}

}  // namespace
}  // namespace orvane
