#include "server/token_bucket.h"

#include <algorithm>

namespace orvane {

bool TokenBucket::take(std::uint64_t now_us, double rate, double cap) {
  if (primed) {
    const std::uint64_t elapsed = now_us > last_us ? now_us - last_us : 0;
    tokens = std::min(cap, tokens + rate * static_cast<double>(elapsed) / 1'000'000.0);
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
