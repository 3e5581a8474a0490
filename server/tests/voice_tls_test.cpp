// The voice server over real TLS connections on loopback: sign-in, audio between clients,
// and what an ordinary client never sends: oversize frames, no reads at all, silence.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <variant>

#include "orvane-voice/voice_packet.h"
#include "orvane/version.h"
#include "server/tests/voice_live_fixture.h"
#include "server/voice/io_error.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::LiveVoice;
using test::SignedIn;
using test::VOICE_WAIT;
using ::testing::IsEmpty;

// Fills the payload with the low byte of the sequence number and encodes it with no session, as a
// client does. The session seen on the listening side therefore has to come from the server.
MumbleMessage audio(std::uint64_t sequence, std::size_t size = 40, std::uint8_t target = 0) {
  VoicePacket packet;
  packet.target = target;
  packet.sequence = sequence;
  packet.data.assign(size, static_cast<std::uint8_t>(sequence));
  return mumble::UDPTunnel{encode_voice_packet(packet, std::nullopt)};
}

// Leaves every field but self_mute unset. Sent after a burst of audio with `true`, it serves as
// the end marker that audio_until_marker waits for.
mumble::UserState self_mute(bool on) {
  mumble::UserState state;
  state.self_mute = on;
  return state;
}

// Audio the client receives until the self-mute announcement of `speaker`, which the server
// queues behind everything the speaker sent before it.
std::vector<VoicePacket> audio_until_marker(VoiceTestClient& client, std::uint32_t speaker) {
  std::vector<VoicePacket> heard;
  // VOICE_WAIT bounds the wait for each message, not for the whole loop, so a steady stream can
  // take longer in total. The loop ends without a marker once next() brings nothing more.
  while (auto message = client.next(VOICE_WAIT)) {
    if (const auto* tunnel = std::get_if<mumble::UDPTunnel>(&*message)) {
      // The flag selects the form that carries a session number, which audio() leaves out on the
      // way to the server.
      auto decoded = decode_voice_packet(tunnel->bytes, true);
      if (auto* a = std::get_if<decoded_voice::Audio>(&decoded)) heard.push_back(a->packet);
    } else if (const auto* state = std::get_if<mumble::UserState>(&*message)) {
      // Both conditions matter: another client's state must not end the count, and neither must an
      // unmute of the speaker, which arrives between the two counts of the budget test.
      if (state->session == speaker && state->self_mute.value_or(false)) return heard;
    }
  }
  // A non-fatal failure, so the caller still gets the packets heard so far and its own checks can
  // show how many arrived.
  ADD_FAILURE() << "no marker from session " << speaker;
  return heard;
}

TEST(VoiceOverTls, GreetsAnswersPingsAndSignsInWithTheTicket) {
  LiveVoice live;
  live.place(3, std::nullopt);
  auto client = live.connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->fingerprint(), live.voice.fingerprint_hex);
  // The server speaks first: nothing has been sent yet when its Version is expected.
  EXPECT_EQ(client->next(VOICE_WAIT),
            MumbleMessage(mumble::Version{0x10400, "OrvaneMP " + std::string(PROGRAM_VERSION), "windows", ""}));

  ASSERT_TRUE(client->send(mumble::Version{0x10500, "other", "linux", "6"}));  // ignored
  ASSERT_TRUE(client->send(mumble::Ping{0xDEADBEEF12345678}));
  // The very next message has to be the Ping, which also proves that the client's Version got no
  // answer. The value needs all 64 bits, so a narrowed timestamp would show.
  EXPECT_EQ(client->next(VOICE_WAIT), MumbleMessage(mumble::Ping{0xDEADBEEF12345678}));

  const std::string ticket = live.voice.issue_voice_ticket(3);
  // The typed name differs from the player's and the ticket is wrapped in blanks. Sign-in must
  // still succeed, and the name seen below must be p3, the one belonging to the ticket.
  ASSERT_TRUE(client->send(mumble::Authenticate{"typed name", " " + ticket + "\n", true}));
  std::vector<std::size_t> kinds;
  // Collects message kinds as variant indexes until PermissionQuery, the last of the welcome. A
  // missing one ends the test at the assertion inside the loop instead of looping on.
  while (kinds.empty() || kinds.back() != MumbleMessage(mumble::PermissionQuery{}).index()) {
    auto message = client->next(VOICE_WAIT);
    ASSERT_TRUE(message);
    kinds.push_back(message->index());
    if (const auto* own = std::get_if<mumble::UserState>(&*message)) {
      EXPECT_EQ(own->name, "p3");
    }
  }
  // Compared as a whole sequence, so a message that is missing, doubled or out of order fails the
  // test.
  const std::vector<std::size_t> welcome{
      MumbleMessage(mumble::CodecVersion{}).index(), MumbleMessage(mumble::ChannelState{}).index(),
      MumbleMessage(mumble::UserState{}).index(),    MumbleMessage(mumble::ServerSync{}).index(),
      MumbleMessage(mumble::ServerConfig{}).index(), MumbleMessage(mumble::PermissionQuery{}).index()};
  EXPECT_EQ(kinds, welcome);
  EXPECT_EQ(live.voice.voice_connected_players(), std::vector<std::uint8_t>{3});
}

TEST(VoiceOverTls, RefusesAWrongTicketWithOneRejectAndCloses) {
  LiveVoice live;
  auto client = live.connect();
  ASSERT_TRUE(client);
  // No ticket was issued in this test, so this well-formed one can match no player.
  ASSERT_TRUE(client->send(mumble::Authenticate{"x", "0123456789abcdef0123456789abcdef", true}));
  EXPECT_EQ(client->next_of<mumble::Reject>(VOICE_WAIT),
            (mumble::Reject{3, "This voice server takes OrvaneMP players only: type /voice on in the game."}));
  // An empty result alone could also be a time-out; closed() on the next line tells the two apart.
  EXPECT_EQ(client->next(VOICE_WAIT), std::nullopt);
  EXPECT_TRUE(client->closed());
  EXPECT_THAT(live.notices_once_idle(), IsEmpty());
}

TEST(VoiceOverTls, RoutesAudioToListenersInRangeOnlyStampedWithTheSpeaker) {
  LiveVoice live;
  // The listeners stand 19.5 and 20.5 from the speaker, each along a different axis, so the
  // hearing range must end between the two distances. The bindings follow the order of the list.
  auto [speaker, near, far] = live.place_and_sign_in({{1, std::array<double, 3>{0, 0, 0}},
                                                      {2, std::array<double, 3>{0, 19.5, 0}},
                                                      {3, std::array<double, 3>{0, 0, 20.5}}});
  ASSERT_TRUE(speaker.client && near.client && far.client);
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(speaker.client->send(audio(i)));
  ASSERT_TRUE(speaker.client->send(self_mute(true)));
  const auto heard = audio_until_marker(*near.client, speaker.session);
  // Fatal, because the lines below index the fifth packet.
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard[4].session, speaker.session);
  EXPECT_EQ(heard[4].sequence, 5u);
  // The distant client does get the speaker's mute state, just no audio. Waiting for that marker
  // shows the silence is real without sitting out a time-out.
  EXPECT_THAT(audio_until_marker(*far.client, speaker.session), IsEmpty());
}

TEST(VoiceOverTls, TheBudgetHoldsOverTheWire) {
  LiveVoice live;
  auto [speaker, listener] =
      live.place_and_sign_in({{1, std::array<double, 3>{0, 0, 0}}, {2, std::array<double, 3>{1, 0, 0}}});
  ASSERT_TRUE(speaker.client && listener.client);
  // The clock is not advanced during the burst, so nothing refills: of 150 packets the full budget
  // of 120 passes and the last 30 are dropped.
  for (std::uint64_t i = 0; i < 150; ++i) ASSERT_TRUE(speaker.client->send(audio(i)));
  ASSERT_TRUE(speaker.client->send(self_mute(true)));
  EXPECT_EQ(audio_until_marker(*listener.client, speaker.session).size(), 120u);
  // The unmute is not a marker for audio_until_marker, so the second count ends only at the mute
  // that follows the second burst.
  ASSERT_TRUE(speaker.client->send(self_mute(false)));
  // The first burst left the budget at 0. One second brings back 60, so 60 of the next 100 packets
  // pass.
  live.clock->advance(1s);
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(speaker.client->send(audio(i)));
  ASSERT_TRUE(speaker.client->send(self_mute(true)));
  EXPECT_EQ(audio_until_marker(*listener.client, speaker.session).size(), 60u);
}

TEST(VoiceOverTls, FramesAnOrdinaryClientNeverSendsEndTheConnectionWithTheirReason) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* notice;
  };
  // A frame is a two-byte type and a four-byte big-endian length, then the body. In the first case
  // the length 0x00040001 is 262145, one more than 256 KiB, and no body follows, so the header
  // alone must end the connection. In the second the one-byte body 0x0B is protobuf field 1 with
  // wire type 3, the start of a group.
  const Case cases[] = {
      {"a header announcing one byte too many", {0x00, 0x01, 0x00, 0x04, 0x00, 0x01}, "message of 262145 bytes"},
      {"a group field", {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0B}, "malformed protobuf"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, so a notice left by the first can't satisfy the second.
    LiveVoice live;
    live.place(1, std::nullopt);
    SignedIn signed_in = live.sign_in(1);
    ASSERT_TRUE(signed_in.client);
    ASSERT_TRUE(signed_in.client->send_bytes(c.bytes));
    EXPECT_TRUE(signed_in.client->wait_closed(VOICE_WAIT)) << c.what;
    // The notice is matched up to the colon because the client's port differs from run to run.
    EXPECT_TRUE(live.has_notice(std::string("voice: connection from Some(127.0.0.1:")) && live.has_notice(c.notice))
        << c.what;
    // The client can see the close before the server has forgotten the session, hence the wait.
    EXPECT_TRUE(eventually([&] { return !live.has_session(signed_in.session); })) << c.what;
  }
}

TEST(VoiceOverTls, AnOversizeTunnelIsDroppedWhileTheSessionGoesOn) {
  LiveVoice live;
  auto [speaker, listener] =
      live.place_and_sign_in({{1, std::array<double, 3>{0, 0, 0}}, {2, std::array<double, 3>{1, 0, 0}}});
  ASSERT_TRUE(speaker.client && listener.client);
  // One byte above the largest accepted tunnel; the next packet is exactly at the limit. Its 1016
  // bytes of audio gain one byte for type and target, one for the sequence 9 and two for the
  // length.
  ASSERT_TRUE(speaker.client->send(mumble::UDPTunnel{std::vector<std::uint8_t>(1021, 0x80)}));
  ASSERT_TRUE(speaker.client->send(audio(9, 1016)));  // 1020 bytes
  ASSERT_TRUE(speaker.client->send(self_mute(true)));
  const auto heard = audio_until_marker(*listener.client, speaker.session);
  // One packet heard means the oversize one was not passed on, and that the speaker was still
  // served after it.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].sequence, 9u);
}

TEST(VoiceOverTls, AClientThatNeverReadsIsCutOffAtTheUnsentLimit) {
  LiveVoice live;
  auto [speaker, deaf_ear] =
      live.place_and_sign_in({{1, std::array<double, 3>{0, 0, 0}}, {2, std::array<double, 3>{1, 0, 0}, 4096}});
  ASSERT_TRUE(speaker.client && deaf_ear.client);
  // From here on the listener only writes; the speaker keeps its budget full.
  const auto deadline = std::chrono::steady_clock::now() + VOICE_WAIT;
  std::uint64_t sequence = 0;
  while (live.has_session(deaf_ear.session) && std::chrono::steady_clock::now() < deadline) {
    // 100 packets stay under the budget of 120, so all of them are routed. That is 100,000 bytes
    // of audio a round, more than the 64 KiB limit, but socket buffers take up part of it, so
    // several rounds may be needed.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(speaker.client->send(audio(++sequence, 1000)));
    // The answer shows that the server has read the whole burst before the clock moves. Without it
    // the bursts could pile up and be charged to the wrong moment.
    ASSERT_TRUE(speaker.client->send(mumble::Ping{sequence}));
    ASSERT_TRUE(speaker.client->next_of<mumble::Ping>(VOICE_WAIT));
    // Keeps it from falling silent; fails once the server has cut it off.
    (void)deaf_ear.client->send(mumble::Ping{sequence});
    // Two seconds at 60 a second refill the whole budget of 120 for the next round.
    live.clock->advance(2s);
  }
  // The loop also ends at its real-time deadline, so this check decides which of the two happened.
  EXPECT_FALSE(live.has_session(deaf_ear.session));
  EXPECT_TRUE(live.has_notice("ended: the client does not read: 64 KiB wait to be sent"));
  EXPECT_TRUE(live.has_session(speaker.session));
}

TEST(VoiceOverTls, SilenceOfThirtySecondsEndsASessionAndPingsKeepItAlive) {
  LiveVoice live;
  auto [silent, pinging] = live.place_and_sign_in({{1}, {2}});
  ASSERT_TRUE(silent.client && pinging.client);
  // Seven steps of 5 s make 35 s, past the limit for the client that sends nothing, while the
  // other is never quiet for more than 5 s. Waiting for each answer makes sure the ping was
  // counted before the clock moves again.
  for (int i = 0; i < 7; ++i) {
    live.clock->advance(5s);
    ASSERT_TRUE(pinging.client->send(mumble::Ping{static_cast<std::uint64_t>(i)}));
    ASSERT_TRUE(pinging.client->next_of<mumble::Ping>(VOICE_WAIT));
  }
  EXPECT_TRUE(live.has_notice("ended: silent for 30 s"));
  EXPECT_TRUE(silent.client->wait_closed(VOICE_WAIT));
  EXPECT_TRUE(live.has_session(pinging.session));
}

TEST(VoiceOverTls, AClientThatNeverSignsInIsClosedWithoutAWord) {
  LiveVoice live;
  auto client = live.connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->next_of<mumble::Version>(VOICE_WAIT));
  // The answered Ping shows that the server is already serving this connection when the clock
  // jumps.
  ASSERT_TRUE(client->send(mumble::Ping{1}));
  ASSERT_TRUE(client->next_of<mumble::Ping>(VOICE_WAIT));
  // Just past the 15 s allowed for signing in.
  live.clock->advance(15s + 1ms);
  // Unlike a wrong ticket, which earns a Reject, running out of time brings no message at all
  // before the close.
  EXPECT_EQ(client->next(VOICE_WAIT), std::nullopt);
  EXPECT_TRUE(client->closed());
  EXPECT_THAT(live.notices_once_idle(), IsEmpty());
}

TEST(VoiceOverTls, AKickedSessionGetsItsReasonBeforeTheClose) {
  LiveVoice live;
  auto [kicked, other] = live.place_and_sign_in({{4}, {5}});
  ASSERT_TRUE(kicked.client && other.client);
  // Takes the player's id, whereas the UserRemove messages below name the session.
  live.voice.disconnect_voice_player(4);
  EXPECT_EQ(kicked.client->next_of<mumble::UserRemove>(VOICE_WAIT), (mumble::UserRemove{kicked.session, "voice off"}));
  EXPECT_TRUE(kicked.client->wait_closed(VOICE_WAIT));
  // The other client learns which session left, but the reason stays between the server and the
  // kicked client.
  EXPECT_EQ(other.client->next_of<mumble::UserRemove>(VOICE_WAIT), (mumble::UserRemove{kicked.session, ""}));
  // One connection, the other player's, is still open here, hence the 1.
  EXPECT_THAT(live.notices_once_idle(1), IsEmpty());
}

TEST(VoiceOverTls, ClientsThatGoAwayAreNotReported) {
  struct Case {
    const char* what;
    std::function<void(LiveVoice&)> leave;
  };
  const Case cases[] = {
      {"a clean TLS close after sign-in",
       [](LiveVoice& live) {
         live.place(1, std::nullopt);
         SignedIn signed_in = live.sign_in(1);
         signed_in.client->close_cleanly();
         EXPECT_TRUE(signed_in.client->wait_closed(VOICE_WAIT));
       }},
      {"a reset after sign-in",
       [](LiveVoice& live) {
         live.place(1, std::nullopt);
         // The arrow matters: this calls the client's own reset, which aborts the connection,
         // where a dot would only act on the handle that holds the client.
         live.sign_in(1).client->reset();
       }},
      {"a TCP connection without TLS",
       [](LiveVoice& live) {
         sockaddr_storage storage{};
         const auto length = static_cast<socklen_t>(live.address().to_sockaddr(storage));
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length), 0);
         // Waits until the server has counted the connection. If the socket closed earlier, the
         // idle check after the case could pass before the server ever saw it.
         EXPECT_TRUE(eventually([&] { return live.voice.live_connections->load() == 1; }));
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    LiveVoice live;
    c.leave(live);
    // Signed-in players must be gone first; the case without TLS never had one, so it passes here
    // at once.
    EXPECT_TRUE(eventually([&] { return live.voice.voice_connected_players().empty(); })) << c.what;
    EXPECT_THAT(live.notices_once_idle(), IsEmpty()) << c.what;
  }
}

// The ways the system reports a peer that vanished, which a loopback client cannot all provoke.
TEST(VoiceErrors, APeerThatVanishedIsQuietAndOtherFailuresAreReported) {
  for (const int error : {ECONNRESET, ECONNABORTED, EPIPE}) {
    EXPECT_TRUE(is_quiet_disconnect(os_voice_error(error))) << error;
  }
  // A time-out of the connection counts as worth reporting, unlike a reset by the peer.
  for (const int error : {ETIMEDOUT, EACCES, ENOMEM, EIO}) {
    EXPECT_FALSE(is_quiet_disconnect(os_voice_error(error))) << error;
  }
  EXPECT_TRUE(is_quiet_disconnect(VoiceError{VoiceError::Kind::UnexpectedEof, "closed"}));
  // Cutting off a client that does not read is the server's own decision, so it is reported even
  // though the connection ends just as surely.
  EXPECT_FALSE(is_quiet_disconnect(VoiceError{VoiceError::Kind::WriteZero, "the client does not read"}));
  EXPECT_EQ(os_voice_error(EPIPE).text, fmt::format("{} (os error {})", std::strerror(EPIPE), EPIPE));
}

TEST(VoiceOverTls, ConnectionsBeyondTheCapAreClosedAtOnce) {
  // The second argument caps the connections at two.
  LiveVoice live(16, 2);
  auto first = live.connect();
  auto second = live.connect();
  ASSERT_TRUE(first && second);
  // Both must be counted before the third arrives, or it could slip in under the cap. Neither has
  // signed in, so open connections count, not players.
  ASSERT_TRUE(eventually([&] { return live.voice.live_connections->load() == 2; }));
  auto third = VoiceTestClient::connect(live.address(), VOICE_WAIT);
  EXPECT_FALSE(third) << "the third connection got a TLS session";
  // Dropping the handle closes the first connection. The wait below lets the server free its place
  // before a new client tries for it.
  first.reset();
  EXPECT_TRUE(eventually([&] { return live.voice.live_connections->load() == 1; }));
  EXPECT_TRUE(live.connect());
}

}  // namespace
}  // namespace orvane
