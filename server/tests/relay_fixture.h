// Relay test helpers shared by the relay's core and server tests.
#pragma once

#include <cstdint>

#include "orvane-proto/state.h"

namespace orvane::test {

// An entity of `kind` with id `id` at (x, 0, 0).
inline AmbientEntity entity(std::uint16_t id, double x, std::uint8_t kind = 1, std::uint8_t flags = 0) {
  AmbientEntity e;
  e.id = id;
  e.kind = kind;
  e.x = x;
  e.flags = flags;
  return e;
}

}  // namespace orvane::test
