// Time spans between two readings of a monotonic microsecond clock.
#pragma once

#include <cstdint>

namespace orvane {

// Microseconds from `since_us` to `now_us`; 0 when `since_us` is later, so that a time
// stored ahead of the clock never wraps into an enormous span.
constexpr std::uint64_t elapsed_us(std::uint64_t now_us, std::uint64_t since_us) {
  return now_us > since_us ? now_us - since_us : 0;
}

}  // namespace orvane
