#include "server/random.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace orvane {

std::uint64_t OsRandom::next_u64() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Handing out guessable tokens or nonces would be worse than stopping.
    std::fputs("fatal: the system's random generator failed\n", stderr);
    std::abort();
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::unique_ptr<RandomSource> make_os_random() { return std::make_unique<OsRandom>(); }

}  // namespace orvane
