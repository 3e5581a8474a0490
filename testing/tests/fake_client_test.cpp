/*
 * Checks the test client's side of the protocol, first in memory and then over a socket. The
 * in-memory tests hand it packets, either bare or built by a server-side Connection, and read back
 * what it kept: latest bodies, collected events, token and id. The last test runs a small server
 * on a second thread and lets the client join it over UDP.
 */
#include "testing/fake_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvane-base/text.h"
#include "orvane-net/udp_endpoint.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The bytes 0 to 15. A fixed nonce makes the proof the same on each run, so it can be compared
// with a constant.
std::array<std::uint8_t, 16> counting_nonce() {
  std::array<std::uint8_t, 16> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  return nonce;
}

// A packet with just a body; its other fields keep their defaults, as befits a sender that has no
// connection yet.
Packet bare(Body body) {
  Packet p;
  p.body = std::move(body);
  return p;
}

TEST(PasswordProof, IsSha256OfThePasswordFollowedByTheNonce) {
  const auto expected = parse_sha256_hex("000ced243d660a58c40e5dac8230c5fe6259a3c9def1a5bd61ad4c81e6160406");
  ASSERT_TRUE(expected);
  EXPECT_EQ(password_proof("secret", counting_nonce()), *expected);
  EXPECT_NE(password_proof("Secret", counting_nonce()), *expected);
}

TEST(FakeClient, AnswersAChallengeWithTheProofInItsNextHello) {
  FakeClient client({"Ann", "secret", OWN_VERSION, {}});
  const Packet first = client.hello();
  EXPECT_EQ(first.token, 0u);
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(first.ack, 0);
  ASSERT_TRUE(std::holds_alternative<Hello>(first.body));
  // Before any challenge there is no nonce to hash, so the proof is 32 zero bytes.
  EXPECT_EQ(std::get<Hello>(first.body).proof, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(std::get<Hello>(first.body).name, "Ann");

  ASSERT_TRUE(client.take(bare(Challenge{counting_nonce()})));
  ASSERT_NE(client.latest<Challenge>(), nullptr);
  EXPECT_EQ(client.hello_body().proof, password_proof("secret", counting_nonce()));
  EXPECT_FALSE(client.joined());

  // With an empty password the proof stays zero even after a challenge.
  FakeClient without_password({"Bob", "", OWN_VERSION, {}});
  without_password.take(bare(Challenge{counting_nonce()}));
  EXPECT_EQ(without_password.hello_body().proof, (std::array<std::uint8_t, 32>{}));
}

TEST(FakeClient, FollowsTheServersConnectionFromTheWelcomeOn) {
  FakeClient client({"Ann", "", OWN_VERSION, {}});
  // Events travel on a connection, and there is none until a Welcome arrives, so this one is
  // refused.
  EXPECT_FALSE(client.queue_event(ChatLine{0, "too early"}));

  Connection server(77);
  // Both events are queued before the Welcome is built, so they travel in the same packet and the
  // client must deliver them along with it.
  server.queue_event(RosterAdd{2, "Bob"});
  server.queue_event(ChatLine{0, "welcome"});
  const auto welcome = encode_packet(server.build_packet(Welcome{1, 20, 5, {{2, "Bob"}}}));
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(client.take_datagram(*welcome));
  EXPECT_TRUE(client.joined());
  EXPECT_EQ(client.id(), 1);
  EXPECT_EQ(client.connection()->token(), 77u);
  EXPECT_EQ(client.events(), (std::vector<ReliableEvent>{RosterAdd{2, "Bob"}, ChatLine{0, "welcome"}}));
  EXPECT_FALSE(client.take_datagram(*welcome)) << "a duplicate is dropped";
  EXPECT_EQ(client.events().size(), 2u);
  // Three bytes that don't decode as a packet are refused.
  EXPECT_FALSE(client.take_datagram(std::vector<std::uint8_t>{1, 2, 3}));

  // The client's packets carry the token, its events and the acknowledgement.
  ASSERT_TRUE(client.queue_event(ChatLine{1, "hi"}));
  const auto ping = client.datagram(PingRequest{4});
  auto decoded = decode_packet(ping);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->token, 77u);
  const auto got = server.receive(std::move(*decoded));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->events, (std::vector<ReliableEvent>{ChatLine{1, "hi"}}));
  // The client's packet acknowledged the one that carried the two events, so the server no longer
  // holds them for resending.
  EXPECT_EQ(server.held_events(), 0u);

  // Later bodies replace earlier ones; events keep accumulating in order.
  server.queue_event(RosterRemove{2});
  ASSERT_TRUE(client.take(server.build_packet(PingReply{4, 9})));
  ASSERT_NE(client.latest<PingReply>(), nullptr);
  EXPECT_EQ(client.latest<PingReply>()->server_time_us, 9u);
  EXPECT_EQ(client.events_of<RosterRemove>(), (std::vector<RosterRemove>{{2}}));
  // Two events came with the Welcome and one with the PingReply. take_events() hands over all
  // three and leaves the list empty.
  EXPECT_EQ(client.take_events().size(), 3u);
  EXPECT_TRUE(client.events().empty());

  // A Welcome under a new token starts a new connection; replies to others are not taken.
  struct Addressed {
    Packet packet;
    SocketAddr to;
  };
  Connection renewed(78);
  const SocketAddr elsewhere = SocketAddr::v4({127, 0, 0, 1}, 50001);
  // The Welcome is addressed to the client and the Bye to another address, so just one of the two
  // is taken and no Bye is remembered.
  const std::vector<Addressed> replies{{renewed.build_packet(Welcome{1, 20, 6, {}}), client.addr()},
                                       {bare(Bye{2}), elsewhere}};
  EXPECT_EQ(client.take_addressed(replies), 1u);
  EXPECT_EQ(client.latest<Bye>(), nullptr);
  EXPECT_EQ(client.connection()->token(), 78u);
  EXPECT_EQ(client.packet(Empty{}).token, 78u);
}

TEST(FakeClient, JoinsAServerOverUdpAnsweringItsChallenge) {
  // Port 0 lets the system pick a free port, which local_addr() then reports.
  auto endpoint = UdpEndpoint::open("127.0.0.1:0");
  ASSERT_TRUE(endpoint);
  const auto server_addr = endpoint->local_addr();
  ASSERT_TRUE(server_addr);

  // A minimal server: challenge a zero proof, welcome the right one.
  std::atomic<bool> done = false;
  std::thread server([&] {
    Connection connection(5);
    // The loop ends by itself after 5 seconds even if `done` is not set.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      auto got = endpoint->recv();
      if (!got || !*got) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto& [packet, from] = **got;
      const auto* hello = std::get_if<Hello>(&packet.body);
      if (hello == nullptr) continue;
      // The first Hello has a zero proof and gets the challenge; the next one carries the hash of
      // "pw" and the nonce and gets the Welcome.
      if (hello->proof == password_proof("pw", counting_nonce())) {
        connection.queue_event(ChatLine{0, "hello Ann"});
        endpoint->send_to(connection.build_packet(Welcome{3, 20, 1, {}}), from);
        // Sent after the Welcome so that it is still waiting for receive_raw() once join() has
        // returned.
        endpoint->send_raw_to(std::vector<std::uint8_t>{'O', 'Z', 'I', '1'}, from);
      } else {
        endpoint->send_to(bare(Challenge{counting_nonce()}), from);
      }
    }
  });

  FakeClient client({"Ann", "pw", OWN_VERSION, {}});
  ASSERT_TRUE(client.connect(*server_addr));
  EXPECT_TRUE(client.addr().is_v4());
  EXPECT_NE(client.addr().port(), 0);
  const auto joined = client.join(3s);
  // The outer value says that no error occurred, the inner one that an answer came before the
  // deadline.
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->has_value());
  EXPECT_TRUE(std::holds_alternative<Welcome>(**joined));
  EXPECT_EQ(client.id(), 3);
  EXPECT_EQ(client.events(), (std::vector<ReliableEvent>{ChatLine{0, "hello Ann"}}));

  const auto raw = client.receive_raw(3s);
  // The flag must be set before join(), or the wait would last until the server's own deadline.
  done = true;
  server.join();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->has_value());
  EXPECT_EQ(**raw, (std::vector<std::uint8_t>{'O', 'Z', 'I', '1'}));

  // Nothing more comes: the wait ends at its deadline.
  const auto nothing = client.receive(20ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace
}  // namespace orvane
