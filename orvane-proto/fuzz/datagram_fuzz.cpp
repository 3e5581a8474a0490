// Any datagram: classifying it never fails unsafely and agrees with the packet decoder; a
// side query is exactly its bytes; and whatever decodes as a packet encodes again, to
// bytes that decode and encode to themselves.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "orvane-proto/info.h"
#include "orvane-proto/packet.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane {
namespace {

// Joins four bytes with the lowest first: 01 02 00 80 gives 0x80000201. The top byte is widened to
// an unsigned 32-bit value before its shift, so it never lands in an int's sign bit. There is no
// bounds test here, so callers check the datagram's exact size first.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

// The size test comes first, so a datagram shorter than the magic is not read past its end.
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

void check_packet(const Packet& packet, std::span<const std::uint8_t> bytes) {
  ORVANE_FUZZ_CHECK(packet.events.size() <= MAX_EVENTS_PER_PACKET);
  const auto encoded = encode_packet(packet);
  ORVANE_FUZZ_CHECK(encoded.has_value());
  ORVANE_FUZZ_CHECK(encoded->size() >= PACKET_HEADER_BYTES && encoded->size() <= bytes.size());
  const auto again = decode_packet(*encoded);
  ORVANE_FUZZ_CHECK(again.has_value());
  const auto reencoded = encode_packet(*again);
  // The first encoding is the reference, not the input, because decoding can lose bits: a flags
  // byte of 0x02 is accepted without events and written back as 0.
  ORVANE_FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded);
}

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::span<const std::uint8_t> bytes(data, size);
  const Datagram datagram = classify_datagram(bytes);
  const auto decoded = decode_packet(bytes);
  // The classifier tries the packet decoder before the queries, so both must agree in each
  // direction. This also makes decoded.error() valid in the last branch below.
  ORVANE_FUZZ_CHECK(decoded.has_value() == std::holds_alternative<Packet>(datagram));

  if (const auto* packet = std::get_if<Packet>(&datagram)) {
    check_packet(*packet, bytes);
  } else if (const auto* info = std::get_if<InfoRequest>(&datagram)) {
    ORVANE_FUZZ_CHECK(size == INFO_QUERY_BYTES && starts_with(bytes, INFO_QUERY_MAGIC));
    ORVANE_FUZZ_CHECK(info->nonce == u32_at(bytes, 4));
  } else if (const auto* feed = std::get_if<FeedRequest>(&datagram)) {
    ORVANE_FUZZ_CHECK(size == FEED_QUERY_BYTES && starts_with(bytes, FEED_QUERY_MAGIC));
    ORVANE_FUZZ_CHECK(feed->nonce == u32_at(bytes, 4) && feed->after_id == u32_at(bytes, 8));
  } else {
    const auto& bad = std::get<BadDatagram>(datagram);
    ORVANE_FUZZ_CHECK(bad.error == decoded.error());
    // A query's fields after the magic accept any integer, so the right size and magic are enough
    // and such bytes must not end up as bad.
    ORVANE_FUZZ_CHECK(!(size == INFO_QUERY_BYTES && starts_with(bytes, INFO_QUERY_MAGIC)));
    ORVANE_FUZZ_CHECK(!(size == FEED_QUERY_BYTES && starts_with(bytes, FEED_QUERY_MAGIC)));
  }
  return 0;
}
