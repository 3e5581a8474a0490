// orvane-bench: what the hot paths of a tick cost on one core, without sockets: the wire
// codec, the reliable connection, a client's State through the core, and a whole tick of the
// core with 16 players, its packets encoded as the main loop sends them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-proto/packet.h"
#include "server/packets.h"
#include "server/server.h"
#include "server/tick.h"
#include "testing/direct_players.h"

namespace orvane {
namespace {

constexpr std::uint64_t NOW_US = 1'000'000'000;
constexpr std::uint64_t VERSION_0_1_97 = 0 | (std::uint64_t{1} << 16) | (std::uint64_t{97} << 32);

PlayerState walking_state(std::uint8_t id) {
  PlayerState state;
  state.x = 1000.0 + id;
  state.y = -250.5;
  state.z = 31.25;
  state.heading = 1.5f;
  state.f32_a = 0.25f;
  state.move = 2;
  state.u32_a = 7;
  state.u32_b = 1234;
  state.aim = Aim{0.5f, -0.1f};
  return state;
}

// The largest state: in a vehicle with its extra word, and aiming.
PlayerState driving_state(std::uint8_t id) {
  PlayerState state = walking_state(id);
  VehicleBlock vehicle;
  vehicle.model = 0x1234'5678;
  vehicle.vx = 12.5;
  vehicle.rotation = {0.1f, 0.2f, 0.3f, 0.9f};
  vehicle.extra = 0.75f;
  state.vehicle = vehicle;
  return state;
}

// A Snapshot piece as large as they come: seven players in vehicles.
Packet full_snapshot() {
  Snapshot snapshot{NOW_US, {}};
  for (std::uint8_t id = 1; id <= SNAPSHOT_PIECE; ++id) {
    snapshot.entries.push_back(SnapshotEntry{id, 40, driving_state(id)});
  }
  Packet packet;
  packet.token = 0xABCD'1234;
  packet.seq = 100;
  packet.ack = 77;
  packet.ack_bits = 0xFFFF'FFFF;
  packet.body = std::move(snapshot);
  return packet;
}

// Eight reliable events of the kinds a busy game sends.
std::vector<ReliableEvent> eight_events() {
  std::vector<ReliableEvent> events;
  events.emplace_back(ChatLine{3, "meet at the harbour in five minutes"});
  events.emplace_back(Shot{3, 10.0, 20.0, 30.0, 0.5f, 0.5f, 0.0f, 22});
  events.emplace_back(Damage{3, 4, 25});
  events.emplace_back(PlayerAttributes{3, {{1, 100}, {2, 50}, {3, 7}, {4, 0}}});
  events.emplace_back(EntityData{3, 900, {1, 2, 3, 4, 5, 6, 7, 8}});
  events.emplace_back(WorldEvent{3, 1, 55, 1.0f, 2.0f, 3.0f});
  events.emplace_back(RosterAdd{9, "Newcomer"});
  events.emplace_back(PvpStatus{3, 1, 2});
  return events;
}

Packet packet_with_eight_events() {
  Packet packet;
  packet.token = 0xABCD'1234;
  packet.seq = 100;
  packet.ack = 77;
  packet.body = State{123456, walking_state(3)};
  std::uint16_t id = 500;
  for (ReliableEvent& event : eight_events()) packet.events.emplace_back(id++, std::move(event));
  return packet;
}

void BM_EncodeFullSnapshot(benchmark::State& state) {
  const Packet packet = full_snapshot();
  for (auto _ : state) {
    auto bytes = encode_packet(packet);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeFullSnapshot);

void BM_DecodeFullSnapshot(benchmark::State& state) {
  const auto bytes = encode_packet(full_snapshot()).value();
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    auto packet = decode_packet(bytes);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_DecodeFullSnapshot);

void BM_EncodePacketWithEightEvents(benchmark::State& state) {
  const Packet packet = packet_with_eight_events();
  for (auto _ : state) {
    auto bytes = encode_packet(packet);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodePacketWithEightEvents);

void BM_DecodePacketWithEightEvents(benchmark::State& state) {
  const auto bytes = encode_packet(packet_with_eight_events()).value();
  state.counters["bytes"] = static_cast<double>(bytes.size());
  for (auto _ : state) {
    auto packet = decode_packet(bytes);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_DecodePacketWithEightEvents);

// A snapshot piece of seven walking players, the usual body of a tick's packet.
Snapshot walking_snapshot() {
  Snapshot snapshot{NOW_US, {}};
  for (std::uint8_t id = 1; id <= SNAPSHOT_PIECE; ++id) {
    snapshot.entries.push_back(SnapshotEntry{id, 40, walking_state(id)});
  }
  return snapshot;
}

Connection connection_with_events_in_flight() {
  Connection connection(0xABCD'1234);
  for (ReliableEvent& event : eight_events()) connection.queue_event(std::move(event));
  return connection;
}

// The events ride on every packet until acknowledged; none is acknowledged here.
void BM_ConnectionBuildPacketWithEventsInFlight(benchmark::State& state) {
  Connection connection = connection_with_events_in_flight();
  const Snapshot body = walking_snapshot();
  for (auto _ : state) {
    Packet packet = connection.build_packet(body);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_ConnectionBuildPacketWithEventsInFlight);

// A flood filling a connection: ordinary events first, then as many urgent ones, each of
// which overtakes every ordinary event still waiting. Time per event queued.
void BM_ConnectionQueueUrgentBehindOrdinary(benchmark::State& state) {
  const std::size_t half = Connection::MAX_HELD_EVENTS / 2;
  for (auto _ : state) {
    Connection connection(0xABCD'1234);
    for (std::size_t i = 0; i < half; ++i) connection.queue_event(RosterRemove{7});
    for (std::size_t i = 0; i < half; ++i) connection.queue_event(Death{3});
    benchmark::DoNotOptimize(connection.held_events());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * half));
}
BENCHMARK(BM_ConnectionQueueUrgentBehindOrdinary);

// The bytes the main loop sends for a packet: those it was built from, if any, else encoded.
std::size_t send_bytes(const Packet& packet) {
  if (packet.built) return packet.built->size();
  auto bytes = encode_packet(packet);
  return bytes ? bytes->size() : 0;
}

// The same, and the packet's bytes made ready as the main loop sends them.
void BM_ConnectionBuildAndEncodeWithEventsInFlight(benchmark::State& state) {
  Connection connection = connection_with_events_in_flight();
  const Snapshot body = walking_snapshot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(send_bytes(connection.build_packet(body)));
  }
}
BENCHMARK(BM_ConnectionBuildAndEncodeWithEventsInFlight);

// Packets a client sends: a State each, acknowledging the server's packets, numbered on.
// Made ahead in batches, outside the timing.
class ClientPackets {
 public:
  explicit ClientPackets(std::uint32_t token) : client_(token) {}

  Packet next(benchmark::State& state) {
    if (at_ == batch_.size()) {
      state.PauseTiming();
      batch_.clear();
      for (int i = 0; i < 1024; ++i) batch_.push_back(client_.build_packet(State{seq_++, walking_state(3)}));
      at_ = 0;
      state.ResumeTiming();
    }
    return std::move(batch_[at_++]);
  }

 private:
  Connection client_;
  std::vector<Packet> batch_;
  std::size_t at_ = 0;
  std::uint64_t seq_ = 0;
};

void BM_ConnectionReceiveState(benchmark::State& state) {
  Connection server_side(0xABCD'1234);
  ClientPackets packets(0xABCD'1234);
  for (auto _ : state) {
    auto received = server_side.receive(packets.next(state));
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_ConnectionReceiveState);

SocketAddr player_addr(std::uint8_t id) {
  return SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(40000 + id));
}

// A server with `players` joined players that all have states.
std::unique_ptr<Server> server_with_players(std::uint8_t players) {
  auto server = std::make_unique<Server>(Config{}, VERSION_0_1_97);
  server->pvp_status_us = NOW_US;
  server->clock_synced_us = NOW_US;
  server->started_us = NOW_US;
  for (std::uint8_t id = 1; id <= players; ++id) {
    Player* player =
        put_player(*server, id, "player" + std::to_string(id), player_addr(id), Version{0, 1, 97}, 1000u + id, NOW_US);
    player->state = walking_state(id);
    player->state_time_us = NOW_US - 20'000;
  }
  return server;
}

// A State from one of 16 players through the core, as the drain hands it over.
void BM_HandleStatePacket(benchmark::State& state) {
  auto server = server_with_players(16);
  ClientPackets packets(1003);
  for (auto _ : state) {
    auto out = handle_packet(*server, player_addr(3), packets.next(state), NOW_US);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HandleStatePacket);

// One tick with 16 players and the bytes of every packet it returns made ready to send; the
// time stands still, so nothing periodic comes due. With an argument of 1 every connection
// also holds eight unacknowledged events, which ride on each of its packets.
void BM_TickAndEncode16Players(benchmark::State& state) {
  auto server = server_with_players(16);
  if (state.range(0) != 0) {
    for (auto& [id, player] : server->players) {
      for (ReliableEvent& event : eight_events()) player.connection.queue_event(std::move(event));
    }
  }
  std::size_t datagrams = 0;
  for (auto _ : state) {
    std::vector<Outgoing> out = tick(*server, NOW_US);
    for (const Outgoing& item : out) benchmark::DoNotOptimize(send_bytes(item.packet));
    datagrams = out.size();
  }
  state.counters["datagrams"] = static_cast<double>(datagrams);
}
BENCHMARK(BM_TickAndEncode16Players)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
