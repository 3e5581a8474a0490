// In-process fixture for the server core: a server with injected randomness, game clients
// that speak through a real reliable connection, and every packet passed through the wire
// codec so that what the tests see is what a client would read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-net/socket_addr.h"
#include "orvane-proto/packet.h"
#include "server/config.h"
#include "server/join.h"
#include "server/packets.h"
#include "server/random.h"
#include "server/server.h"
#include "testing/direct_players.h"

namespace orvane::test {

inline constexpr std::uint64_t VERSION_0_1_97 = 0 | (std::uint64_t{1} << 16) | (std::uint64_t{97} << 32);

// Hands out queued values first, then a fixed walk that never repeats within a test.
class ScriptedRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override {
    ++draws;
    if (!queued.empty()) {
      const std::uint64_t value = queued.front();
      queued.pop_front();
      return value;
    }
    walk += 0x9E37'79B9'7F4A'7C15ull;
    return walk;
  }

  std::deque<std::uint64_t> queued;
  std::uint64_t walk = 0;
  std::size_t draws = 0;
};

inline SocketAddr addr_v4(std::uint8_t last, std::uint16_t port) { return SocketAddr::v4({10, 0, 0, last}, port); }

// Every outgoing packet must survive the wire: encode it and read it back.
inline Packet over_the_wire(const Packet& packet) {
  auto bytes = encode_packet(packet);
  EXPECT_TRUE(bytes.has_value()) << "packet does not encode";
  if (!bytes) return packet;
  auto decoded = decode_packet(*bytes);
  EXPECT_TRUE(decoded.has_value()) << "packet does not decode";
  return decoded ? *decoded : packet;
}

inline Packet hello_packet(std::string name, Version version = {0, 1, 97}, std::array<std::uint8_t, 32> proof = {},
                           std::array<std::uint8_t, 32> exe_sha256 = {}) {
  Packet packet;
  packet.body = Hello{std::move(name), proof, version, exe_sha256};
  return packet;
}

// Hands a packet from `from` to the server and returns the replies as a client reads them.
inline std::vector<Outgoing> deliver(Server& server, const SocketAddr& from, const Packet& packet,
                                     std::uint64_t now_us) {
  std::vector<Outgoing> out = handle_packet(server, from, over_the_wire(packet), now_us);
  for (Outgoing& item : out) item.packet = over_the_wire(item.packet);
  return out;
}

// The client side of one game client: its address and, once welcomed, its connection.
struct GameClient {
  GameClient(SocketAddr address, std::string client_name, Version client_version = {0, 1, 97})
      : addr(address), name(std::move(client_name)), version(client_version) {}

  // Sends a Hello with the proof for `nonce` under `password`, or an all-zero proof.
  std::vector<Outgoing> hello(Server& server, std::uint64_t now_us, std::optional<std::string> password = {},
                              std::optional<Nonce> nonce = {}) {
    std::array<std::uint8_t, 32> proof{};
    if (password && nonce) proof = password_proof(*password, *nonce);
    return deliver(server, addr, hello_packet(name, version, proof), now_us);
  }

  // Takes a Welcome: the client's connection starts with the token it carries. Returns the
  // reliable events the packet delivered.
  std::vector<ReliableEvent> take_welcome(const Packet& packet) {
    connection.emplace(packet.token);
    return take(packet);
  }

  // Reliable events delivered by a packet from the server.
  std::vector<ReliableEvent> take(const Packet& packet) {
    auto received = connection->receive(packet);
    if (!received) return {};
    return received->events;
  }

  // A packet that acknowledges everything received so far.
  Packet ack_packet() { return connection->build_packet(Empty{}); }

  SocketAddr addr;
  std::string name;
  Version version;
  std::optional<Connection> connection;
};

// The one packet of a reply list, which must hold exactly one.
inline const Packet& only_packet(const std::vector<Outgoing>& out) {
  EXPECT_EQ(out.size(), 1u);
  static const Packet none;
  return out.empty() ? none : out.front().packet;
}

template <class T>
const T* body_as(const std::vector<Outgoing>& out) {
  if (out.size() != 1) return nullptr;
  return std::get_if<T>(&out.front().packet.body);
}

// Joins a client with no password; returns its id.
inline std::uint8_t join(Server& server, GameClient& client, std::uint64_t now_us) {
  auto out = client.hello(server, now_us);
  const auto* welcome = body_as<Welcome>(out);
  EXPECT_NE(welcome, nullptr) << client.name << " was not welcomed";
  if (!welcome) return 0;
  client.take_welcome(out.front().packet);
  return welcome->id;
}

// What the server's connection to player `id` holds for it right now, as that player's
// client receives it.
inline std::vector<ReliableEvent> pending_for(Server& server, std::uint8_t id, GameClient& client) {
  Packet packet = over_the_wire(server.players.at(id).connection.build_packet(Empty{}));
  return client.take(packet);
}

// Puts a player straight into the server's maps, bypassing the join.
inline Player& add_player(Server& server, std::uint8_t id, std::string name, SocketAddr addr,
                          Version build = {0, 1, 97}, std::uint32_t token = 0) {
  Player* player = put_player(server, id, std::move(name), addr, build, token != 0 ? token : 1000u + id);
  EXPECT_NE(player, nullptr) << "player " << int(id) << " is already in";
  return player != nullptr ? *player : server.players.at(id);
}

// The client side of a player added straight into the server: packets carry its token, a
// fresh sequence number each and consecutive event ids, as a well-behaved client sends them.
struct ClientStream {
  std::uint32_t token = 0;
  std::uint16_t seq = 0;
  std::uint16_t next_event = 0;

  Packet packet(const std::vector<ReliableEvent>& events, Body body) {
    Packet packet;
    packet.token = token;
    packet.seq = seq++;
    packet.ack = Connection::NO_ACK;
    for (const ReliableEvent& event : events) packet.events.emplace_back(next_event++, event);
    packet.body = std::move(body);
    return packet;
  }
};

inline const std::vector<ServerEvent>& log_of(const Server& server) { return server.events; }

// Everything the server's connection to player `id` holds for it right now, in sending order
// (in flight, then waiting), without building a packet or changing the connection.
inline std::vector<ReliableEvent> held_events(const Server& server, std::uint8_t id) {
  const Connection& connection = server.players.at(id).connection;
  std::vector<ReliableEvent> events;
  for (const auto& [event_id, event] : connection.in_flight()) events.push_back(event);
  for (const auto& event : connection.pending()) events.push_back(event);
  return events;
}

// The events of kind T among `held_events`, in sending order.
template <class T>
std::vector<T> held_events_of(const Server& server, std::uint8_t id) {
  std::vector<T> out;
  for (const ReliableEvent& event : held_events(server, id)) {
    if (const T* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

// Where a fixture's players sit: 10.0.0.<id> on `port`, plus their id when `port_per_id`.
struct PlayerAddresses {
  std::uint16_t port = 4000;
  bool port_per_id = false;
};

// A server with scripted randomness (`random` stays valid while the server lives) and the
// players a test puts straight into it: no join, no catch-up events queued. Each such player
// sits at `player_addr(id)`; its client sends through `streams[id]`.
struct CoreFixture {
  explicit CoreFixture(Config config = {}, std::uint64_t packed_version = VERSION_0_1_97,
                       PlayerAddresses addresses = {})
      : player_addresses(addresses) {
    auto source = std::make_unique<ScriptedRandom>();
    random = source.get();
    instance = std::make_unique<Server>(std::move(config), packed_version, std::move(source));
  }

  Server& core() { return *instance; }

  SocketAddr player_addr(std::uint8_t id) const {
    return addr_v4(id, static_cast<std::uint16_t>(player_addresses.port + (player_addresses.port_per_id ? id : 0)));
  }

  Player& put(std::uint8_t id, std::string name, Version build = {0, 1, 97}) {
    Player& player = add_player(core(), id, std::move(name), player_addr(id), build);
    streams[id] = ClientStream{player.connection.token()};
    return player;
  }

  void place(std::uint8_t id, double x, double y = 0, double z = 0) {
    PlayerState state;
    state.x = x;
    state.y = y;
    state.z = z;
    core().players.at(id).state = state;
  }

  // Sends the events from player `id`, at most eight to a packet, the last packet with `body`;
  // the replies of every packet.
  std::vector<Outgoing> send(std::uint8_t id, const std::vector<ReliableEvent>& events, std::uint64_t now_us,
                             Body body = Empty{}) {
    std::vector<Outgoing> out;
    std::size_t start = 0;
    do {
      const std::size_t end = std::min(events.size(), start + MAX_EVENTS_PER_PACKET);
      const std::vector<ReliableEvent> chunk(events.begin() + static_cast<std::ptrdiff_t>(start),
                                             events.begin() + static_cast<std::ptrdiff_t>(end));
      const Body chunk_body = end == events.size() ? body : Body{Empty{}};
      auto replies = deliver(core(), player_addr(id), streams[id].packet(chunk, chunk_body), now_us);
      out.insert(out.end(), replies.begin(), replies.end());
      start = end;
    } while (start < events.size());
    return out;
  }

  std::vector<ReliableEvent> held(std::uint8_t id) { return held_events(core(), id); }

  template <class T>
  std::vector<T> held_of(std::uint8_t id) {
    return held_events_of<T>(core(), id);
  }

  // What the server's connection to `id` holds, in sending order; the connection then starts
  // afresh so that the next call sees only what came after.
  std::vector<ReliableEvent> take(std::uint8_t id) {
    std::vector<ReliableEvent> events = held(id);
    Connection& connection = core().players.at(id).connection;
    connection = Connection(connection.token());
    return events;
  }

  // The events of kind T among `take`.
  template <class T>
  std::vector<T> taken(std::uint8_t id) {
    std::vector<T> result;
    for (const ReliableEvent& event : take(id)) {
      if (const T* e = std::get_if<T>(&event)) result.push_back(*e);
    }
    return result;
  }

  PlayerAddresses player_addresses;
  std::unique_ptr<Server> instance;
  ScriptedRandom* random = nullptr;
  std::map<std::uint8_t, ClientStream> streams;
};

}  // namespace orvane::test
