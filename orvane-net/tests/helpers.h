// Small builders shared by the orvane-net tests.
#pragma once

#include <cstddef>
#include <string>

#include "orvane-proto/packet.h"

namespace orvane::test {

// A Welcome whose packet, with a bare 20-byte header and no events, encodes to exactly
// `total` bytes (at least 31, and not 32).
inline Welcome welcome_of_size(std::size_t total) {
  Welcome welcome;
  welcome.id = 1;
  welcome.tick_rate = 20;
  std::size_t left = total - 31;  // header 20, id, tick rate, time 8, roster count
  std::uint8_t id = 1;
  while (left > 0) {
    std::size_t entry = left < 26 ? left : 26;  // an entry is its id, a count and the name
    if (left - entry == 1) {
      --entry;
    }
    welcome.roster.push_back(RosterEntry{id++, std::string(entry - 2, 'n')});
    left -= entry;
  }
  return welcome;
}

}  // namespace orvane::test
