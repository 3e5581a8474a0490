/*
 * Works out the refill from the time since the last take, so no timer has to run between calls.
 */
#include "server/token_bucket.h"

#include <algorithm>

#include "orvane-base/elapsed.h"

namespace orvane {

bool TokenBucket::take(std::uint64_t now_us, double rate, double cap) {
  if (primed) {
    // At 60 a second, half a second adds 30 tokens.
    tokens = std::min(cap, tokens + rate * static_cast<double>(elapsed_us(now_us, last_us)) / 1'000'000.0);
  }
  primed = true;
  last_us = now_us;
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

}  // namespace orvane
