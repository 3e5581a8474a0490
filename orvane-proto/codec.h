// Shared pieces of the game wire codec: the error value, the byte writer, the reading
// cursor and the text field rule that every record of the protocol uses.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvane {

// Why a datagram, an event or a record cannot be read or written.
struct CodecError {
  enum Kind : std::uint8_t { Short, BadMagic, BadProto, UnknownKind, UnknownEvent, BadValue, Trailing, TooBig };

  Kind kind = Short;
  // BadProto: the protocol field; UnknownKind / UnknownEvent: the byte read;
  // Trailing: the bytes left over; TooBig: the size. 0 for the other kinds.
  std::size_t value = 0;
  // BadValue only: one of the codec's fixed texts (static storage).
  std::string_view text;

  static CodecError short_input() { return {Short, 0, {}}; }
  static CodecError bad_magic() { return {BadMagic, 0, {}}; }
  static CodecError bad_proto(std::uint16_t proto) { return {BadProto, proto, {}}; }
  static CodecError unknown_kind(std::uint8_t kind) { return {UnknownKind, kind, {}}; }
  static CodecError unknown_event(std::uint8_t id) { return {UnknownEvent, id, {}}; }
  static CodecError bad_value(std::string_view fixed_text) { return {BadValue, 0, fixed_text}; }
  static CodecError trailing(std::size_t left) { return {Trailing, left, {}}; }
  static CodecError too_big(std::size_t size) { return {TooBig, size, {}}; }

  bool operator==(const CodecError&) const = default;
};

// Text and debugging form (they are the same): Short, BadProto(3), BadValue("move"), TooBig(1201).
std::string to_string(const CodecError& error);

// GoogleTest and ostream printing use the same form.
void PrintTo(const CodecError& error, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const CodecError& error);

// Appends little-endian numbers and raw bytes to a growing output buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // Inline: a packet is hundreds of these, on every send of every tick.
  void write_u8(std::uint8_t v) { out_.push_back(v); }
  void write_u16(std::uint16_t v) { put_le(v); }
  void write_u32(std::uint32_t v) { put_le(v); }
  void write_u64(std::uint64_t v) { put_le(v); }
  void write_i16(std::int16_t v) { put_le(std::bit_cast<std::uint16_t>(v)); }
  void write_f32(float v) { put_le(std::bit_cast<std::uint32_t>(v)); }  // bit for bit
  void write_f64(double v) { put_le(std::bit_cast<std::uint64_t>(v)); }
  void write_bytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  // Gathered first and appended in one step: one capacity check a number, not one a byte.
  template <class T>
  void put_le(T v) {
    std::array<std::uint8_t, sizeof(T)> bytes{};
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  std::vector<std::uint8_t>& out_;
};

// A reading cursor over received bytes. Every successful read advances it; a read that
// does not fit returns Short and leaves the cursor where it was.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not read yet.
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

  std::expected<std::uint8_t, CodecError> read_u8();
  std::expected<std::uint16_t, CodecError> read_u16();
  std::expected<std::uint32_t, CodecError> read_u32();
  std::expected<std::uint64_t, CodecError> read_u64();
  std::expected<std::int16_t, CodecError> read_i16();
  std::expected<float, CodecError> read_f32();  // bit for bit
  std::expected<double, CodecError> read_f64();
  // The next n bytes, viewed in place.
  std::expected<std::span<const std::uint8_t>, CodecError> read_bytes(std::size_t n);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Text field: a u8 byte count, then that many UTF-8 bytes. Writes the longest prefix of at
// most min(limit, 255) bytes that ends on a character boundary (and before any byte that is
// not UTF-8); never fails.
void write_str(std::vector<std::uint8_t>& out, std::string_view text, std::size_t limit);

// Reads a text field: count above `limit` is BadValue("string too long") (judged before the
// bytes), missing bytes Short, invalid UTF-8 BadValue("utf-8"). Advances only on success.
std::expected<std::string, CodecError> read_str(Reader& input, std::size_t limit);

}  // namespace orvane

// fmt: "{}" and "{:?}" both print the text form.
template <>
struct fmt::formatter<orvane::CodecError> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for CodecError");
    return it;
  }
  template <class Ctx>
  auto format(const orvane::CodecError& error, Ctx& ctx) const {
    const std::string text = orvane::to_string(error);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
