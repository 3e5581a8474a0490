// A flooding client's datagrams, for tests and load programs: game packets from a joined
// player that carry eight events each of every kind that the server copies to the other
// players, with fresh sequence numbers and event ids and no acknowledgements; and Hellos
// under a new name each time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane-proto/events.h"
#include "testing/fake_client.h"

namespace orvane {

class Flood {
 public:
  // `id` and `token`: the flooding player's, from its Welcome.
  Flood(std::uint8_t id, std::uint32_t token) : id_(id), token_(token) {}

  // The next packet from the joined player, encoded: eight events, the kinds in turn.
  std::vector<std::uint8_t> next_events();
  // The n-th event of the flood (chat line, death, attributes, own entity bytes and data,
  // a character name switched back and forth, a slash command, a shot).
  ReliableEvent event(std::uint32_t n) const;

  // A Hello under a name not used before, encoded.
  std::vector<std::uint8_t> next_hello();

  std::uint64_t events_sent() const { return events_sent_; }

 private:
  std::uint8_t id_;
  std::uint32_t token_;
  std::uint16_t seq_ = 0;
  std::uint16_t next_event_id_ = 0;
  std::uint32_t serial_ = 0;
  std::uint64_t events_sent_ = 0;
  std::uint64_t hellos_ = 0;
};

// How fast flood_until sends: as fast as the sockets take it, or this many datagrams a
// second. A sender on the server's own processor at full speed measures the processor's
// share, not the server; a test that checks what the server does with a flood paces it.
struct FloodPace {
  std::optional<std::uint32_t> datagrams_per_second;  // none: full speed
};

// Sends the flood, event packets from `player` and Hellos from `hellos` in turn, until
// `stop` is set; `datagrams` and `events` count what went.
void flood_until(Flood& flood, FakeClient& player, FakeClient& hellos, const std::atomic<bool>& stop,
                 std::atomic<std::uint64_t>& datagrams, std::atomic<std::uint64_t>& events, FloodPace pace = {});

}  // namespace orvane
