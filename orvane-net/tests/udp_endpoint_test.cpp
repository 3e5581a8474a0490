/*
 * Drives a UDP endpoint over real loopback sockets, then checks how bind and socket addresses are
 * read, printed, split, joined and compared. The endpoint tests usually open two sockets on ports
 * the system picks, send from one and poll the other. Receiving hands back only game packets;
 * queries and bad datagrams met on the way go into queues and a counter kept by the endpoint.
 * Those can therefore be checked only after a later marker packet has come out, which shows that
 * everything sent before it was sorted. The address tests use tables of texts and expected
 * results, and some of them also read the printed form back.
 */
#include "orvane-net/udp_endpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "orvane-net/bind_address.h"
#include "orvane-net/connection.h"
#include "orvane-net/tests/helpers.h"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Appends each value least significant byte first, so 0xA1B2C3D4 goes out as D4 C3 B2 A1, then
// adds `extra` zero bytes. A four-letter magic with two values and one extra byte makes 4 + 8 + 1
// = 13 bytes.
Bytes with_u32s(std::string_view magic, std::initializer_list<std::uint32_t> values, std::size_t extra = 0) {
  Bytes out = text_bytes(magic);
  for (std::uint32_t v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  out.resize(out.size() + extra, 0);
  return out;
}

Bytes encoded(const Packet& p) {
  auto bytes = encode_packet(p);
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. A
  // failed encode is recorded and the caller gets an empty vector.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// A valid game packet that marks the end of what a test sent before it.
Packet marker(std::uint64_t value) {
  Packet p;
  // Only the value differs between markers, so comparing whole packets tells which marker arrived.
  p.body = PingRequest{value};
  return p;
}

// Receives until a game packet arrives or the deadline passes. Datagrams on loopback
// arrive in the order they were sent, so everything sent before it has been handled.
std::optional<Incoming> recv_packet(UdpEndpoint& endpoint, std::chrono::milliseconds limit = 2000ms) {
  // The steady clock keeps the limit right even if the system's wall clock is changed during the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = endpoint.recv();
    // The outer level is a socket error, the inner one says whether a packet was there. An empty
    // inner value only means nothing is waiting now, so the loop sleeps and asks again.
    if (!got) {
      ADD_FAILURE() << "recv failed: " << to_string(got.error());
      return std::nullopt;
    }
    if (*got) return std::move(**got);
    // Asking again also matters after a short batch: the endpoint then reports one empty result
    // without a system call, and a packet that has arrived meanwhile shows up on the next try.
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no packet before the deadline";
  return std::nullopt;
}

// The addresses are those read back after binding, since port 0 in the text stands for whatever
// port the system chose.
struct Pair {
  UdpEndpoint server;
  UdpEndpoint client;
  SocketAddr server_addr;
  SocketAddr client_addr;
};

std::optional<Pair> open_pair(const char* host) {
  auto server = UdpEndpoint::open(fmt::format("{}:0", host));
  auto client = UdpEndpoint::open(fmt::format("{}:0", host));
  // Returns empty without recording a failure, so each caller decides: the IPv4 tests assert on
  // it, the IPv6 test skips.
  if (!server || !client) return std::nullopt;
  auto server_addr = server->local_addr();
  auto client_addr = client->local_addr();
  if (!server_addr || !client_addr) return std::nullopt;
  return Pair{std::move(*server), std::move(*client), *server_addr, *client_addr};
}

// Each case sends its datagram and then a marker. Once the marker is out, the counter and both
// queues are final for that case, so the absence of a result can be checked without waiting.
TEST(UdpEndpoint, SortsEveryKindOfDatagram) {
  Packet full;
  full.token = 9;
  // The 31 fixed bytes leave 1169 for the roster: 44 entries of 26 bytes make 1144, and a last
  // entry of 25 fills the rest.
  full.body = test::welcome_of_size(MAX_PACKET_BYTES);
  const Bytes full_bytes = encoded(full);
  ASSERT_EQ(full_bytes.size(), 1200u);
  Bytes one_over = full_bytes;
  // The content before the extra byte is a valid packet, so only the length can make this one bad.
  // The receive buffer has room for exactly one byte over the limit, which is how 1201 bytes are
  // told from 1200.
  one_over.push_back(0);

  enum class Expect { Packet, Bad, Info, Feed };
  struct Case {
    const char* name;
    Bytes datagram;
    Expect expect;
  };
  // The lengths around each query pin its exact size: 8 bytes for an info query, 12 for a feed
  // query, with shorter and longer ones counted as bad. The empty datagram is a real one in UDP
  // and must be counted, not taken for the end of the drain.
  const Case cases[] = {
      {"a valid 1200-byte packet", full_bytes, Expect::Packet},
      {"1201 bytes", one_over, Expect::Bad},
      {"1500 bytes", Bytes(1500, 0x4F), Expect::Bad},
      {"an info query", with_u32s("OZQ1", {0xA1B2C3D4}), Expect::Info},
      {"an info query of 12 bytes", with_u32s("OZQ1", {1, 2}), Expect::Bad},
      {"an info query of 7 bytes", Bytes{'O', 'Z', 'Q', '1', 1, 2, 3}, Expect::Bad},
      {"a feed query", with_u32s("OZF1", {0xDEADBEEF, 41}), Expect::Feed},
      {"a feed query of 8 bytes", with_u32s("OZF1", {1}), Expect::Bad},
      {"a feed query of 13 bytes", with_u32s("OZF1", {1, 2}, 1), Expect::Bad},
      {"the magic alone", text_bytes("OZQ1"), Expect::Bad},
      {"garbage", text_bytes("hello there, server"), Expect::Bad},
      {"a packet header cut short", Bytes(full_bytes.begin(), full_bytes.begin() + 12), Expect::Bad},
      {"nothing", Bytes{}, Expect::Bad},
  };

  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;
  std::uint64_t marks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the whole table, so each case compares against its own starting
    // value.
    const auto bad_before = server.bad_datagrams();
    // Comparing with the size also fails when the send returned an error, since an error never
    // equals a value.
    ASSERT_EQ(client.send_raw_to(c.datagram, server_addr), c.datagram.size());
    // The packet under test comes out before the marker, so it has to be received here or the
    // marker check below would get it instead.
    if (c.expect == Expect::Packet) {
      const auto got = recv_packet(server);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->packet, full);
      EXPECT_EQ(got->from, client_addr);
    }
    ASSERT_TRUE(client.send_to(marker(++marks), server_addr));
    const auto mark = recv_packet(server);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->packet, marker(marks));
    EXPECT_EQ(server.bad_datagrams(), bad_before + (c.expect == Expect::Bad ? 1 : 0));

    // Both queues are emptied in every case, including those that expect nothing. A query sorted
    // wrongly is then caught here and cannot spill into the next case.
    const auto infos = server.take_info_queries();
    const auto feeds = server.take_feed_queries();
    if (c.expect == Expect::Info) {
      EXPECT_EQ(infos, (std::vector<InfoQuery>{{0xA1B2C3D4, client_addr}}));
    } else {
      EXPECT_TRUE(infos.empty());
    }
    if (c.expect == Expect::Feed) {
      EXPECT_EQ(feeds, (std::vector<FeedQuery>{{0xDEADBEEF, 41, client_addr}}));
    } else {
      EXPECT_TRUE(feeds.empty());
    }
  }
  // The drain ends without an error once nothing is left.
  const auto last = server.recv();
  // The marker before this was the last datagram, so the outer value says no error and the empty
  // inner value says nothing is left.
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
}

// One query more than the limit is sent for each kind, in turns. Two full queues at the end show
// that each kind has its own limit and that one does not push out the other.
TEST(UdpEndpoint, KeepsTheNewestSixtyFourQueriesOfEachKind) {
  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;
  for (std::uint32_t n = 0; n < 65; ++n) {
    ASSERT_TRUE(client.send_raw_to(with_u32s("OZQ1", {n}), server_addr));
    ASSERT_TRUE(client.send_raw_to(with_u32s("OZF1", {n, 1000 + n}), server_addr));
  }
  ASSERT_TRUE(client.send_to(marker(1), server_addr));
  // One call works through all 130 queries, because receiving only returns once it reaches a game
  // packet.
  ASSERT_TRUE(recv_packet(server));

  const auto infos = server.take_info_queries();
  const auto feeds = server.take_feed_queries();
  ASSERT_EQ(infos.size(), 64u);
  ASSERT_EQ(feeds.size(), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) {
    // Nonce 0 was dropped from the front when the 65th query came in, so index 0 holds nonce 1
    // with id 1001 and index 63 holds nonce 64 with id 1064.
    EXPECT_EQ(infos[i].nonce, i + 1);
    EXPECT_EQ(feeds[i].nonce, i + 1);
    EXPECT_EQ(feeds[i].after_id, 1001 + i);
  }
  // A query dropped for lack of room was still well formed, so it does not count as bad.
  EXPECT_EQ(server.bad_datagrams(), 0u);
  EXPECT_TRUE(server.info_queries().empty());
  EXPECT_TRUE(server.feed_queries().empty());
}

// The descriptor of this process's socket bound to `addr`.
int socket_bound_to(const SocketAddr& addr) {
  // Tries descriptors in turn; getsockname fails for those that are closed or are not sockets, and
  // they are passed over.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage storage{};
    // The call overwrites the length with the size of the address it found, so it has to be set
    // afresh for each descriptor.
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) continue;
    if (SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length) == addr) return fd;
  }
  return -1;
}

TEST(UdpEndpoint, AConnectionResetBetweenTwoDatagramsIsInvisible) {
  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;
  // Linux passes a port-unreachable answer on to an unconnected socket only with IP_RECVERR;
  // then the next receive fails with ECONNREFUSED, as the reset does elsewhere.
  const int fd = socket_bound_to(server_addr);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);

  SocketAddr closed;
  {
    // Binding and then closing at the end of the block gives a loopback port that was just free
    // and has no socket of this test behind it.
    auto gone = UdpEndpoint::open("127.0.0.1:0");
    ASSERT_TRUE(gone);
    closed = gone->local_addr().value();
  }
  ASSERT_TRUE(client.send_to(marker(1), server_addr));
  ASSERT_TRUE(recv_packet(server));
  ASSERT_TRUE(server.send_to(marker(2), closed));  // answered by a port-unreachable message
  ASSERT_TRUE(client.send_to(marker(3), server_addr));
  const auto got = recv_packet(server);
  ASSERT_TRUE(got);
  // The pending error is met by a receive before or around this packet. The endpoint retries on
  // it, so the caller sees marker 3 and no failure.
  EXPECT_EQ(got->packet, marker(3));
  EXPECT_EQ(got->from, client_addr);
  const auto drained = server.recv();
  ASSERT_TRUE(drained.has_value()) << to_string(drained.error());
  EXPECT_FALSE(drained->has_value());
  EXPECT_EQ(server.bad_datagrams(), 0u);
}

// Encoding fails before any system call, so the error is of the invalid input kind and carries the
// codec's reason, which is also what its text shows.
TEST(UdpEndpoint, RefusesToSendAnOversizePacketWithTheCodecError) {
  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;

  Packet big;
  big.body = test::welcome_of_size(1300);
  const auto sent = client.send_to(big, server_addr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoError::Kind::InvalidInput);
  ASSERT_TRUE(sent.error().codec.has_value());
  EXPECT_EQ(*sent.error().codec, CodecError::too_big(1300));
  EXPECT_EQ(to_string(sent.error()), "TooBig(1300)");
  EXPECT_EQ(fmt::format("{}", sent.error()), "TooBig(1300)");

  Packet crowded;
  // Nine events go over the codec's limit on their number, a different refusal from the size limit
  // above.
  for (std::uint16_t i = 0; i < 9; ++i) crowded.events.emplace_back(i, RosterRemove{1});
  const auto refused = client.send_to(crowded, server_addr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "BadValue(\"too many reliable events\")");

  // Nothing went out: the next datagram to arrive is the marker.
  ASSERT_TRUE(client.send_to(marker(5), server_addr));
  const auto got = recv_packet(server);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packet, marker(5));
  EXPECT_EQ(server.bad_datagrams(), 0u);
}

// More datagrams than one system call takes, of every sort: the packets come out one by one
// in arrival order, and the side queries and bad datagrams met between them are sorted in
// that same order.
TEST(UdpEndpoint, HandsOutABurstInArrivalOrder) {
  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;
  // Three full batches and five more need at least four system calls, so the order is checked
  // across batch borders as well as inside them.
  const std::uint32_t total = 3 * UdpEndpoint::RECV_BATCH + 5;
  std::vector<std::uint64_t> sent_packets;
  std::vector<std::uint32_t> sent_infos;
  std::uint64_t sent_bad = 0;
  for (std::uint32_t i = 0; i < total; ++i) {
    // This test comes first, so a number that fits both, such as 31, is an info query. The run
    // starts packet, info, packet, bad, packet, packet, info.
    if (i % 5 == 1) {
      ASSERT_TRUE(client.send_raw_to(with_u32s("OZQ1", {i}), server_addr));
      sent_infos.push_back(i);
    } else if (i % 7 == 3) {
      ASSERT_TRUE(client.send_raw_to(text_bytes("not a packet"), server_addr));
      ++sent_bad;
    } else {
      ASSERT_TRUE(client.send_to(marker(i), server_addr));
      sent_packets.push_back(i);
    }
  }
  std::vector<std::uint64_t> got_packets;
  // The loop stops at the last game packet, so the checks below need the final datagram sent to be
  // one: a query or bad datagram after it would not be sorted yet.
  while (got_packets.size() < sent_packets.size()) {
    const auto got = recv_packet(server);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, client_addr);
    const auto* ping = std::get_if<PingRequest>(&got->packet.body);
    ASSERT_NE(ping, nullptr);
    got_packets.push_back(ping->value);
  }
  EXPECT_EQ(got_packets, sent_packets);
  std::vector<std::uint32_t> got_infos;
  for (const InfoQuery& query : server.take_info_queries()) got_infos.push_back(query.nonce);
  // This holds only while no query is dropped, so at most 64 may be sent. With one in five
  // datagrams a query, that allows a RECV_BATCH of up to 105.
  EXPECT_EQ(got_infos, sent_infos);
  EXPECT_EQ(server.bad_datagrams(), sent_bad);
  const auto drained = server.recv();
  ASSERT_TRUE(drained.has_value());
  EXPECT_FALSE(drained->has_value());
}

// A batch goes out in order; a packet that cannot be encoded or sent gets its own error and
// the rest still go. A packet its connection built goes out as the bytes it was built from.
TEST(UdpEndpoint, SendsABatchInOrderAndReportsEachPacket) {
  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;
  auto other = UdpEndpoint::open("127.0.0.1:0");
  ASSERT_TRUE(other);
  const SocketAddr other_addr = other->local_addr().value();

  Connection connection(0xC0FFEE);
  connection.queue_event(ChatLine{0, "hello"});
  connection.queue_event(RosterAdd{4, "Dee"});
  const Packet built = connection.build_packet(PingReply{1, 2});
  // Without stored bytes the endpoint would encode the packet afresh, and the checks on sending
  // them as built would prove nothing.
  ASSERT_NE(built.built, nullptr);
  Packet too_big;
  too_big.body = test::welcome_of_size(1300);
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;

  const Packet first = marker(1);
  const Packet second = marker(2);
  const Packet third = marker(3);
  // The entries hold pointers, so the packets must outlive the call. The second marker appears
  // twice, once to an address that must fail and once to one that must work.
  const std::vector<UdpEndpoint::PacketTo> sends = {
      {&built, client_addr},   {&first, client_addr},
      {&too_big, client_addr}, {&second, SocketAddr::v6(v6, 9)},  // an IPv6 address from an IPv4 socket
      {&second, other_addr},   {&third, client_addr},
  };
  // The oversize packet never becomes a message, so batch entries 0, 1, 3, 4 and 5 become messages
  // 0 to 4. The system call stops at message 2, the call that starts with it fails, and the error
  // must land in result 3 before sending goes on with message 3.
  const auto results = server.send_batch(sends);
  ASSERT_EQ(results.size(), sends.size());
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], built.built->size());
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(*results[1], encoded(first).size());
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(to_string(results[2].error()), "TooBig(1300)");
  EXPECT_FALSE(results[3]);
  // The address is refused by the system and not by the encoder, hence the other kind of error.
  EXPECT_EQ(results[3].error().kind, IoError::Kind::Os);
  EXPECT_TRUE(results[4]);
  EXPECT_TRUE(results[5]);

  const auto a = recv_packet(client);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->packet, built);
  // Encoding what was decoded must give back the stored bytes exactly, events included.
  EXPECT_EQ(encoded(a->packet), *built.built);
  const auto b = recv_packet(client);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->packet, first);
  const auto c = recv_packet(client);
  ASSERT_TRUE(c);
  // The third marker follows the first directly, so neither failed entry reached the client.
  EXPECT_EQ(c->packet, third);
  const auto d = recv_packet(*other);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->packet, second);
  EXPECT_EQ(d->from, server_addr);
}

// The socket asks for a receive buffer that holds a burst; the system grants what its limit
// allows.
TEST(UdpEndpoint, AsksForAReceiveBufferThatHoldsABurst) {
  auto endpoint = UdpEndpoint::open("127.0.0.1:0");
  ASSERT_TRUE(endpoint);
  std::ifstream limit_file("/proc/sys/net/core/rmem_max");
  std::size_t limit = 0;
  if (!(limit_file >> limit)) GTEST_SKIP() << "the system's limit cannot be read";
  const auto granted = endpoint->receive_buffer_bytes();
  ASSERT_TRUE(granted) << to_string(granted.error());
  // Linux caps the request at the limit but reports twice the value it set, to cover its own
  // bookkeeping. The answer may therefore be larger than the smaller of the two numbers, and
  // equality would be the wrong check.
  EXPECT_GE(*granted, std::min<std::size_t>(limit, UdpEndpoint::RECEIVE_BUFFER_BYTES));
}

TEST(UdpEndpoint, AnswersThroughTheSameSocket) {
  auto pair = open_pair("127.0.0.1");
  ASSERT_TRUE(pair);
  auto& [server, client, server_addr, client_addr] = *pair;
  ASSERT_TRUE(client.send_to(marker(1), server_addr));
  const auto got = recv_packet(server);
  ASSERT_TRUE(got);
  Packet reply;
  reply.body = PingReply{1, 77};
  const auto sent = server.send_to(reply, got->from);
  ASSERT_TRUE(sent);
  // Pins the size on the wire: the 20-byte header and 16 bytes of body.
  EXPECT_EQ(*sent, 36u);
  const auto back = recv_packet(client);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->packet, reply);
  // The client must see the address it wrote to as the sender, which holds because the reply
  // leaves through the bound socket.
  EXPECT_EQ(back->from, server_addr);
}

TEST(UdpEndpoint, FailsToOpenAPortThatIsInUse) {
  auto first = UdpEndpoint::open("127.0.0.1:0");
  ASSERT_TRUE(first);
  const auto addr = first->local_addr();
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->to_string(), fmt::format("127.0.0.1:{}", addr->port()));
  EXPECT_NE(addr->port(), 0);

  // The first endpoint is still open here and holds the port, which is what makes this bind fail.
  const auto second = UdpEndpoint::open(addr->to_string());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_os(EADDRINUSE)) << to_string(second.error());
  EXPECT_EQ(to_string(second.error()), "Address already in use");
}

// The kind separates text that is malformed, refused as invalid input, from text that splits well
// but whose host cannot be looked up. Port 65536 is one more than 16 bits can hold.
TEST(UdpEndpoint, RefusesAddressTextsItCannotBind) {
  struct Case {
    const char* text;
    IoError::Kind kind;
  };
  const Case cases[] = {
      {"127.0.0.1", IoError::Kind::InvalidInput},
      {"127.0.0.1:65536", IoError::Kind::InvalidInput},
      {"127.0.0.1:port", IoError::Kind::InvalidInput},
      {":0", IoError::Kind::Resolve},  // an empty host name never resolves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto opened = UdpEndpoint::open(c.text);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_FALSE(to_string(opened.error()).empty());
  }
}

TEST(UdpEndpoint, BindsAHostName) {
  auto opened = UdpEndpoint::open("localhost:0");
  ASSERT_TRUE(opened) << to_string(opened.error());
  const auto addr = opened->local_addr();
  ASSERT_TRUE(addr);
  // Only the port is checked, since localhost may stand for an IPv4 or an IPv6 address depending
  // on the machine.
  EXPECT_NE(addr->port(), 0);
}

// The game's port and the voice listener read their address alike.
TEST(BindAddress, ReadsNumericAddressesWithOrWithoutBracketsAndHostNames) {
  struct Case {
    const char* text;
    SocketKind kind;
    const char* first;
  };
  // Without brackets the last colon separates the port, so ":::80" is host "::" and port 80. The
  // printed form puts brackets around IPv6 whichever way it was written.
  const Case cases[] = {
      {"127.0.0.1:7777", SocketKind::Udp, "127.0.0.1:7777"},
      {"0.0.0.0:0", SocketKind::Tcp, "0.0.0.0:0"},
      {"::1:7777", SocketKind::Tcp, "[::1]:7777"},
      {"[::1]:7777", SocketKind::Tcp, "[::1]:7777"},
      {":::80", SocketKind::Udp, "[::]:80"},
      {"[::]:80", SocketKind::Tcp, "[::]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto resolved = resolve_bind_address(c.text, c.kind);
    ASSERT_TRUE(resolved) << to_string(resolved.error());
    EXPECT_EQ(resolved->front().to_string(), c.first);
  }
  const auto named = resolve_bind_address("localhost:9", SocketKind::Tcp);
  ASSERT_TRUE(named) << to_string(named.error());
  // A name can resolve to several addresses, and each of them must carry the port from the text.
  for (const SocketAddr& address : *named) EXPECT_EQ(address.port(), 9) << address.to_string();

  struct Refused {
    const char* text;
    IoError::Kind kind;
    const char* error;
  };
  const Refused refused[] = {
      {"127.0.0.1", IoError::Kind::InvalidInput, "invalid socket address"},
      {"127.0.0.1:65536", IoError::Kind::InvalidInput, "invalid port value"},
      {":0", IoError::Kind::Resolve, nullptr},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    const auto resolved = resolve_bind_address(r.text, SocketKind::Tcp);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, r.kind);
    // A null text means only the kind is checked, because the wording of a failed lookup comes
    // from the system's resolver.
    if (r.error != nullptr) {
      EXPECT_EQ(to_string(resolved.error()), r.error);
    }
  }
}

TEST(UdpEndpoint, WorksOverIpv6Loopback) {
  auto pair = open_pair("[::1]");
  if (!pair) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto& [server, client, server_addr, client_addr] = *pair;
  EXPECT_EQ(server_addr.to_string(), fmt::format("[::1]:{}", server_addr.port()));
  ASSERT_TRUE(client.send_to(marker(3), server_addr));
  const auto got = recv_packet(server);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, client_addr);
  EXPECT_TRUE(got->from.is_v6());
  ASSERT_TRUE(client.send_raw_to(with_u32s("OZQ1", {6}), server_addr));
  ASSERT_TRUE(client.send_to(marker(4), server_addr));
  // Receiving this marker moves the query sent before it into the queue, so it can be taken below.
  ASSERT_TRUE(recv_packet(server));
  EXPECT_EQ(server.take_info_queries(), (std::vector<InfoQuery>{{6, client_addr}}));

  // Unbracketed at the last colon works too.
  auto bare = UdpEndpoint::open("::1:0");
  EXPECT_TRUE(bare) << to_string(bare.error());
}

TEST(SocketAddr, HasTheStandardTextForm) {
  struct Case {
    const char* text;
    bool parses;
    const char* shown;
  };
  // This parser is stricter than the one for bind addresses: it takes no host names and wants
  // brackets around IPv6. Printing normalises, with lower case and the longest run of zeros
  // shortened, and keeps the scope after the percent sign.
  const Case cases[] = {
      {"127.0.0.1:7777", true, "127.0.0.1:7777"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:7777", true, "[::1]:7777"},
      {"[2001:DB8:0:0:0:0:0:1]:80", true, "[2001:db8::1]:80"},
      {"[fe80::1%3]:9", true, "[fe80::1%3]:9"},
      {"[::ffff:1.2.3.4]:5", true, "[::ffff:1.2.3.4]:5"},
      {"::1:7777", false, ""},
      {"localhost:7777", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:-1", false, ""},
      {"1.2.3:80", false, ""},
      {"[::1]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = SocketAddr::parse(c.text);
    ASSERT_EQ(addr.has_value(), c.parses);
    if (addr) {
      EXPECT_EQ(addr->to_string(), c.shown);
      EXPECT_EQ(fmt::format("{}", *addr), c.shown);
      // The printed form must parse back to an equal address, even where it differs from the text
      // given.
      EXPECT_EQ(SocketAddr::parse(c.shown), addr);
    }
  }
}

TEST(SocketAddr, SplitsHostAndPortAtTheLastColon) {
  struct Case {
    std::string_view text;
    std::optional<HostPort> parts;
  };
  // Splitting does not judge the parts: a port of "x", an empty port and an empty host all pass,
  // and only a text without a colon gives nothing. Refusing bad parts is left to whoever uses
  // them.
  const Case cases[] = {
      {"1.2.3.4:80", HostPort{"1.2.3.4", "80", false}},
      {"[::1]:5", HostPort{"::1", "5", true}},
      {"::1:5", HostPort{"::1", "5", false}},
      {"[fe80::1%3]:x", HostPort{"fe80::1%3", "x", true}},
      {"[]:5", HostPort{"", "5", true}},
      {":0", HostPort{"", "0", false}},
      {"host:", HostPort{"host", "", false}},
      {"[::1]", HostPort{"[:", "1]", false}},  // no port: the last colon is inside the brackets
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = split_host_port(c.text);
    // Fatal on a mismatch, because the lines below read the expected parts and would otherwise
    // dereference an empty optional.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.parts->host);
    EXPECT_EQ(parts->port, c.parts->port);
    EXPECT_EQ(parts->bracketed, c.parts->bracketed);
  }
}

// Lines that join a bind address and a port must read back as the same host and port.
TEST(SocketAddr, JoinsHostAndPortSoTheyReadBack) {
  struct Case {
    std::string_view host;
    std::string_view text;
    std::string_view host_read_back;
  };
  // Hosts with colons gain brackets, unless they already have them, so that the port stays apart
  // from the address. Reading back drops the brackets, which is why "[::1]" returns as "::1".
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0:41999", "0.0.0.0"},
      {"::1", "[::1]:41999", "::1"},
      {"::", "[::]:41999", "::"},
      {"fe80::1%3", "[fe80::1%3]:41999", "fe80::1%3"},
      {"[::1]", "[::1]:41999", "::1"},  // already bracketed in the configuration
      {"localhost", "localhost:41999", "localhost"},
      {"", ":41999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string text = join_host_port(c.host, 41999);
    EXPECT_EQ(text, c.text);
    const auto parts = split_host_port(text);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host_read_back);
    EXPECT_EQ(parts->port, "41999");
  }
}

TEST(SocketAddr, ComparesWholeAddressesAndHashes) {
  const auto a = *SocketAddr::parse("10.0.0.1:5");
  const auto b = *SocketAddr::parse("10.0.0.1:6");
  const auto c = *SocketAddr::parse("[::1]:5");
  const auto d = *SocketAddr::parse("[::1%2]:5");
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  // Port 6 is higher than port 5, so this shows that the address family is compared before the
  // port.
  EXPECT_LT(b, c);  // IPv4 before IPv6
  EXPECT_NE(c, d);  // the scope counts
  EXPECT_TRUE(a.same_ip(b));
  // Comparing only the IP ignores the scope as well as the port, unlike full equality.
  EXPECT_TRUE(c.same_ip(d));
  EXPECT_FALSE(a.same_ip(c));
  // Five are put in and the last repeats the first, so four remain. The hash must agree with
  // equality for the repeat to be found.
  const std::unordered_set<SocketAddr> unordered{a, b, c, d, *SocketAddr::parse("10.0.0.1:5")};
  const std::set<SocketAddr> ordered{a, b, c, d, *SocketAddr::parse("10.0.0.1:5")};
  EXPECT_EQ(unordered.size(), 4u);
  // The ordered set merges entries when neither is less than the other, so four also shows that
  // the ordering tells the two scopes apart.
  EXPECT_EQ(ordered.size(), 4u);
}

}  // namespace
}  // namespace orvane
