// Wrapping 16-bit arithmetic on packet sequence numbers and reliable event ids.
// Every comparison of such numbers goes through these helpers: a plain `<` is wrong
// once the numbers wrap from 65535 to 0.
#pragma once

#include <cstdint>

namespace orvane {

// (a - b) modulo 65536 read as a signed 16-bit number: positive when a is newer.
constexpr std::int16_t sequence_difference(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// (a - b) modulo 65536: how far a lies ahead of b, counted forwards.
constexpr std::uint16_t sequence_distance(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(a - b);
}

// True when a is newer than b (less than half the number space ahead of it).
constexpr bool sequence_greater_than(std::uint16_t a, std::uint16_t b) { return sequence_difference(a, b) > 0; }

constexpr bool sequence_less_than(std::uint16_t a, std::uint16_t b) { return sequence_greater_than(b, a); }

// a + n modulo 65536.
constexpr std::uint16_t sequence_add(std::uint16_t a, std::uint16_t n) { return static_cast<std::uint16_t>(a + n); }

// The acknowledgement bits after the newest received number moves `ahead` (1 or more)
// forwards: the old bits shift up and the old newest becomes bit ahead - 1. Computed in
// 64 bits so that a shift by 32 is defined; beyond 32 nothing old can be represented.
constexpr std::uint32_t advance_ack_bits(std::uint32_t bits, std::uint32_t ahead) {
  if (ahead == 0) {
    return bits;
  }
  if (ahead > 32) {
    return 0;
  }
  const std::uint64_t shifted = (static_cast<std::uint64_t>(bits) << ahead) | (std::uint64_t{1} << (ahead - 1));
  return static_cast<std::uint32_t>(shifted);
}

}  // namespace orvane
