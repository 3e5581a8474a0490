// Support for the fuzz targets: the fuzzer's bytes handed out as values, a check that stops
// the run when a property breaks, and what the properties often measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "orvane-base/text.h"

namespace orvane::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// Reads the input front to back; once it is used up every value is 0 and every span empty,
// so a target never has to ask first.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return at_ == bytes_.size(); }

  std::uint8_t u8() { return empty() ? 0 : bytes_[at_++]; }
  // Little-endian; the low part is taken first.
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (std::uint32_t{u16()} << 16);
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | (std::uint64_t{u32()} << 32);
  }
  bool flag() { return (u8() & 1) != 0; }
  // A number from 0 to n - 1 (n at most 256).
  std::size_t below(std::size_t n) { return n == 0 ? 0 : u8() % n; }

  // Up to n bytes, fewer at the end of the input.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::size_t take = n < bytes_.size() - at_ ? n : bytes_.size() - at_;
    const auto got = bytes_.subspan(at_, take);
    at_ += take;
    return got;
  }
  // A length byte (cut to `limit`), then that many bytes as text, valid UTF-8 or not.
  std::string text(std::size_t limit = 255) {
    const auto got = bytes(u8() % (limit + 1));
    return std::string(got.begin(), got.end());
  }
  std::span<const std::uint8_t> rest() { return bytes(bytes_.size() - at_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The number of UTF-8 characters in a valid text.
inline std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; next_char(text, at);) ++n;
  return n;
}

}  // namespace orvane::fuzz

#define ORVANE_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::orvane::fuzz::fail(#condition, __FILE__, __LINE__))
