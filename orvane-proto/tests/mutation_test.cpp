// Seeded random and mutated datagrams: decoding never fails unsafely (the sanitizers watch
// every read), and whatever decodes re-encodes to a fixed point.
#include <gtest/gtest.h>

#include <random>

#include "orvane-proto/packet.h"
#include "samples.h"
#include "wire_bytes.h"

namespace orvane {
namespace {

using test::Bytes;

// Valid datagrams of every body and every event kind to start mutating from.
std::vector<Bytes> seed_corpus() {
  std::vector<Bytes> corpus;
  const auto bodies = test::sample_bodies();
  const auto events = test::sample_events();
  std::size_t next_event = 0;
  for (const auto& [body, size] : bodies) {
    Packet packet{7, 100, 99, 0xFFFF0000u, {}, body};
    corpus.push_back(encode_packet(packet).value());
    // The same body behind up to three small events, in turn from the sample list.
    for (int i = 0; i < 3; ++i) {
      const auto& e = events[next_event++ % events.size()];
      if (e.payload_bytes < 300) packet.events.push_back({static_cast<std::uint16_t>(next_event), e.event});
    }
    if (auto bytes = encode_packet(packet)) corpus.push_back(*bytes);
  }
  for (const auto& e : events) {
    Packet packet;
    packet.events.push_back({1, e.event});
    corpus.push_back(encode_packet(packet).value());
  }
  return corpus;
}

Bytes mutate(Bytes bytes, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  const int rounds = 1 + static_cast<int>(pick(2));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(7)) {
      case 0:  // flip one bit
        if (!bytes.empty()) bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // set one byte, often a boundary value
        if (!bytes.empty()) {
          static constexpr std::uint8_t interesting[] = {0, 1, 6, 7, 8, 9, 11, 12, 13, 30, 31, 64, 127, 128, 255};
          bytes[pick(bytes.size())] = pick(2) ? interesting[pick(std::size(interesting))] : byte();
        }
        break;
      case 2:  // cut the end off
        if (!bytes.empty()) bytes.resize(pick(bytes.size()));
        break;
      case 3:  // insert a few bytes
        for (std::size_t n = 1 + pick(4), at = pick(bytes.size() + 1); n > 0; --n)
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), byte());
        break;
      case 4:  // remove a few bytes
        if (!bytes.empty()) {
          const std::size_t at = pick(bytes.size());
          const std::size_t n = std::min(bytes.size() - at, 1 + pick(8));
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:  // grow towards and past the size limit
        bytes.resize(bytes.size() + pick(600), byte());
        break;
      case 6:  // set a header field to what the event block and kind are judged on
        if (bytes.size() >= 8) {
          bytes[6] = static_cast<std::uint8_t>(pick(13));
          bytes[7] = static_cast<std::uint8_t>(pick(2));
        }
        break;
    }
  }
  return bytes;
}

Bytes random_bytes(std::mt19937& rng) {
  Bytes bytes(std::uniform_int_distribution<std::size_t>(0, 1300)(rng));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  if (bytes.size() >= 6 && (rng() & 1)) {
    const std::uint8_t header[] = {'O', 'Z', 'V', '0', 0, 0};
    std::copy(std::begin(header), std::end(header), bytes.begin());
  }
  return bytes;
}

TEST(MutatedDatagrams, DecodeSafelyAndReencodeToAFixedPoint) {
  std::mt19937 rng(20261217);
  const auto corpus = seed_corpus();
  std::size_t decoded_count = 0;
  for (int i = 0; i < 30000; ++i) {
    const Bytes input = (i % 8 == 0) ? random_bytes(rng) : mutate(corpus[rng() % corpus.size()], rng);
    // A copy of exactly the input's size, so reading past it is caught.
    auto heap = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), heap.get());
    auto packet = decode_packet(std::span<const std::uint8_t>(heap.get(), input.size()));
    if (!packet) continue;
    ++decoded_count;
    ASSERT_LE(input.size(), MAX_PACKET_BYTES);
    auto once = encode_packet(*packet);
    ASSERT_TRUE(once.has_value()) << "iteration " << i << ": " << once.error();
    ASSERT_EQ(once->size(), input.size()) << "iteration " << i;
    auto again = decode_packet(*once);
    ASSERT_TRUE(again.has_value()) << "iteration " << i << ": " << again.error();
    auto twice = encode_packet(*again);
    ASSERT_TRUE(twice.has_value());
    ASSERT_EQ(*twice, *once) << "iteration " << i;
  }
  // The mutations must leave enough valid datagrams for the fixed point to mean something.
  EXPECT_GT(decoded_count, 3000u);
}

}  // namespace
}  // namespace orvane
