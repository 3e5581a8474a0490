// Internal to the codec: the two streams that every record's one field list walks.
// `walk(stream, record)` is written once per record; WriteStream appends the fields,
// ReadStream fills them and keeps the first error, after which it reads nothing more.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvane-proto/codec.h"
#include "orvane-proto/state.h"

namespace orvane::wire {

// Matches both T and const T, so one walk serves writing (const) and reading.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

class WriteStream {
 public:
  static constexpr bool reading = false;

  explicit WriteStream(std::vector<std::uint8_t>& out) : w_(out) {}

  void u8(std::uint8_t v) { w_.write_u8(v); }
  void u16(std::uint16_t v) { w_.write_u16(v); }
  void u32(std::uint32_t v) { w_.write_u32(v); }
  void u64(std::uint64_t v) { w_.write_u64(v); }
  void i16(std::int16_t v) { w_.write_i16(v); }
  void f32(float v) { w_.write_f32(v); }
  void f64(double v) { w_.write_f64(v); }
  void boolean(bool v) { w_.write_u8(v ? 1 : 0); }

  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& v) {
    w_.write_bytes(v);
  }
  template <std::size_t N>
  void f32s(const std::array<float, N>& v) {
    for (float f : v) f32(f);
  }

  // A fixed mark such as a magic: written as given; reading refuses other bytes with `wrong`.
  template <std::size_t N>
  void tag(const std::array<std::uint8_t, N>& v, const CodecError&) {
    w_.write_bytes(v);
  }

  void text(const std::string& v, std::size_t limit) { write_str(w_.buffer(), v, limit); }

  void record(const PlayerState& v) { encode_player_state(w_.buffer(), v); }
  void record(const AmbientEntity& v) { encode_ambient_entity(w_.buffer(), v); }

  // A u8 count of min(size, limit), then only that many entries: extra ones are dropped.
  template <class T, class F>
  void list(const std::vector<T>& items, std::size_t limit, F&& each) {
    const std::size_t n = std::min({items.size(), limit, std::size_t{255}});
    u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) each(*this, items[i]);
  }
  // Writing shortens like list; only reading refuses a count above the limit.
  template <class T, class F>
  void strict_list(const std::vector<T>& items, std::size_t limit, std::string_view, F&& each) {
    list(items, limit, each);
  }

  // Value checks belong to reading only.
  void check(bool, std::string_view) {}
  void check(bool, const CodecError&) {}
  bool failed() const { return false; }

 private:
  ByteWriter w_;
};

class ReadStream {
 public:
  static constexpr bool reading = true;

  explicit ReadStream(Reader& in) : in_(in) {}

  void u8(std::uint8_t& v) { take(&Reader::read_u8, v); }
  void u16(std::uint16_t& v) { take(&Reader::read_u16, v); }
  void u32(std::uint32_t& v) { take(&Reader::read_u32, v); }
  void u64(std::uint64_t& v) { take(&Reader::read_u64, v); }
  void i16(std::int16_t& v) { take(&Reader::read_i16, v); }
  void f32(float& v) { take(&Reader::read_f32, v); }
  void f64(double& v) { take(&Reader::read_f64, v); }
  void boolean(bool& v) {
    std::uint8_t b = 0;
    u8(b);
    v = b != 0;
  }

  template <std::size_t N>
  void bytes(std::array<std::uint8_t, N>& v) {
    if (error_) return;
    auto got = in_.read_bytes(N);
    if (!got) {
      error_ = got.error();
      return;
    }
    std::copy(got->begin(), got->end(), v.begin());
  }
  template <std::size_t N>
  void f32s(std::array<float, N>& v) {
    for (float& f : v) f32(f);
  }

  template <std::size_t N>
  void tag(const std::array<std::uint8_t, N>& expected, const CodecError& wrong) {
    if (error_) return;
    auto got = in_.read_bytes(N);
    if (!got) {
      error_ = got.error();
    } else if (!std::equal(expected.begin(), expected.end(), got->begin())) {
      error_ = wrong;
    }
  }

  void text(std::string& v, std::size_t limit) {
    if (!error_) adopt(read_str(in_, limit), v);
  }

  void record(PlayerState& v) {
    if (!error_) adopt(decode_player_state(in_), v);
  }
  void record(AmbientEntity& v) {
    if (!error_) adopt(decode_ambient_entity(in_), v);
  }

  // Reads the count and min(count, limit) entries; entries past the limit stay unread, so
  // the enclosing block reports them as left over.
  template <class T, class F>
  void list(std::vector<T>& items, std::size_t limit, F&& each) {
    std::uint8_t count = 0;
    u8(count);
    read_entries(items, std::min<std::size_t>(count, limit), each);
  }
  // Reads the count and refuses one above the limit before any entry is read.
  template <class T, class F>
  void strict_list(std::vector<T>& items, std::size_t limit, std::string_view error_text, F&& each) {
    std::uint8_t count = 0;
    u8(count);
    check(count <= limit, error_text);
    read_entries(items, count, each);
  }

  // Fails with BadValue(text) unless `ok`; an earlier error stays the reported one.
  void check(bool ok, std::string_view fixed_text) { check(ok, CodecError::bad_value(fixed_text)); }
  // Fails with `error` unless `ok`, for the faults that have an error kind of their own.
  void check(bool ok, const CodecError& error) {
    if (!error_ && !ok) error_ = error;
  }
  bool failed() const { return error_.has_value(); }
  const std::optional<CodecError>& error() const { return error_; }

 private:
  template <class T>
  void take(std::expected<T, CodecError> (Reader::*read)(), T& v) {
    if (error_) return;
    adopt((in_.*read)(), v);
  }
  template <class T>
  void adopt(std::expected<T, CodecError>&& got, T& v) {
    if (error_) return;
    if (got) {
      v = std::move(*got);
    } else {
      error_ = got.error();
    }
  }
  template <class T, class F>
  void read_entries(std::vector<T>& items, std::size_t n, F&& each) {
    items.clear();
    if (error_) return;
    const std::size_t before = in_.remaining();
    for (std::size_t i = 0; i < n && !error_; ++i) {
      T item{};
      each(*this, item);
      if (error_) break;
      if (i == 0 && n > 1) {
        // The count comes from the sender: room only for as many entries as the bytes left
        // could hold were each as small as the first.
        const std::size_t first = std::max<std::size_t>(before - in_.remaining(), 1);
        items.reserve(std::min(n, 1 + in_.remaining() / first));
      }
      items.push_back(std::move(item));
    }
  }

  Reader& in_;
  std::optional<CodecError> error_;
};

// Writes one record through its walk.
template <class T>
void write_record(std::vector<std::uint8_t>& out, const T& value) {
  WriteStream s(out);
  walk(s, value);
}

// Reads one record through its walk; `input` advances only when the whole record was read.
template <class T>
std::expected<T, CodecError> read_record(Reader& input) {
  Reader cursor = input;
  ReadStream s(cursor);
  T value{};
  walk(s, value);
  if (s.failed()) return std::unexpected(*s.error());
  input = cursor;
  return value;
}

// True when each byte from 1 to `max_byte` is declared by exactly one alternative of V and
// none declares 0: the wire table has neither gaps nor doubles.
template <class V, class ByteOf>
constexpr bool bytes_cover_range(std::size_t max_byte, ByteOf byte_of) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::array<int, 256> seen{};
    ((++seen[byte_of(std::type_identity<std::variant_alternative_t<I, V>>{})]), ...);
    if (seen[0] != 0) return false;
    for (std::size_t b = 1; b < seen.size(); ++b) {
      if (seen[b] != (b <= max_byte ? 1 : 0)) return false;
    }
    return true;
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// Reads the alternative of the variant V whose declared wire byte is `byte` (a packet body's
// kind, an event's wire id): `byte_of(std::type_identity<T>{})` gives an alternative's byte.
// None declares it: `unknown`. The wire byte, never the alternative's index, decides.
template <class V, class ByteOf, std::size_t I = 0>
std::expected<V, CodecError> read_alternative(std::uint8_t byte, Reader& input, ByteOf byte_of,
                                              const CodecError& unknown) {
  if constexpr (I == std::variant_size_v<V>) {
    return std::unexpected(unknown);
  } else {
    using T = std::variant_alternative_t<I, V>;
    if (byte_of(std::type_identity<T>{}) != byte) {
      return read_alternative<V, ByteOf, I + 1>(byte, input, byte_of, unknown);
    }
    auto value = read_record<T>(input);
    if (!value) return std::unexpected(value.error());
    return V{std::in_place_type<T>, std::move(*value)};
  }
}

}  // namespace orvane::wire
