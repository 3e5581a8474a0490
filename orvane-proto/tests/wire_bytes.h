// Test helpers for writing datagrams by hand, independent of the codec under test.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::test {

using Bytes = std::vector<std::uint8_t>;

// A little-endian byte builder: b.u16(300).f32(1.0f).str("Ann") ...
struct Wire {
  Bytes bytes;

  Wire& raw(std::initializer_list<std::uint8_t> list) {
    bytes.insert(bytes.end(), list.begin(), list.end());
    return *this;
  }
  Wire& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  Wire& fill(std::size_t n, std::uint8_t v) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  Wire& ascii(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Wire& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Wire& u8(std::uint8_t v) { return le(v, 1); }
  Wire& u16(std::uint16_t v) { return le(v, 2); }
  Wire& u32(std::uint32_t v) { return le(v, 4); }
  Wire& u64(std::uint64_t v) { return le(v, 8); }
  Wire& f32(float v) { return le(std::bit_cast<std::uint32_t>(v), 4); }
  Wire& f64(double v) { return le(std::bit_cast<std::uint64_t>(v), 8); }
  // A text field: count byte, then the bytes as given.
  Wire& str(std::string_view s) { return u8(static_cast<std::uint8_t>(s.size())).ascii(s); }
  // The 20-byte header: magic "OZV0", protocol 0, kind, flags, token, seq, ack, ack bits.
  Wire& header(std::uint8_t kind, std::uint8_t flags = 0, std::uint32_t token = 0, std::uint16_t seq = 0,
               std::uint16_t ack = 0, std::uint32_t ack_bits = 0) {
    return ascii("OZV0").u16(0).u8(kind).u8(flags).u32(token).u16(seq).u16(ack).u32(ack_bits);
  }
  // One entry of the event block: id, payload length, payload.
  Wire& event(std::uint16_t id, const Bytes& payload) {
    return u16(id).u16(static_cast<std::uint16_t>(payload.size())).raw(payload);
  }

  operator Bytes() const { return bytes; }
  operator std::span<const std::uint8_t>() const { return bytes; }
  std::size_t size() const { return bytes.size(); }
};

}  // namespace orvane::test
