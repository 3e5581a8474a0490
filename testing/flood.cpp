/*
 * Makes a stream of valid packets for loading a server and sends it until told to stop. Each event
 * packet takes the next values of counters kept in the Flood object, so one Flood belongs to one
 * joined player and one sending thread. flood_until alternates these packets with Hellos from a
 * second client, in rounds, and publishes its totals through atomics that another thread can read
 * meanwhile.
 */
#include "testing/flood.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "orvane-net/connection.h"
#include "orvane-proto/packet.h"

namespace orvane {

ReliableEvent Flood::event(std::uint32_t n) const {
  switch (n % 8) {
    case 0:
      return ChatLine{id_, fmt::format("flood {}", n)};
    case 1:
      return Death{0};
    case 2:
      return PlayerAttributes{id_, {{n, 1}}};
    case 3:
      return EntityBytes{id_, 0, {}};
    case 4:
      return EntityData{id_, 0, {n}};
    case 5:
      // The name changes from one turn of the eight kinds to the next: n = 5 gives Jack, n = 13
      // gives Jill, n = 21 Jack again.
      return CharacterName{id_, n % 16 < 8 ? "Jack" : "Jill"};
    case 6:
      return ChatLine{id_, "/perms"};
    default:
      return Shot{id_, 0, 0, 0, 1, 0, 0, n};
  }
}

std::vector<std::uint8_t> Flood::next_events() {
  Packet packet;
  packet.token = token_;
  packet.seq = seq_++;
  packet.ack = Connection::NO_ACK;
  for (std::size_t k = 0; k < MAX_EVENTS_PER_PACKET; ++k) {
    // Event ids are 16-bit and wrap to 0 after 65535, while the serial that picks the kind and
    // content is 32-bit and runs on across packets.
    packet.events.emplace_back(next_event_id_++, event(serial_++));
  }
  packet.body = Empty{};
  events_sent_ += MAX_EVENTS_PER_PACKET;
  return encode_packet(packet).value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> Flood::next_hello() {
  Packet packet;
  packet.body = Hello{fmt::format("alt{}", hellos_++), {}, OWN_VERSION, {}};
  return encode_packet(packet).value_or(std::vector<std::uint8_t>{});
}

void flood_until(Flood& flood, FakeClient& player, FakeClient& hellos, const std::atomic<bool>& stop,
                 std::atomic<std::uint64_t>& datagrams, std::atomic<std::uint64_t>& events, FloodPace pace) {
  using Clock = std::chrono::steady_clock;
  constexpr int PAIRS_PER_ROUND = 64;
  // A paced flood sends a round on each of its due times; after a stall it goes on from
  // now rather than sending what it missed at once.
  const auto round_period = pace.datagrams_per_second
                                ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      2.0 * PAIRS_PER_ROUND / std::max<std::uint32_t>(*pace.datagrams_per_second, 1)))
                                : Clock::duration::zero();
  auto due = Clock::now();
  while (!stop.load()) {
    if (pace.datagrams_per_second) {
      std::this_thread::sleep_until(due);
      due = std::max(due + round_period, Clock::now());
    }
    // One round is 128 datagrams, so a pace of 1280 a second gives a period of 100 ms. The stop
    // flag is read only between rounds.
    for (int i = 0; i < PAIRS_PER_ROUND; ++i) {
      (void)player.send_raw(flood.next_events());
      (void)hellos.send_raw(flood.next_hello());
    }
    datagrams += 2 * PAIRS_PER_ROUND;
    events = flood.events_sent();
  }
}

}  // namespace orvane
