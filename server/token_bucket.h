// A rate limiter that refills continuously up to a cap.
#pragma once

#include <cstdint>

namespace orvane {

// A limiter's rule: `per_second` tokens a second refill it up to `cap`, and it holds `start`
// tokens until its first take.
struct BucketRule {
  double per_second = 0.0;
  double cap = 0.0;
  double start = 0.0;
};

// Holds the tokens it was created with until its first take; from then on it refills at
// `rate` tokens per second (up to `cap`) between takes.
struct TokenBucket {
  bool primed = false;
  std::uint64_t last_us = 0;  // time of the last take
  double tokens = 0.0;

  TokenBucket() = default;
  explicit TokenBucket(double start_tokens) : tokens(start_tokens) {}
  explicit TokenBucket(const BucketRule& rule) : tokens(rule.start) {}

  // Refills (once primed), then takes one token when at least one is there. A failed take
  // keeps the refilled tokens.
  bool take(std::uint64_t now_us, double rate, double cap);
  bool take(std::uint64_t now_us, const BucketRule& rule) { return take(now_us, rule.per_second, rule.cap); }
};

}  // namespace orvane
