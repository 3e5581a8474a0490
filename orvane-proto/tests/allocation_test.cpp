// What a stranger's datagram can make the decoder allocate: a list's count is the sender's
// claim, so the room set aside for it follows the bytes that are really there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "orvane-proto/packet.h"
#include "wire_bytes.h"

namespace {

// The largest single allocation while `watching` is set, on this test binary's heap.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void* counted_allocation(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvane {
namespace {

using test::Bytes;
using test::Wire;

// The largest allocation made while decoding `bytes`.
std::size_t largest_allocation_decoding(const Bytes& bytes) {
  largest = 0;
  watching = true;
  const auto decoded = decode_packet(bytes);
  watching = false;
  EXPECT_FALSE(decoded.has_value());
  return largest.load();
}

// Two bare snapshot entries (id, age, a state with no optional parts).
Bytes two_entries() { return Wire{}.raw({1, 0, 0}).fill(53, 0).raw({2, 0, 0}).fill(53, 0); }

TEST(ListAllocation, FollowsTheBytesThatAreThereNotTheCountTheSenderClaims) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t at_most;  // bytes
  };
  const Case cases[] = {
      // A 29-byte Snapshot that claims 255 entries and carries none.
      {"empty snapshot claiming 255", Wire{}.header(6).u64(9).u8(255), 64},
      // Two bare entries (3 + 53 bytes each) and then the datagram ends: room for at most
      // the two and what the few bytes left could still hold.
      {"snapshot cut after two entries", Wire{}.header(6).u64(9).u8(255).raw(two_entries()).raw({3, 0}),
       4 * sizeof(SnapshotEntry)},
      // A Welcome whose roster claims 255 players and holds one.
      {"welcome roster claiming 255", Wire{}.header(3).raw({1, 20}).u64(5).u8(255).u8(1).str("Ann"),
       4 * sizeof(RosterEntry)},
  };
  // The entries are well formed: with their true count they read.
  ASSERT_TRUE(decode_packet(Wire{}.header(6).u64(9).u8(2).raw(two_entries())).has_value());
  ASSERT_TRUE(decode_packet(Wire{}.header(3).raw({1, 20}).u64(5).u8(1).u8(1).str("Ann")).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LE(largest_allocation_decoding(c.bytes), c.at_most);
  }
}

}  // namespace
}  // namespace orvane
