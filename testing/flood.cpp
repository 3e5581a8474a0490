#include "testing/flood.h"

#include <fmt/format.h>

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
                 std::atomic<std::uint64_t>& datagrams, std::atomic<std::uint64_t>& events) {
  while (!stop.load()) {
    for (int i = 0; i < 64; ++i) {
      (void)player.send_raw(flood.next_events());
      (void)hellos.send_raw(flood.next_hello());
    }
    datagrams += 128;
    events = flood.events_sent();
  }
}

}  // namespace orvane
