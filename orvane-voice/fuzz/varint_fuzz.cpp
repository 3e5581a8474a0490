// Any bytes read as a run of voice varints: a read either fails leaving the position where it
// was or takes exactly the length its first byte announces; every value read, written again,
// takes the shortest form (never longer than what was read) and reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane-voice/voice_packet.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane {
namespace {

// The length a first byte announces; 0 for the refused forms.
std::size_t announced_length(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first < 0xC0) return 2;
  if (first < 0xE0) return 3;
  if (first < 0xF0) return 4;
  if (first < 0xF4) return 5;
  if (first < 0xF8) return 9;
  return 0;
}

std::size_t shortest_length(std::uint64_t value) {
  if (value < 0x80) return 1;
  if (value < 0x4000) return 2;
  if (value < 0x200000) return 3;
  if (value < 0x10000000) return 4;
  if (value <= 0xFFFFFFFFu) return 5;
  return 9;
}

void check_written(std::uint64_t value) {
  // Written after other bytes, as in a packet; one buffer for every value of the run spares
  // the allocator millions of tiny blocks.
  static std::vector<std::uint8_t> out;
  out.assign(1, 0xFF);
  write_mumble_varint(out, value);
  ORVANE_FUZZ_CHECK(out.size() == 1 + shortest_length(value));
  std::size_t position = 1;
  const auto back = read_mumble_varint(out, position);
  ORVANE_FUZZ_CHECK(back == value && position == out.size());
}

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::span<const std::uint8_t> bytes(data, size);
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t before = position;
    const auto value = read_mumble_varint(bytes, position);
    const std::size_t length = announced_length(bytes[before]);
    if (!value) {
      ORVANE_FUZZ_CHECK(position == before);
      ORVANE_FUZZ_CHECK(length == 0 || bytes.size() - before < length);
      // Past a refused or cut varint the rest is read from the next byte.
      position = before + 1;
      continue;
    }
    ORVANE_FUZZ_CHECK(position == before + length);
    ORVANE_FUZZ_CHECK(shortest_length(*value) <= length);
    check_written(*value);
  }
  // Values spread over the whole range, not only those a first byte reaches easily.
  fuzz::Input input(data, size);
  while (!input.empty()) check_written(input.u64() >> input.below(64));
  return 0;
}
