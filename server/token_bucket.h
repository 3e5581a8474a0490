// A rate limiter that refills continuously up to a cap.
#pragma once

#include <cstdint>

namespace orvane {

// Holds the tokens it was created with until its first take; from then on it refills at
// `rate` tokens per second (up to `cap`) between takes.
struct TokenBucket {
  bool primed = false;
  std::uint64_t last_us = 0;  // time of the last take
  double tokens = 0.0;

  TokenBucket() = default;
  explicit TokenBucket(double start_tokens) : tokens(start_tokens) {}

  // Refills (once primed), then takes one token when at least one is there. A failed take
  // keeps the refilled tokens.
  bool take(std::uint64_t now_us, double rate, double cap);
};

}  // namespace orvane
