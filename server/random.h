// Where the server's unpredictable numbers (connection tokens, password nonces) come from.
#pragma once

#include <cstdint>
#include <memory>

namespace orvane {

// A source of fresh 64-bit random values. The server draws every token and nonce from one;
// tests put in their own to make joins repeatable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
};

// The operating system's cryptographic generator (through OpenSSL). A generator that cannot
// deliver ends the process: the server must never hand out guessable tokens.
class OsRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override;
};

std::unique_ptr<RandomSource> make_os_random();

}  // namespace orvane
