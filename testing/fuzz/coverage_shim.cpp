// Coverage for libFuzzer from code that g++ instrumented. g++ calls __sanitizer_cov_trace_pc
// at every basic block; libFuzzer knows nothing of those calls (it defines that name for
// its own purposes), so the link sends them here (-Wl,--wrap) and each one bumps a counter
// in libFuzzer's extra-counter section, hashed from the block and the block before it, so
// that new paths through known blocks count as new coverage too.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t COUNTERS = std::size_t{1} << 16;

}  // namespace

extern "C" {

// libFuzzer finds this section through the linker's __start_/__stop_ symbols.
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t orvane_fuzz_counters[COUNTERS];

namespace {
thread_local std::uintptr_t previous_block = 0;
}

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B1u) & (COUNTERS - 1);
  std::uint8_t& counter = orvane_fuzz_counters[block ^ previous_block];
  counter = static_cast<std::uint8_t>(counter + 1);
  previous_block = block >> 1;
}

// g++ also reports floating-point comparisons; libFuzzer has no use for them.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
