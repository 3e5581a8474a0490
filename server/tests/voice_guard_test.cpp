// What one address may hold of the voice listener: its connections that have not signed in,
// its connect rate, its TLS handshake time and its console lines (refusals and connections that
// ended badly alike); which waiting connection a full room gives up for a newcomer; and that
// players signing in from the same address are not held back by any of it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/tests/voice_live_fixture.h"
#include "server/voice/listener.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::LiveVoice;
using test::SignedIn;
using test::VOICE_WAIT;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t SECOND_US = 1'000'000;
// A start far from 0, so that "a minute ago" is a time too.
constexpr std::uint64_t T0 = 1000 * SECOND_US;

SocketAddr v4(std::uint8_t last, std::uint16_t port) { return SocketAddr::v4({10, 0, 0, last}, port); }

SocketAddr v6(std::uint8_t network, std::uint8_t host, std::uint16_t port) {
  return SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, network, 0, 0, 0, 0, 0, 0, 0, host}, port);
}

// The share and room of a server with the default 16 voice users.
constexpr std::uint32_t SHARE = 16;
constexpr std::uint32_t ROOM = SHARE + EXTRA_VOICE_CONNECTIONS;

// Admits from `peer` and ends it at once: the rate counts, the waiting share does not.
bool connect_and_leave(VoiceAddressGuard& guard, const SocketAddr& peer, std::uint64_t now_us) {
  const auto decision = guard.admit(peer, now_us);
  if (!decision.refusal) guard.ended(*decision.hold);
  return !decision.refusal;
}

// Admits from `peer` and keeps the hold (none when refused).
std::shared_ptr<VoiceHold> admit_held(VoiceAddressGuard& guard, const SocketAddr& peer, std::uint64_t now_us) {
  auto decision = guard.admit(peer, now_us);
  EXPECT_EQ(decision.refusal.has_value(), decision.hold == nullptr);
  return decision.hold;
}

TEST(VoiceAddressGuard, AnAddressHoldsOnlyItsShareOfWaitingConnections) {
  struct Case {
    const char* what;
    SocketAddr first;
    SocketAddr other;
    bool same_holder;
  };
  const SocketAddr mapped =
      SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2}, 3000);
  const SocketAddr mapped_other =
      SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3}, 3000);
  const Case cases[] = {
      {"another port of the same IPv4 address", v4(2, 1000), v4(2, 2000), true},
      {"another IPv4 address", v4(2, 1000), v4(3, 1000), false},
      {"another host in the same IPv6 /64", v6(1, 1, 1000), v6(1, 2, 1000), true},
      {"another IPv6 /64", v6(1, 1, 1000), v6(2, 1, 1000), false},
      {"the IPv4-mapped form of the same IPv4 address", v4(2, 1000), mapped, true},
      {"the IPv4-mapped form of another IPv4 address", mapped, mapped_other, false},
  };
  for (const Case& c : cases) {
    VoiceAddressGuard guard(SHARE, ROOM);
    std::vector<std::shared_ptr<VoiceHold>> holds;
    for (std::uint32_t n = 0; n < SHARE; ++n) {
      holds.push_back(admit_held(guard, c.first, T0));
      ASSERT_TRUE(holds.back()) << c.what << ", connection " << n;
    }
    // Past the burst too, so that the share and not the rate refuses.
    const std::uint64_t later = T0 + 2 * SECOND_US;
    EXPECT_EQ(guard.admit(c.first, later).refusal, VoiceRefusal::TooManyWaiting) << c.what;
    const auto other = guard.admit(c.other, later);
    EXPECT_EQ(other.refusal.has_value(), c.same_holder) << c.what;
    if (!other.refusal) guard.ended(*other.hold);
    // One that ends makes room for the next; one that signs in no longer counts.
    guard.ended(*holds.back());
    holds.pop_back();
    EXPECT_TRUE(admit_held(guard, c.first, later)) << c.what;
    EXPECT_TRUE(guard.begin_sign_in(*holds.front())) << c.what;
    EXPECT_TRUE(admit_held(guard, c.first, later)) << c.what;
    EXPECT_EQ(guard.waiting(c.first), SHARE) << c.what;
  }
  EXPECT_EQ(address_holder_text(mapped), "10.0.0.2");
}

TEST(VoiceAddressGuard, NewConnectionsBeyondTheRateAreRefusedUntilItRefills) {
  struct Case {
    std::uint32_t share;
    int burst;
  };
  // The burst is never below the share: a whole share may connect at the same moment.
  for (const Case c : {Case{SHARE, static_cast<int>(VOICE_CONNECT_BURST)}, Case{4, 16}, Case{40, 40}}) {
    VoiceAddressGuard guard(c.share, 1000);
    for (int n = 0; n < c.burst; ++n) EXPECT_TRUE(connect_and_leave(guard, v4(2, 1000), T0)) << c.share << ": " << n;
    EXPECT_EQ(guard.admit(v4(2, 1000), T0).refusal, VoiceRefusal::TooFast) << c.share;
    EXPECT_TRUE(connect_and_leave(guard, v4(3, 1000), T0)) << "another address has its own rate";
    // Half a second brings one back at 2 a second, and only one.
    const std::uint64_t later = T0 + static_cast<std::uint64_t>(SECOND_US / VOICE_CONNECTS_PER_SECOND);
    EXPECT_TRUE(connect_and_leave(guard, v4(2, 1000), later)) << c.share;
    EXPECT_EQ(guard.admit(v4(2, 1000), later).refusal, VoiceRefusal::TooFast) << c.share;
  }
}

TEST(VoiceAddressGuard, AFullRoomEvictsTheOldestWaitingConnectionOfTheBiggestHolder) {
  constexpr std::uint32_t room = 6;
  VoiceAddressGuard guard(SHARE, room);
  const SocketAddr a = v4(1, 1000), b = v4(2, 1000), c = v4(3, 1000), d = v4(4, 1000);
  const auto a0 = admit_held(guard, a, T0), a1 = admit_held(guard, a, T0), a2 = admit_held(guard, a, T0);
  const auto b0 = admit_held(guard, b, T0);
  const auto c0 = admit_held(guard, c, T0), c1 = admit_held(guard, c, T0);
  ASSERT_TRUE(a0 && a1 && a2 && b0 && c0 && c1);
  ASSERT_TRUE(guard.begin_sign_in(*b0));
  ASSERT_EQ(guard.in_room(), room);
  const auto evicted = [&] {
    const std::vector<std::pair<const char*, std::shared_ptr<VoiceHold>>> holds = {
        {"a0", a0}, {"a1", a1}, {"a2", a2}, {"b0", b0}, {"c0", c0}, {"c1", c1}};
    std::string which;
    for (const auto& [name, hold] : holds) {
      if (hold->evicted()) which += std::string(which.empty() ? "" : " ") + name;
    }
    return which;
  };

  // The room is full: the newcomer takes the place of a's oldest, a holding the most.
  const auto d0 = guard.admit(d, T0);
  ASSERT_FALSE(d0.refusal);
  EXPECT_EQ(evicted(), "a0");
  EXPECT_EQ(d0.line, "voice: closed 1 connection from 10.0.0.1 that had not signed in, for room");
  EXPECT_FALSE(guard.begin_sign_in(*a0)) << "an evicted connection does not sign in";
  guard.ended(*a0);
  EXPECT_EQ(guard.in_room(), room) << "its place went to the newcomer";

  // a and c hold two each: the one whose oldest waits longest goes first.
  const auto e0 = guard.admit(v4(5, 1000), T0);
  ASSERT_FALSE(e0.refusal);
  EXPECT_EQ(evicted(), "a0 a1");

  // c now holds the most: a newcomer from c is refused, with its line.
  const auto from_c = guard.admit(c, T0);
  EXPECT_EQ(from_c.refusal, VoiceRefusal::RoomFull);
  EXPECT_EQ(from_c.line,
            "voice: refused 1 connection from 10.0.0.3 (all 6 places taken, and it holds the most not signed in)");

  // A refused ticket puts the connection back in its old turn.
  ASSERT_TRUE(guard.begin_sign_in(*c0));
  guard.sign_in_refused(*c0);
  const auto f0 = guard.admit(v4(6, 1000), T0);
  ASSERT_FALSE(f0.refusal);
  EXPECT_EQ(evicted(), "a0 a1 c0");
  EXPECT_FALSE(f0.line) << "c's closing waits for its next line, a minute after the last";

  // One waiting each: a newcomer whose address holds as many is refused; one from a new
  // address takes the oldest place.
  EXPECT_EQ(guard.admit(d, T0).refusal, VoiceRefusal::RoomFull);
  const auto g0 = guard.admit(v4(7, 1000), T0);
  ASSERT_FALSE(g0.refusal);
  EXPECT_EQ(evicted(), "a0 a1 a2 c0");

  // Only sessions signed in or signing in: nobody is closed for a newcomer.
  for (const auto* hold : {&c1, &d0.hold, &e0.hold, &f0.hold, &g0.hold}) ASSERT_TRUE(guard.begin_sign_in(**hold));
  EXPECT_EQ(guard.admit(v4(8, 1000), T0).refusal, VoiceRefusal::RoomFull);
  EXPECT_EQ(evicted(), "a0 a1 a2 c0");
  EXPECT_FALSE(d0.hold->evicted() || e0.hold->evicted() || f0.hold->evicted() || g0.hold->evicted());
  for (const auto& hold : {a1, a2, c0}) guard.ended(*hold);
  EXPECT_EQ(guard.in_room(), room);
  // A session that ends frees its place.
  guard.ended(*d0.hold);
  EXPECT_FALSE(guard.admit(v4(8, 1000), T0).refusal);
}

TEST(VoiceAddressGuard, RefusalsAreLoggedOnceAMinutePerAddressWithTheirCount) {
  VoiceAddressGuard guard(SHARE, ROOM);
  for (std::uint32_t n = 0; n < SHARE; ++n) guard.admit(v6(1, 1, 1000), T0);
  EXPECT_EQ(guard.admit(v6(1, 2, 1000), T0 + SECOND_US).line,
            "voice: refused 1 connection from 2001:db8:0:1::/64 (16 not signed in yet)");
  // The rest of the minute: refused, without a line.
  const auto interval_us = static_cast<std::uint64_t>(REFUSAL_LINE_INTERVAL.count()) * SECOND_US;
  std::vector<std::string> lines;
  int refused = 0;  // since the line, which reported the first
  for (std::uint64_t t = T0 + SECOND_US; t < T0 + SECOND_US + interval_us; t += SECOND_US / 10) {
    const auto decision = guard.admit(v6(1, 3, 1000), t);
    refused += decision.refusal.has_value();
    if (decision.line) lines.push_back(*decision.line);
  }
  EXPECT_THAT(lines, IsEmpty());
  const auto next = guard.admit(v6(1, 3, 1000), T0 + SECOND_US + interval_us);
  ASSERT_TRUE(next.refusal && next.line);
  EXPECT_TRUE(
      next.line->starts_with(fmt::format("voice: refused {} connections from 2001:db8:0:1::/64 (", refused + 1)))
      << *next.line;
}

// Refusals and closings for room alike: 100 addresses each opening more than its share at once
// into a room that holds 80.
TEST(VoiceAddressGuard, ManyRefusedAndClosedAddressesShareALimitOfLinesAMinute) {
  VoiceAddressGuard guard(SHARE, ROOM);
  const auto refuse_all = [&](std::uint64_t now_us) {
    std::size_t lines = 0;
    for (int a = 0; a < 100; ++a) {
      const SocketAddr peer = v4(static_cast<std::uint8_t>(a), 1000);
      for (int n = 0; n <= static_cast<int>(SHARE); ++n) lines += guard.admit(peer, now_us).line.has_value();
    }
    return lines;
  };
  EXPECT_EQ(refuse_all(T0), MAX_REFUSAL_LINES);
  EXPECT_EQ(refuse_all(T0 + 30 * SECOND_US), 0u);
  EXPECT_EQ(refuse_all(T0 + static_cast<std::uint64_t>(REFUSAL_LINE_INTERVAL.count()) * SECOND_US), MAX_REFUSAL_LINES);
}

std::string ended_text(const SocketAddr& peer, std::string_view error) {
  return fmt::format("voice: connection from Some({}) ended: {}", peer.to_string(), error);
}

TEST(VoiceAddressGuard, EndedConnectionLinesAreLoggedOnceAMinutePerAddressWithTheCountLeftOut) {
  VoiceAddressGuard guard(SHARE, ROOM);
  const auto interval_us = static_cast<std::uint64_t>(REFUSAL_LINE_INTERVAL.count()) * SECOND_US;
  EXPECT_EQ(guard.ended_line(v4(2, 1000), ended_text(v4(2, 1000), "tls failed"), T0),
            "voice: connection from Some(10.0.0.2:1000) ended: tls failed");
  // Another port, or another host of the same IPv6 /64, is the same address.
  for (std::uint16_t port = 1001; port <= 1005; ++port) {
    EXPECT_FALSE(guard.ended_line(v4(2, port), ended_text(v4(2, port), "tls failed"), T0 + port)) << port;
  }
  EXPECT_TRUE(guard.ended_line(v6(1, 1, 1000), "first", T0));
  EXPECT_FALSE(guard.ended_line(v6(1, 2, 1000), "second", T0));
  EXPECT_EQ(guard.ended_line(v4(2, 1006), ended_text(v4(2, 1006), "closed early"), T0 + interval_us),
            "voice: connection from Some(10.0.0.2:1006) ended: closed early; 5 earlier such lines about 10.0.0.2 "
            "left out");
  EXPECT_EQ(guard.ended_line(v6(1, 3, 1000), "third", T0 + interval_us),
            "third; 1 earlier such line about 2001:db8:0:1::/64 left out");
  EXPECT_EQ(guard.ended_line(v4(2, 1007), "x", T0 + 2 * interval_us), "x") << "the count went out with its line";

  // An address just refused with a line gets no ended line in the same minute, and the other
  // way round.
  VoiceAddressGuard mixed(SHARE, ROOM);
  EXPECT_TRUE(mixed.ended_line(v4(4, 2000), "before a refusal", T0));
  for (std::uint32_t n = 0; n <= SHARE; ++n) mixed.admit(v4(3, 1000), T0 + SECOND_US);
  for (std::uint32_t n = 0; n < SHARE; ++n) mixed.admit(v4(4, 1000), T0 + SECOND_US);
  EXPECT_FALSE(mixed.admit(v4(4, 1000), T0 + 2 * SECOND_US).line);
  EXPECT_FALSE(mixed.ended_line(v4(3, 2000), "after a refusal", T0 + 2 * SECOND_US));
}

// 200 addresses whose connections end badly, some refused besides: all voice lines together stay
// within the limit a minute.
TEST(VoiceAddressGuard, EndedConnectionsAndRefusalsOfManyAddressesShareOneLimitOfLines) {
  VoiceAddressGuard guard(SHARE, ROOM);
  const auto interval_us = static_cast<std::uint64_t>(REFUSAL_LINE_INTERVAL.count()) * SECOND_US;
  const auto flood = [&](std::uint64_t now_us) {
    std::size_t lines = 0;
    for (int a = 0; a < 200; ++a) {
      const SocketAddr peer = SocketAddr::v4({10, 1, 0, static_cast<std::uint8_t>(a)}, 1000);
      if (a % 10 == 0) {
        for (std::uint32_t n = 0; n <= SHARE; ++n) lines += guard.admit(peer, now_us).line.has_value();
      }
      for (int n = 0; n < 2; ++n) lines += guard.ended_line(peer, "ended", now_us).has_value();
    }
    return lines;
  };
  EXPECT_EQ(flood(T0), MAX_REFUSAL_LINES);
  EXPECT_EQ(flood(T0 + interval_us / 2), 0u);
  EXPECT_EQ(flood(T0 + interval_us), MAX_REFUSAL_LINES);
}

TEST(VoiceAddressGuard, TheTableStaysBoundedAndKeepsAddressesWithWaitingConnections) {
  VoiceAddressGuard guard(SHARE, ROOM);
  const SocketAddr holding = v4(1, 1000);
  std::vector<std::shared_ptr<VoiceHold>> holds;
  for (std::uint32_t n = 0; n < SHARE; ++n) holds.push_back(admit_held(guard, holding, T0));
  for (std::uint32_t n = 0; n < 3 * MAX_GUARDED_ADDRESSES; ++n) {
    const SocketAddr peer = SocketAddr::v4(
        {11, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
        1000);
    // Each address comes once, some a while after the one before.
    EXPECT_TRUE(connect_and_leave(guard, peer, T0 + n * 1000)) << n;
    ASSERT_LE(guard.remembered(), MAX_GUARDED_ADDRESSES);
  }
  EXPECT_EQ(guard.waiting(holding), SHARE);
  EXPECT_EQ(guard.admit(holding, T0 + 100 * SECOND_US).refusal, VoiceRefusal::TooManyWaiting);
  for (const auto& hold : holds) guard.ended(*hold);
  EXPECT_EQ(guard.waiting(holding), 0u);
  EXPECT_EQ(guard.in_room(), 0u);
}


// A plain TCP connection to the live server from this process.
struct PlainConnection {
  explicit PlainConnection(const SocketAddr& server) {
    sockaddr_storage storage{};
    const auto length = static_cast<socklen_t>(server.to_sockaddr(storage));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length), 0);
  }
  ~PlainConnection() {
    if (fd >= 0) ::close(fd);
  }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  // Waits for the server to close its side (an end or a reset).
  bool closed_by_server(std::chrono::milliseconds timeout = VOICE_WAIT) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout / 1ms)) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
  }

  int fd = -1;
};

TEST(VoiceListener, ConnectionsBeyondAnAddressWaitingShareAreClosedAtOnceAndLoggedOnce) {
  LiveVoice live;
  const std::uint32_t share = live.voice.max_users;
  std::vector<std::unique_ptr<PlainConnection>> waiting;
  for (std::uint32_t n = 0; n < share; ++n) {
    waiting.push_back(std::make_unique<PlainConnection>(live.address()));
  }
  ASSERT_TRUE(eventually([&] { return live.voice.live_connections->load() == share; }));
  // The share took the whole burst: the rate has room for the next few again.
  live.clock->advance(2s);
  for (int n = 0; n < 3; ++n) {
    PlainConnection beyond(live.address());
    EXPECT_TRUE(beyond.closed_by_server()) << n;
  }
  // One leaves; its place is free again once its thread has seen it go.
  waiting.pop_back();
  ASSERT_TRUE(eventually([&] { return live.voice.live_connections->load() == share - 1; }));
  auto client = live.connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->next_of<mumble::Version>(VOICE_WAIT));
  waiting.clear();
  client.reset();
  EXPECT_THAT(live.notices_once_idle(),
              ElementsAre("voice: refused 1 connection from 127.0.0.1 (16 not signed in yet)"));
}

TEST(VoiceListener, AConnectionThatDoesNotFinishTlsInTimeIsClosedWhileASignInMayTakeLonger) {
  LiveVoice live;
  PlainConnection no_tls(live.address());
  auto tls = live.connect();
  ASSERT_TRUE(tls);
  ASSERT_TRUE(tls->next_of<mumble::Version>(VOICE_WAIT));
  ASSERT_TRUE(eventually([&] { return live.voice.live_connections->load() == 2; }));

  // The plain connection's thread may read the clock only after the first step, so step on
  // until it goes, staying short of the sign-in wait.
  std::chrono::seconds advanced = TLS_HANDSHAKE_LIMIT + 1s;
  live.clock->advance(advanced);
  bool closed = no_tls.closed_by_server(200ms);
  while (!closed && advanced < SIGN_IN_WAIT - 2s) {
    live.clock->advance(1s);
    advanced += 1s;
    closed = no_tls.closed_by_server(200ms);
  }
  EXPECT_TRUE(closed || no_tls.closed_by_server());
  ASSERT_TRUE(tls->send(mumble::Ping{7}));
  const auto pong = tls->next_of<mumble::Ping>(VOICE_WAIT);
  ASSERT_TRUE(pong) << "a client past its handshake still has the sign-in wait";
  EXPECT_EQ(pong->timestamp, 7u);

  live.clock->advance(SIGN_IN_WAIT - advanced + 1s);
  EXPECT_TRUE(tls->wait_closed(VOICE_WAIT));
  EXPECT_THAT(live.notices_once_idle(), IsEmpty());
}

TEST(VoiceListener, SignedInSessionsDoNotCountAgainstTheirAddressWaitingShare) {
  constexpr std::uint32_t users = 4;
  LiveVoice live(users);
  std::vector<SignedIn> signed_in;
  for (std::uint8_t player = 1; player <= 2; ++player) {
    live.place(player, std::nullopt);
    signed_in.push_back(live.sign_in(player));
    ASSERT_NE(signed_in.back().session, 0u) << "player " << int(player);
  }
  // One player signing in again and again, each time ending its older session.
  live.place(50, std::nullopt);
  std::vector<SignedIn> again;
  for (int n = 0; n < 3; ++n) {
    again.push_back(live.sign_in(50));
    ASSERT_NE(again.back().session, 0u) << "sign-in " << n;
  }
  for (std::size_t n = 0; n + 1 < again.size(); ++n) EXPECT_TRUE(again[n].client->wait_closed(VOICE_WAIT)) << n;
  EXPECT_TRUE(live.has_session(again.back().session));
  EXPECT_EQ(live.voice.guard->waiting(live.address()), 0u);

  // Beside its three sessions, the address still has its whole share to sign in with.
  std::vector<std::unique_ptr<PlainConnection>> waiting;
  for (std::uint32_t n = 0; n < users; ++n) waiting.push_back(std::make_unique<PlainConnection>(live.address()));
  ASSERT_TRUE(eventually([&] { return live.voice.guard->waiting(live.address()) == users; }));
  PlainConnection beyond(live.address());
  EXPECT_TRUE(beyond.closed_by_server());
  for (const SignedIn& session : signed_in) EXPECT_TRUE(live.has_session(session.session));
}

}  // namespace
}  // namespace orvane
