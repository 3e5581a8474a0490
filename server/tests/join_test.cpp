/*
 * Sends Hello packets to an in-memory server core and checks the reply, the state left behind and
 * what the other players are sent. A hello ends in a Refuse, a Challenge or a Welcome; the tests
 * go through the order of the checks, the password exchange, name cleaning, clients that come
 * back, and the catch-up a new player gets. Time is the microsecond count passed with a call, and
 * random draws can be queued, so time-outs, nonces and tokens are exact. The server holds reliable
 * events until the client acknowledges them, so a test of later events first drains the earlier
 * ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "orvane-base/text.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;

// A packed version with the last number starting at bit 32 and the higher parts zero.
constexpr std::uint64_t VERSION_0_0_97 = std::uint64_t{97} << 32;
constexpr std::uint64_t VERSION_0_0_130 = std::uint64_t{130} << 32;

// Digests made from different fill bytes differ, and the same byte gives an equal one.
std::array<std::uint8_t, 32> digest_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> d{};
  d.fill(fill);
  return d;
}

// The server's connection to `id` takes everything the client has received so far as
// acknowledged.
void acknowledge(Server& server, std::uint8_t id, GameClient& client) {
  // A failed ASSERT leaves this helper alone; the calling test carries on.
  ASSERT_TRUE(server.players.at(id).connection.receive(over_the_wire(client.ack_packet())).has_value());
}

// The client takes and acknowledges everything the server holds for it, so that later
// checks see only what comes after.
void drain(Server& server, std::uint8_t id, GameClient& client) {
  // The order matters: the first acknowledgement settles what the client already took, then the
  // waiting events are handed over, and the second settles those. Without the last step they would
  // still be held as in flight.
  acknowledge(server, id, client);
  pending_for(server, id, client);
  acknowledge(server, id, client);
}

// Wire ids of everything the server's connection to `id` still holds, in sending order.
std::vector<std::uint8_t> held_kinds(const Server& server, std::uint8_t id) {
  std::vector<std::uint8_t> kinds;
  // Events sent but not yet acknowledged come before those not yet sent.
  const Connection& c = server.players.at(id).connection;
  for (const auto& [event_id, event] : c.in_flight()) kinds.push_back(event_wire_id(event));
  for (const auto& event : c.pending()) kinds.push_back(event_wire_id(event));
  return kinds;
}

bool holds_kind(const Server& server, std::uint8_t id, std::uint8_t wire_id) {
  const auto kinds = held_kinds(server, id);
  return std::find(kinds.begin(), kinds.end(), wire_id) != kinds.end();
}

// A reply outside any connection: with no token, sequence or acknowledgement numbers it cannot
// touch a session's state, and it carries no reliable events.
void expect_connectionless(const Outgoing& out, const SocketAddr& to) {
  EXPECT_EQ(out.to, to);
  EXPECT_EQ(out.packet.token, 0u);
  EXPECT_EQ(out.packet.seq, 0u);
  EXPECT_EQ(out.packet.ack, 0u);
  EXPECT_EQ(out.packet.ack_bits, 0u);
  EXPECT_TRUE(out.packet.events.empty());
}

// ---------------------------------------------------------------------------------------
// The join checks, in their order.

struct RefusalCase {
  std::string what;
  std::uint64_t server_version = VERSION_0_1_97;
  // Runs before the server is built, for settings; the next hook runs on the finished server, for
  // players and earlier packets.
  std::function<void(Config&)> configure = [](Config&) {};
  std::function<void(CoreFixture&)> before = [](CoreFixture&) {};
  // Built last, since a password proof needs the nonce that the server has just issued.
  std::function<Packet(CoreFixture&)> hello;
  RefuseReason reason;
  std::string text;
};

// Several cases would fail two checks at once, and the reason given shows which one runs first.
// The order is version, program digest, password, ban, player limit, name.
TEST(JoinChecks, RefusalsComeInOrderWithTheirReasonAndText) {
  const SocketAddr from = addr_v4(1, 5000);
  const std::vector<RefusalCase> cases = {
      {"client older than 0.0.69 on a 0.0.x server", VERSION_0_0_97, [](Config&) {}, [](CoreFixture&) {},
       [](CoreFixture&) {
         return hello_packet("Ann", {0, 0, 68});
       },
       RefuseReason::WrongVersion, "this server needs Orvane 0.0.69 or newer, you have 0.0.68: please update"},
      {"old client on a 0.1 server meets the version check", VERSION_0_1_97, [](Config&) {}, [](CoreFixture&) {},
       [](CoreFixture&) {
         // The same client as in the first case, but a 0.1 server answers with its own version
         // series instead of the oldest build it takes.
         return hello_packet("Ann", {0, 0, 68});
       },
       RefuseReason::WrongVersion, "server runs Orvane 0.1.x, you have 0.0.68"},
      {"other major version, before the digest", VERSION_0_1_97, [](Config& c) { c.exe_sha256 = digest_of(1); },
       [](CoreFixture&) {},
       [](CoreFixture&) {
         // The hello carries no digest although the server demands one, so a digest check that ran
         // first would answer WrongBuild.
         return hello_packet("Ann", {1, 1, 97});
       },
       RefuseReason::WrongVersion, "server runs Orvane 0.1.x, you have 1.1.97"},
      {"wrong program digest, before the password", VERSION_0_1_97,
       [](Config& c) {
         // The password is set as well and the hello has no proof for it; a password check that
         // ran first would answer with a challenge.
         c.exe_sha256 = digest_of(1);
         c.password = "pw";
       },
       [](CoreFixture&) {},
       [](CoreFixture&) {
         return hello_packet("Ann", {0, 1, 3}, {}, digest_of(2));
       },
       RefuseReason::WrongBuild, "your tarnic.exe differs from the server's (SHA-256)"},
      {"wrong password proof", VERSION_0_1_97, [](Config& c) { c.password = "pw"; },
       [&](CoreFixture& f) { deliver(f.core(), from, hello_packet("Ann"), 1); },
       [](CoreFixture& f) {
         // The proof has to be made for the nonce of the pending challenge, which the hello in the
         // previous hook created. With a nonce the server does not know, the answer would be a new
         // challenge and not a refusal.
         return hello_packet("Ann", {0, 1, 97}, password_proof("not pw", f.core().challenges.front().nonce));
       },
       RefuseReason::Password, "wrong password"},
      {"banned name, before the player limit", VERSION_0_1_97,
       [](Config& c) {
         // Zed alone fills this server, so the player limit would refuse the hello too. The ban is
         // stored in lower case and must match "  ANN " after trimming and ignoring case.
         c.perms.banned.insert("ann");
         c.max_players = 1;
       },
       [](CoreFixture& f) { add_player(f.core(), 1, "Zed", addr_v4(9, 1)); },
       [](CoreFixture&) { return hello_packet("  ANN "); }, RefuseReason::Password, "you are banned from this server"},
      {"full server names max_players, before the name check", VERSION_0_1_97, [](Config& c) { c.max_players = 2; },
       [](CoreFixture& f) {
         // Three players on a server for two: the text must give the configured limit, not the
         // number present. Ann is also taken, yet Full is the reason.
         add_player(f.core(), 1, "Ann", addr_v4(9, 1));
         add_player(f.core(), 2, "Bo", addr_v4(9, 2));
         add_player(f.core(), 3, "Cy", addr_v4(9, 3));
       },
       [](CoreFixture&) { return hello_packet("Ann"); }, RefuseReason::Full, "server is full (2 players)"},
      {"name taken ignoring case", VERSION_0_1_97, [](Config&) {},
       [](CoreFixture& f) { add_player(f.core(), 1, "Ann", addr_v4(9, 1)); },
       [](CoreFixture&) { return hello_packet("ANN"); }, RefuseReason::NameTaken, "the name \"ANN\" is taken"},
      {"taken name is quoted with escapes", VERSION_0_1_97, [](Config&) {},
       [](CoreFixture& f) { add_player(f.core(), 1, "Jo\"e\\", addr_v4(9, 1)); },
       [](CoreFixture&) { return hello_packet("jo\"E\\"); }, RefuseReason::NameTaken,
       "the name \"jo\\\"E\\\\\" is taken"},
      {"an empty name becomes player + id, which can be taken", VERSION_0_1_97, [](Config&) {},
       [](CoreFixture& f) { add_player(f.core(), 2, "Player1", addr_v4(9, 1)); },
       [](CoreFixture&) { return hello_packet(" "); }, RefuseReason::NameTaken, "the name \"player1\" is taken"},
  };

  // A fresh server for each case. In the last one id 2 is in use, so the newcomer would get id 1;
  // its blank name becomes player1, which Player1 already holds when case is ignored.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    c.configure(config);
    CoreFixture f(config, c.server_version);
    c.before(f);
    // Counted after the set-up, which may add players of its own.
    const std::size_t players_before = f.core().players.size();
    const auto out = deliver(f.core(), from, c.hello(f), 1'000'000);

    ASSERT_EQ(out.size(), 1u);
    expect_connectionless(out[0], from);
    EXPECT_EQ(out[0].packet.body, (Body{Refuse{static_cast<std::uint8_t>(c.reason), c.text}}));
    ASSERT_FALSE(f.core().events.empty());
    EXPECT_EQ(f.core().events.back(), (ServerEvent{server_event::Refused{from, c.reason, c.text}}));
    EXPECT_EQ(f.core().players.size(), players_before);
    // A refusal is logged as a server event but not announced to the players.
    EXPECT_TRUE(f.core().feed.empty());
  }
}

TEST(JoinChecks, ARefusalNamesItsReasonForTheLog) {
  EXPECT_EQ(refuse_reason_name(RefuseReason::WrongBuild), "WrongBuild");
  EXPECT_EQ(refuse_reason_name(RefuseReason::WrongVersion), "WrongVersion");
  EXPECT_EQ(refuse_reason_name(RefuseReason::Password), "Password");
  EXPECT_EQ(refuse_reason_name(RefuseReason::Full), "Full");
  EXPECT_EQ(refuse_reason_name(RefuseReason::NameTaken), "NameTaken");
}

// Only the first two version numbers have to match on a 0.1 server, so patch 3 is no obstacle once
// the digest is equal.
TEST(JoinChecks, AMatchingDigestAndADifferentPatchJoin) {
  Config config;
  config.exe_sha256 = digest_of(7);
  CoreFixture f(config);
  const auto out = deliver(f.core(), addr_v4(1, 1), hello_packet("Ann", {0, 1, 3}, {}, digest_of(7)), 5);
  ASSERT_NE(body_as<Welcome>(out), nullptr);
}

// ---------------------------------------------------------------------------------------
// The password challenge.

struct PasswordFixture : ::testing::Test {
  PasswordFixture() : f(make_config()) {}
  // Static, because it runs while the fixture's member is still being constructed from its result.
  static Config make_config() {
    Config c;
    c.password = "secret";
    return c;
  }
  // The nonce of a Challenge reply, which must be the only packet and connectionless.
  Nonce challenge_nonce(const std::vector<Outgoing>& out, const SocketAddr& to) {
    const auto* challenge = body_as<Challenge>(out);
    EXPECT_NE(challenge, nullptr) << "expected a Challenge";
    // A function that returns a value cannot use ASSERT, so the failure is noted above and a zero
    // nonce lets the test go on without reading a null pointer.
    if (!challenge) return {};
    expect_connectionless(out[0], to);
    return challenge->nonce;
  }
  CoreFixture f;
};

TEST_F(PasswordFixture, AnswersAFirstHelloWithAChallengeAndRepeatsThePendingNonce) {
  // The nonce is two draws laid out lowest byte first: the first draw ends in 00 and fills bytes 0
  // to 7, and the second ends in 08 and fills bytes 8 to 15.
  f.random->queued = {0x0706'0504'0302'0100ull, 0x0F0E'0D0C'0B0A'0908ull};
  GameClient ann(addr_v4(1, 1), "Ann");
  const Nonce expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  EXPECT_EQ(challenge_nonce(ann.hello(f.core(), 1), ann.addr), expected);
  // A repeated hello must get the same nonce; a new one would make a proof already on its way
  // worthless.
  EXPECT_EQ(challenge_nonce(ann.hello(f.core(), 2), ann.addr), expected);  // all-zero proof again
  EXPECT_EQ(f.core().challenges.size(), 1u);
  EXPECT_TRUE(f.core().events.empty());  // challenges are not logged

  const auto out = ann.hello(f.core(), 3, "secret", expected);
  const auto* welcome = body_as<Welcome>(out);
  ASSERT_NE(welcome, nullptr);
  EXPECT_TRUE(f.core().challenges.empty());
  // The accepted nonce moves from the challenge list to the player, where a repeated hello can
  // still be checked against it.
  EXPECT_EQ(f.core().players.at(welcome->id).nonce, expected);
}

TEST_F(PasswordFixture, AProofWithoutAKnownNonceIsChallengedNotRefused) {
  GameClient ann(addr_v4(1, 1), "Ann");
  // The server never issued this nonce, so it has nothing to check the proof against and asks
  // again instead of refusing.
  const auto out = ann.hello(f.core(), 1, "whatever", Nonce{9});
  challenge_nonce(out, ann.addr);
  EXPECT_TRUE(f.core().events.empty());
}

TEST_F(PasswordFixture, AWrongProofDropsTheChallenge) {
  GameClient ann(addr_v4(1, 1), "Ann");
  GameClient other(addr_v4(2, 1), "Bo");
  const Nonce first = challenge_nonce(ann.hello(f.core(), 1), ann.addr);
  // A second pending challenge, to show that a wrong proof removes the sender's own entry and
  // leaves others in place.
  challenge_nonce(other.hello(f.core(), 1), other.addr);

  // One wrong guess uses up the nonce, so each further guess needs a new challenge first.
  const auto refused = ann.hello(f.core(), 2, "guess", first);
  ASSERT_NE(body_as<Refuse>(refused), nullptr);
  ASSERT_EQ(f.core().challenges.size(), 1u);
  EXPECT_EQ(f.core().challenges.front().addr, other.addr);

  // Dropped: the right proof for the old nonce now only earns a new challenge.
  const Nonce second = challenge_nonce(ann.hello(f.core(), 3, "secret", first), ann.addr);
  EXPECT_NE(second, first);
  ASSERT_NE(body_as<Welcome>(ann.hello(f.core(), 4, "secret", second)), nullptr);
}

TEST_F(PasswordFixture, The65thChallengeEvictsTheOldest) {
  std::vector<GameClient> clients;
  std::vector<Nonce> nonces;
  for (std::uint16_t i = 0; i < 65; ++i) {
    // The clients share one IP and differ by port, so challenges are kept per full address.
    clients.emplace_back(addr_v4(1, static_cast<std::uint16_t>(1000 + i)), "p" + std::to_string(i));
    nonces.push_back(challenge_nonce(clients.back().hello(f.core(), 1), clients.back().addr));
  }
  // The list holds 64. The 65th hello, from client 64, pushes out client 0, which leaves client 1
  // as the oldest.
  ASSERT_EQ(f.core().challenges.size(), 64u);
  EXPECT_EQ(f.core().challenges.front().addr, clients[1].addr);
  EXPECT_EQ(f.core().challenges.back().addr, clients[64].addr);

  // The evicted client answers its old nonce: asked again with a new one, not refused.
  const Nonce again = challenge_nonce(clients[0].hello(f.core(), 2, "secret", nonces[0]), clients[0].addr);
  EXPECT_NE(again, nonces[0]);
  EXPECT_TRUE(f.core().events.empty());
  // Client 0's new challenge went to the back and pushed out client 1, so the size is unchanged
  // and client 2 is now the oldest.
  EXPECT_EQ(f.core().challenges.size(), 64u);
  EXPECT_EQ(f.core().challenges.front().addr, clients[2].addr);

  // The oldest still pending can join.
  ASSERT_NE(body_as<Welcome>(clients[2].hello(f.core(), 3, "secret", nonces[2])), nullptr);
}

TEST_F(PasswordFixture, AJoinedPlayerRepeatsItsProofOrIsChallengedAfresh) {
  GameClient ann(addr_v4(1, 1), "Ann");
  const Nonce nonce = challenge_nonce(ann.hello(f.core(), 1), ann.addr);
  const auto joined = ann.hello(f.core(), 2, "secret", nonce);
  ASSERT_NE(body_as<Welcome>(joined), nullptr);
  // Remembered to show that the repeat below draws no random numbers.
  const std::size_t draws = f.random->draws;

  // The challenge is gone from the list by now; the proof is accepted against the nonce kept with
  // the player.
  const auto again = ann.hello(f.core(), 3, "secret", nonce);
  ASSERT_NE(body_as<Welcome>(again), nullptr);
  EXPECT_EQ(body_as<Welcome>(again)->id, body_as<Welcome>(joined)->id);
  EXPECT_EQ(f.random->draws, draws);  // no new challenge, no new token
  EXPECT_TRUE(f.core().challenges.empty());

  // Without a proof even a joined address is challenged, since the hello alone does not show that
  // it is the same client. The session stays until a proof arrives.
  const Nonce fresh = challenge_nonce(ann.hello(f.core(), 4), ann.addr);
  EXPECT_NE(fresh, nonce);
  EXPECT_EQ(f.core().players.size(), 1u);  // still joined meanwhile
}

TEST_F(PasswordFixture, AVersionRefusalLeavesTheChallengePending) {
  GameClient ann(addr_v4(1, 1), "Ann");
  const Nonce nonce = challenge_nonce(ann.hello(f.core(), 1), ann.addr);
  // Same address, other version: the version check refuses before the proof is looked at, so the
  // nonce is not used up and still lets Ann join below.
  GameClient old_ann(ann.addr, "Ann", {0, 2, 0});
  ASSERT_NE(body_as<Refuse>(old_ann.hello(f.core(), 2, "secret", nonce)), nullptr);
  ASSERT_EQ(f.core().challenges.size(), 1u);
  ASSERT_NE(body_as<Welcome>(ann.hello(f.core(), 3, "secret", nonce)), nullptr);
}

// ---------------------------------------------------------------------------------------
// Names.

TEST(JoinNames, HelloNamesAreCleanedBeforeJoining) {
  struct Case {
    std::string hello;
    std::string joined;
  };
  // Blanks are trimmed first, then control characters are dropped, then the name is cut to 24
  // bytes, and an empty result becomes player plus the id. A character that would cross the limit
  // goes as a whole: 23 + 2 bytes leaves 23 and 22 + 3 leaves 22, while 21 + 3 is exactly 24 and
  // stays.
  const Case cases[] = {
      {"  Ann  ", "Ann"},
      {"An\tn", "Ann"},
      {"\t Ann \t", "Ann"},
      {"\xC2\xA0"
       "Ann",
       "Ann"},
      {"\x01 Ann", " Ann"},  // nothing is trimmed after the control characters go
      {"Ann \x7F", "Ann "},
      {"", "player1"},
      {"   ", "player1"},
      {"\x01\x02", "player1"},
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(23, 'a') + "\xC3\xA9", std::string(23, 'a')},      // a 2-byte character at 24..25
      {std::string(22, 'a') + "\xE2\x82\xAC", std::string(22, 'a')},  // a 3-byte character at 23..25
      {std::string(21, 'a') + "\xE2\x82\xAC", std::string(21, 'a') + "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_quote(c.hello));
    // A new server for each case, so that "Ann" is never taken and the free id is always 1, as in
    // player1.
    CoreFixture f;
    // Straight to the join: the codec already bounds names, the join must still hold.
    const auto out = handle_hello(f.core(), addr_v4(1, 1), Hello{c.hello, {}, {0, 1, 97}, {}}, 1);
    ASSERT_EQ(out.size(), 1u);
    const auto* welcome = std::get_if<Welcome>(&out[0].packet.body);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(f.core().players.at(welcome->id).name, c.joined);
  }
}

TEST(JoinNames, CleanJoinNameCutsOnACharacterBoundary) {
  EXPECT_EQ(clean_join_name(std::string(30, 'x'), PLAYER_NAME_BYTES), std::string(24, 'x'));
  // The first character takes 4 bytes, so 4 + 21 is one too many and a single b is cut.
  EXPECT_EQ(clean_join_name("\xF0\x9F\x98\x80" + std::string(21, 'b'), PLAYER_NAME_BYTES),
            "\xF0\x9F\x98\x80" + std::string(20, 'b'));
}

// The bytes C3 89 and C3 A9 are the upper and lower case of one accented letter. They count as
// different, while "mile" and "MILE" count as equal; a name that is merely the start of another
// does not match.
TEST(JoinNames, NameTakenIgnoresAsciiCaseOnly) {
  CoreFixture f;
  add_player(f.core(), 1, "\xC3\x89mile", addr_v4(1, 1));
  EXPECT_TRUE(name_taken(f.core().players, "\xC3\x89MILE"));
  EXPECT_FALSE(name_taken(f.core().players, "\xC3\xA9mile"));  // non-ASCII letters are not folded
  EXPECT_FALSE(name_taken(f.core().players, "\xC3\x89mil"));
}

// ---------------------------------------------------------------------------------------
// Rejoining.

TEST(Rejoin, AnotherNameFromTheSameAddressReplacesTheEarlierSession) {
  CoreFixture f;
  GameClient ann(addr_v4(1, 1), "Ann"), bo(addr_v4(2, 1), "Bo");
  ASSERT_EQ(join(f.core(), ann, 1), 1);
  ASSERT_EQ(join(f.core(), bo, 2), 2);
  // Empties what Bo is owed from the joins, so the rename's events come first in the later check.
  drain(f.core(), 2, bo);
  f.core().events.clear();

  GameClient anna(ann.addr, "Anna");
  // The earlier session is removed before the new one is set up, so id 1 is free again and Anna
  // gets it.
  ASSERT_EQ(join(f.core(), anna, 3'000'000), 1);
  EXPECT_EQ(f.core().players.at(1).name, "Anna");
  EXPECT_EQ(f.core().players.size(), 2u);
  EXPECT_THAT(f.core().events, ElementsAre(ServerEvent{server_event::Left{1, "rejoined under a new name", "Ann"}},
                                           ServerEvent{server_event::Joined{1, ann.addr, "Anna"}}));
  const auto for_bo = pending_for(f.core(), 2, bo);
  ASSERT_GE(for_bo.size(), 2u);
  // Both events name id 1, so the removal has to come first; the other way round Bo's client would
  // drop Anna straight after adding her.
  EXPECT_EQ(for_bo[0], ReliableEvent{RosterRemove{1}});
  EXPECT_EQ(for_bo[1], (ReliableEvent{RosterAdd{1, "Anna"}}));
  // Entries 0 and 1 are the two first joins; the rename adds one leaving and one joining.
  ASSERT_EQ(f.core().feed.size(), 4u);
  EXPECT_EQ(f.core().feed[2].text, "Ann left");
  EXPECT_EQ(f.core().feed[3].text, "Anna joined");
}

TEST(Rejoin, AnEarlierSessionReplacedByARefusedNameStaysRemoved) {
  Config config;
  config.perms.banned.insert("mallory");
  CoreFixture f(config);
  GameClient ann(addr_v4(1, 1), "Ann");
  ASSERT_EQ(join(f.core(), ann, 1), 1);
  f.core().events.clear();

  GameClient renamed(ann.addr, "Mallory");
  ASSERT_NE(body_as<Refuse>(renamed.hello(f.core(), 2'000'000)), nullptr);
  // The old session goes before the ban is checked, and the refusal does not bring it back: its
  // player and its address entry are both gone.
  EXPECT_TRUE(f.core().players.empty());
  EXPECT_TRUE(f.core().addr_index.empty());
  EXPECT_THAT(f.core().events, ElementsAre(ServerEvent{server_event::Left{1, "rejoined under a new name", "Ann"}},
                                           ServerEvent{server_event::Refused{ann.addr, RefuseReason::Password,
                                                                             "you are banned from this server"}}));
}

TEST(Rejoin, TheSameOrNoNameFromTheSameAddressIsWelcomedAgainWithTheOldRoster) {
  CoreFixture f;
  GameClient ann(addr_v4(1, 1), "Ann"), bo(addr_v4(2, 1), "Bo");
  join(f.core(), ann, 1);
  // Ann acknowledges nothing in this test, so her connection has not heard from her. That makes a
  // second hello a repeat of the first and keeps the token.
  const std::uint32_t token = f.core().players.at(1).connection.token();
  join(f.core(), bo, 2);
  const std::size_t events = f.core().events.size();

  // An empty name counts as no change of name; it does not turn Ann into player1.
  for (const char* name : {"Ann", ""}) {
    GameClient again(ann.addr, name);
    const auto out = again.hello(f.core(), 500);
    const auto* welcome = body_as<Welcome>(out);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->id, 1);
    EXPECT_TRUE(welcome->roster.empty());  // as at the join: nothing received on it yet
    EXPECT_EQ(out[0].packet.token, token);
    // A repeated hello counts as a sign of life and moves the time the player was last heard.
    EXPECT_EQ(f.core().players.at(1).last_heard_us, 500u);
  }
  // The repeats are neither logged nor announced as a leaving or a joining.
  EXPECT_EQ(f.core().events.size(), events);
  EXPECT_EQ(f.core().feed.size(), 2u);
}

TEST(Rejoin, AClientThatStartedOverGetsAFreshConnectionAndRoster) {
  CoreFixture f;
  GameClient ann(addr_v4(1, 1), "Ann"), bo(addr_v4(2, 1), "Bo");
  join(f.core(), ann, 1);
  join(f.core(), bo, 2);
  // State to tell the renewal apart: Bo's attributes have to be sent to Ann again, and Ann's
  // record of what was sent about Bo has to be cleared.
  f.core().players.at(2).attributes = std::vector<U32Pair>{{7, 8}};
  f.core().players.at(1).pvp_sent[2] = {1, 0};
  acknowledge(f.core(), 1, ann);  // the connection has heard from the client
  const std::uint32_t old_token = f.core().players.at(1).connection.token();

  // A hello on a connection that has already received packets means the client lost its state, so
  // it gets a new token, sequence numbers from 0 and the roster as it is now, with Bo in it.
  const auto out = ann.hello(f.core(), 9);
  const auto* welcome = body_as<Welcome>(out);
  ASSERT_NE(welcome, nullptr);
  EXPECT_THAT(welcome->roster, ElementsAre(RosterEntry{2, "Bo"}));
  EXPECT_NE(out[0].packet.token, old_token);
  EXPECT_EQ(out[0].packet.seq, 0u);
  EXPECT_TRUE(f.core().players.at(1).pvp_sent.empty());
  // The renewed connection carries only the catch-up, not the join's greeting.
  EXPECT_THAT(ann.take_welcome(out[0].packet), ElementsAre(ReliableEvent{PlayerAttributes{2, {{7, 8}}}}));
}

TEST(Rejoin, ASilentSessionWithTheSameNameFromTheSameIpIsReplaced) {
  CoreFixture f;
  GameClient ann(addr_v4(1, 5000), "Ann");
  // Last heard at 0, so the session counts as silent from 1'000'000 microseconds on; the hello at
  // 999'999 is one too early.
  join(f.core(), ann, 0);
  GameClient restarted(addr_v4(1, 6000), "ann");
  GameClient elsewhere(addr_v4(2, 5000), "ann");

  // Heard from within the last second: left alone, so the name is taken.
  ASSERT_NE(body_as<Refuse>(restarted.hello(f.core(), 999'999)), nullptr);
  // From another IP, never replaced.
  ASSERT_NE(body_as<Refuse>(elsewhere.hello(f.core(), 5'000'000)), nullptr);
  f.core().events.clear();

  // The refused hellos above did not count as hearing from Ann, so exactly one second of silence
  // is enough. The names match ignoring case, and the new session keeps the newcomer's spelling.
  ASSERT_EQ(join(f.core(), restarted, 1'000'000), 1);
  EXPECT_THAT(f.core().events, ElementsAre(ServerEvent{server_event::Left{1, "restarted (same name, same IP)", "Ann"}},
                                           ServerEvent{server_event::Joined{1, restarted.addr, "ann"}}));
  EXPECT_EQ(f.core().players.at(1).addr, restarted.addr);
  EXPECT_FALSE(f.core().addr_index.contains(ann.addr));
}

// ---------------------------------------------------------------------------------------
// What an accepted player and the others receive.

TEST(Accept, ANewPlayerGetsItsWelcomeThenTheCatchUpInOrder) {
  Config config;
  config.motd = "Welcome!";
  config.weather = 3;
  config.clock_start = 720;
  // Two real seconds make one game minute: Bob joins after 120 s, which is 60 minutes, so his
  // clock must read 720 + 60 = 780.
  config.seconds_per_minute = 2.0;
  CoreFixture f(config);
  f.core().plugins_enabled = true;
  f.core().weather_sync = WeatherSync{1, 2, 0.5f};
  // The last number of a state tells when it was reported: 3 for object 6 and 7 for object 5.
  // Object 6 must therefore be sent first although its key is the higher one.
  f.core().object_states.entries[{5, 0, 0, 0}] = {1, 2, 3, 1, 7};
  f.core().object_states.entries[{6, 0, 0, 0}] = {4, 5, 6, 2, 3};
  f.core().object_states.counter = 7;

  GameClient ann(addr_v4(1, 1), "Ann"), bob(addr_v4(2, 1), "Bob");
  ASSERT_EQ(join(f.core(), ann, 1), 1);
  // Clears what Ann is owed from her own join, so that the later check sees Bob's arrival alone.
  drain(f.core(), 1, ann);
  // Set after the join and without telling anyone, so Bob can learn of them through the catch-up
  // alone.
  f.core().players.at(1).attributes = std::vector<U32Pair>{{1, 2}};
  f.core().players.at(1).character = "Captain A";
  f.core().events.clear();
  f.core().plugin_events.clear();

  f.random->queued = {0xDEAD'0000'BEEFull};
  const auto out = bob.hello(f.core(), 120'000'000);
  const auto* welcome = body_as<Welcome>(out);
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(out[0].to, bob.addr);
  // The token is the low 32 bits of the draw: 0xDEAD0000BEEF leaves 0x0000BEEF.
  EXPECT_EQ(out[0].packet.token, 0xBEEFu);
  // The roster lists those who were there before; Bob himself is not in it.
  EXPECT_EQ(*welcome, (Welcome{2, 20, 120'000'000, {RosterEntry{1, "Ann"}}}));

  // Eight events travel with the welcome. The name of Ann's character does not and follows once
  // Bob has acknowledged these.
  EXPECT_THAT(bob.take_welcome(out[0].packet),
              ElementsAre(ReliableEvent{ChatLine{0, "Welcome!"}}, ReliableEvent{ClockSync{780}},
                          ReliableEvent{ServerWeather{3, 1.0f}}, ReliableEvent{WeatherSync{1, 2, 0.5f}},
                          ReliableEvent{PlayerAttributes{1, {{1, 2}}}}, ReliableEvent{WorldEvent{}},
                          ReliableEvent{NetEvent{}}, ReliableEvent{CharacterName{2, ""}}));
  acknowledge(f.core(), 2, bob);
  // The role list overtakes the ordinary event still waiting.
  const ReliableEvent roles = RoleList{{{1, 1}, {2, 1}}};
  EXPECT_THAT(pending_for(f.core(), 2, bob), ElementsAre(roles, ReliableEvent{CharacterName{1, "Captain A"}}));

  // The object states wait in the relay queue, oldest report first.
  EXPECT_THAT(f.core().players.at(2).relay_queue,
              ElementsAre(ReliableEvent{ObjectState{0, 6, 4, 5, 6, 2}}, ReliableEvent{ObjectState{0, 5, 1, 2, 3, 1}}));

  // Ann needs the roster entry before the role list, which already refers to id 2.
  EXPECT_THAT(pending_for(f.core(), 1, ann), ElementsAre(ReliableEvent{RosterAdd{2, "Bob"}}, roles));

  const Player& player = f.core().players.at(2);
  EXPECT_EQ(player.name, "Bob");
  EXPECT_EQ(player.build, (Version{0, 1, 97}));
  EXPECT_EQ(player.last_heard_us, 120'000'000u);
  // No password is set, so no challenge was issued and the nonce stays zero.
  EXPECT_EQ(player.nonce, Nonce{});
  EXPECT_EQ(f.core().addr_index.at(bob.addr), 2);
  EXPECT_EQ(f.core().now_us, 120'000'000u);
  EXPECT_EQ(f.core().feed.back(), (FeedEntry{120'000'000, 2, 1, "Bob joined"}));
  EXPECT_THAT(f.core().events, ElementsAre(ServerEvent{server_event::Joined{2, bob.addr, "Bob"}}));
  // The last field says whether the client's build takes net events; here it does.
  EXPECT_THAT(f.core().plugin_events, ElementsAre(PluginEvent{plugin_event::PlayerJoined{2, "Bob", true}}));
  // The server remembers the spelling of a name under its lower-case form.
  EXPECT_EQ(f.core().perms.display_name("bob"), "Bob");
}

TEST(Accept, WithoutPluginsNoPluginEventIsQueued) {
  CoreFixture f;
  GameClient ann(addr_v4(1, 1), "Ann");
  join(f.core(), ann, 1);
  EXPECT_TRUE(f.core().plugin_events.empty());
  // Ann's build may be new enough for net events, but with plugins off there is nothing to send
  // them for.
  EXPECT_FALSE(holds_kind(f.core(), 1, NetEvent::wire_id));
}

TEST(Accept, ClientBuildGatesDecideTheCatchUp) {
  struct Case {
    std::uint16_t patch;
    bool world_event;
    bool character_names;
    bool net_event;
    bool role_list;
  };
  // The patches stand on both sides of each limit: world events from 93, role lists from 100,
  // character names from 123 and net events from 124.
  const Case cases[] = {
      {92, false, false, false, false}, {93, true, false, false, false}, {99, true, false, false, false},
      {100, true, false, false, true},  {122, true, false, false, true}, {123, true, true, false, true},
      {124, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    // A 0.0.x server is needed because a 0.1 server would refuse these clients by version. Plugins
    // are on, or no net event would be sent to any build.
    CoreFixture f({}, VERSION_0_0_130);
    f.core().plugins_enabled = true;
    GameClient client(addr_v4(1, 1), "Ann", {0, 0, c.patch});
    ASSERT_EQ(join(f.core(), client, 1), 1);
    EXPECT_EQ(holds_kind(f.core(), 1, WorldEvent::wire_id), c.world_event);
    EXPECT_EQ(holds_kind(f.core(), 1, CharacterName::wire_id), c.character_names);
    EXPECT_EQ(holds_kind(f.core(), 1, NetEvent::wire_id), c.net_event);
    EXPECT_EQ(holds_kind(f.core(), 1, RoleList::wire_id), c.role_list);
    // The plugin event is queued for old builds too; its flag tells plugins whether the client can
    // take net events.
    EXPECT_THAT(f.core().plugin_events, ElementsAre(PluginEvent{plugin_event::PlayerJoined{1, "Ann", c.net_event}}));
  }
}

TEST(Accept, PlayersTakeTheLowestFreeIdAndDistinctTokens) {
  CoreFixture f;
  GameClient a(addr_v4(1, 1), "A"), b(addr_v4(2, 1), "B"), c(addr_v4(3, 1), "C");
  join(f.core(), a, 1);
  join(f.core(), b, 1);
  // Frees id 1 while b keeps id 2, so the lowest free id is below one in use.
  remove_player(f.core(), 1, "bye", 2);
  // The next token drawn is the one b holds: it must be skipped.
  f.random->queued = {f.core().players.at(2).connection.token(), 0x77};
  // The first draw equals b's token and is thrown away, and the second, 0x77, is taken. Two
  // players with one token could not be told apart by it.
  ASSERT_EQ(join(f.core(), c, 3), 1);
  EXPECT_EQ(f.core().players.at(1).connection.token(), 0x77u);
}

}  // namespace
}  // namespace orvane::test
