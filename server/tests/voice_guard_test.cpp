// What one address may hold of the voice listener: its connections that have not signed in,
// its connect rate, its TLS handshake time and its console lines; and that players signing in
// from the same address are not held back by any of it.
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

// Admits from `peer` and releases at once: the rate counts, the waiting cap does not.
bool connect_and_leave(VoiceAddressGuard& guard, const SocketAddr& peer, std::uint64_t now_us) {
  const auto decision = guard.admit(peer, now_us);
  if (!decision.refusal) guard.release(peer);
  return !decision.refusal;
}

TEST(VoiceAddressGuard, AnAddressHoldsOnlyItsShareOfWaitingConnections) {
  struct Case {
    const char* what;
    SocketAddr first;
    SocketAddr other;
    bool same_holder;
  };
  const Case cases[] = {
      {"another port of the same IPv4 address", v4(2, 1000), v4(2, 2000), true},
      {"another IPv4 address", v4(2, 1000), v4(3, 1000), false},
      {"another host in the same IPv6 /64", v6(1, 1, 1000), v6(1, 2, 1000), true},
      {"another IPv6 /64", v6(1, 1, 1000), v6(2, 1, 1000), false},
  };
  for (const Case& c : cases) {
    VoiceAddressGuard guard;
    for (std::uint32_t n = 0; n < MAX_WAITING_PER_ADDRESS; ++n) {
      EXPECT_FALSE(guard.admit(c.first, T0).refusal) << c.what << ", connection " << n;
    }
    EXPECT_EQ(guard.admit(c.first, T0).refusal, VoiceRefusal::TooManyWaiting) << c.what;
    const auto other = guard.admit(c.other, T0);
    EXPECT_EQ(other.refusal.has_value(), c.same_holder) << c.what;
    if (!other.refusal) guard.release(c.other);
    // One that signs in or ends makes room for the next.
    guard.release(c.first);
    EXPECT_FALSE(guard.admit(c.first, T0).refusal) << c.what;
    EXPECT_EQ(guard.waiting(c.first), MAX_WAITING_PER_ADDRESS) << c.what;
  }
}

TEST(VoiceAddressGuard, NewConnectionsBeyondTheRateAreRefusedUntilItRefills) {
  VoiceAddressGuard guard;
  const auto burst = static_cast<int>(VOICE_CONNECT_BURST);
  for (int n = 0; n < burst; ++n) EXPECT_TRUE(connect_and_leave(guard, v4(2, 1000), T0)) << n;
  EXPECT_EQ(guard.admit(v4(2, 1000), T0).refusal, VoiceRefusal::TooFast);
  EXPECT_TRUE(connect_and_leave(guard, v4(3, 1000), T0)) << "another address has its own rate";
  // Half a second brings one back at 2 a second, and only one.
  const std::uint64_t later = T0 + static_cast<std::uint64_t>(SECOND_US / VOICE_CONNECTS_PER_SECOND);
  EXPECT_TRUE(connect_and_leave(guard, v4(2, 1000), later));
  EXPECT_EQ(guard.admit(v4(2, 1000), later).refusal, VoiceRefusal::TooFast);
}

TEST(VoiceAddressGuard, RefusalsAreLoggedOnceAMinutePerAddressWithTheirCount) {
  VoiceAddressGuard guard;
  for (std::uint32_t n = 0; n < MAX_WAITING_PER_ADDRESS; ++n) guard.admit(v6(1, 1, 1000), T0);
  EXPECT_EQ(guard.admit(v6(1, 2, 1000), T0).line,
            "voice: refused 1 connection from 2001:db8:0:1::/64 (8 not signed in yet)");
  // The rest of the minute: refused, without a line.
  const auto interval_us = static_cast<std::uint64_t>(REFUSAL_LINE_INTERVAL.count()) * SECOND_US;
  std::vector<std::string> lines;
  int refused = 0;  // since the line, which reported the first
  for (std::uint64_t t = T0; t < T0 + interval_us; t += SECOND_US / 10) {
    const auto decision = guard.admit(v6(1, 3, 1000), t);
    refused += decision.refusal.has_value();
    if (decision.line) lines.push_back(*decision.line);
  }
  EXPECT_THAT(lines, IsEmpty());
  const auto next = guard.admit(v6(1, 3, 1000), T0 + interval_us);
  ASSERT_TRUE(next.refusal && next.line);
  EXPECT_TRUE(
      next.line->starts_with(fmt::format("voice: refused {} connections from 2001:db8:0:1::/64 (", refused + 1)))
      << *next.line;
}

TEST(VoiceAddressGuard, ManyRefusedAddressesShareALimitOfLinesAMinute) {
  VoiceAddressGuard guard;
  const auto refuse_all = [&](std::uint64_t now_us) {
    std::size_t lines = 0;
    for (int a = 0; a < 100; ++a) {
      const SocketAddr peer = v4(static_cast<std::uint8_t>(a), 1000);
      for (int n = 0; n <= static_cast<int>(MAX_WAITING_PER_ADDRESS); ++n)
        lines += guard.admit(peer, now_us).line.has_value();
    }
    return lines;
  };
  EXPECT_EQ(refuse_all(T0), MAX_REFUSAL_LINES);
  EXPECT_EQ(refuse_all(T0 + 30 * SECOND_US), 0u);
  EXPECT_EQ(refuse_all(T0 + static_cast<std::uint64_t>(REFUSAL_LINE_INTERVAL.count()) * SECOND_US), MAX_REFUSAL_LINES);
}

TEST(VoiceAddressGuard, TheTableStaysBoundedAndKeepsAddressesWithWaitingConnections) {
  VoiceAddressGuard guard;
  const SocketAddr holding = v4(1, 1000);
  for (std::uint32_t n = 0; n < MAX_WAITING_PER_ADDRESS; ++n) ASSERT_FALSE(guard.admit(holding, T0).refusal);
  for (std::uint32_t n = 0; n < 3 * MAX_GUARDED_ADDRESSES; ++n) {
    const SocketAddr peer = SocketAddr::v4(
        {11, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
        1000);
    // Each address comes once, some a while after the one before.
    EXPECT_TRUE(connect_and_leave(guard, peer, T0 + n * 1000)) << n;
    ASSERT_LE(guard.remembered(), MAX_GUARDED_ADDRESSES);
  }
  EXPECT_EQ(guard.waiting(holding), MAX_WAITING_PER_ADDRESS);
  EXPECT_EQ(guard.admit(holding, T0 + 100 * SECOND_US).refusal, VoiceRefusal::TooManyWaiting);
  for (std::uint32_t n = 0; n < MAX_WAITING_PER_ADDRESS; ++n) guard.release(holding);
  EXPECT_EQ(guard.waiting(holding), 0u);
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
  std::vector<std::unique_ptr<PlainConnection>> waiting;
  for (std::uint32_t n = 0; n < MAX_WAITING_PER_ADDRESS; ++n) {
    waiting.push_back(std::make_unique<PlainConnection>(live.address()));
  }
  ASSERT_TRUE(eventually([&] { return live.voice.live_connections->load() == MAX_WAITING_PER_ADDRESS; }));
  for (int n = 0; n < 3; ++n) {
    PlainConnection beyond(live.address());
    EXPECT_TRUE(beyond.closed_by_server()) << n;
  }
  // One leaves; its place is free again once its thread has seen it go.
  waiting.pop_back();
  ASSERT_TRUE(eventually([&] { return live.voice.live_connections->load() == MAX_WAITING_PER_ADDRESS - 1; }));
  auto client = live.connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->next_of<mumble::Version>(VOICE_WAIT));
  waiting.clear();
  client.reset();
  EXPECT_THAT(live.notices_once_idle(),
              ElementsAre("voice: refused 1 connection from 127.0.0.1 (8 not signed in yet)"));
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

TEST(VoiceListener, PlayersSigningInFromOneAddressAreNotHeldBackByItsWaitingShare) {
  LiveVoice live;
  // More players signed in than the address may have waiting, each one still gets in.
  std::vector<SignedIn> others;
  for (std::uint8_t player = 1; player <= MAX_WAITING_PER_ADDRESS + 2; ++player) {
    live.place(player, std::nullopt);
    others.push_back(live.sign_in(player));
    ASSERT_NE(others.back().session, 0u) << "player " << int(player);
    // Within the address's connect rate.
    live.clock->advance(1s);
  }
  // One player signing in again and again, each time ending its older session.
  live.place(50, std::nullopt);
  std::vector<SignedIn> again;
  for (int n = 0; n < 3; ++n) {
    again.push_back(live.sign_in(50));
    ASSERT_NE(again.back().session, 0u) << "sign-in " << n;
    live.clock->advance(1s);
  }
  for (std::size_t n = 0; n + 1 < again.size(); ++n) EXPECT_TRUE(again[n].client->wait_closed(VOICE_WAIT)) << n;
  EXPECT_TRUE(live.has_session(again.back().session));
  EXPECT_EQ(live.voice.guard->waiting(live.address()), 0u);
}

}  // namespace
}  // namespace orvane
