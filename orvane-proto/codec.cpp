/*
 * Prints codec errors, reads little-endian numbers and text fields from received bytes, and writes
 * text fields. The wider numbers come through read_bytes, which checks the length before it moves
 * the cursor, so a number that does not fit leaves the cursor in place. Signed and floating values
 * are the bits of the unsigned number of the same width. Text is a count byte and its bytes, cut
 * to fit when written but refused when too long or not UTF-8 when read.
 */
#include "orvane-proto/codec.h"

#include <bit>
#include <cstring>
#include <ostream>

#include "orvane-base/text.h"

namespace orvane {

namespace {

const char* kind_name(CodecError::Kind kind) {
  switch (kind) {
    case CodecError::Short:
      return "Short";
    case CodecError::BadMagic:
      return "BadMagic";
    case CodecError::BadProto:
      return "BadProto";
    case CodecError::UnknownKind:
      return "UnknownKind";
    case CodecError::UnknownEvent:
      return "UnknownEvent";
    case CodecError::BadValue:
      return "BadValue";
    case CodecError::Trailing:
      return "Trailing";
    case CodecError::TooBig:
      return "TooBig";
  }
  // Reached when kind holds a value that is none of the enumerators.
  return "CodecError";
}

template <class T>
T get_le(std::span<const std::uint8_t> bytes) {
  T v = 0;
  // The lowest byte comes first: 34 12 in hex gives 0x34 | 0x12 << 8 = 0x1234. Each byte is
  // widened to T before the shift, because a 64-bit read shifts by up to 56, more than an int can
  // take. The caller passes at least sizeof(T) bytes.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(T{bytes[i]} << (8 * i)));
  return v;
}

}  // namespace

std::string to_string(const CodecError& error) {
  switch (error.kind) {
    case CodecError::Short:
    case CodecError::BadMagic:
      return kind_name(error.kind);
    case CodecError::BadValue:
      return fmt::format("BadValue({})", debug_quote(error.text));
    default:
      return fmt::format("{}({})", kind_name(error.kind), error.value);
  }
}

void PrintTo(const CodecError& error, std::ostream* os) { *os << to_string(error); }

std::ostream& operator<<(std::ostream& os, const CodecError& error) { return os << to_string(error); }

std::expected<std::span<const std::uint8_t>, CodecError> Reader::read_bytes(std::size_t n) {
  // Compared with what is left instead of adding n to pos_, so a huge n cannot wrap round and
  // pass.
  if (n > remaining()) return std::unexpected(CodecError::short_input());
  auto got = data_.subspan(pos_, n);
  pos_ += n;
  return got;
}

std::expected<std::uint8_t, CodecError> Reader::read_u8() {
  if (empty()) return std::unexpected(CodecError::short_input());
  return data_[pos_++];
}

// Fixed-size little-endian read: Short (and no advance) when it does not fit.
template <class T>
static std::expected<T, CodecError> read_le(Reader& r) {
  auto bytes = r.read_bytes(sizeof(T));
  if (!bytes) return std::unexpected(bytes.error());
  return get_le<T>(*bytes);
}

std::expected<std::uint16_t, CodecError> Reader::read_u16() { return read_le<std::uint16_t>(*this); }
std::expected<std::uint32_t, CodecError> Reader::read_u32() { return read_le<std::uint32_t>(*this); }
std::expected<std::uint64_t, CodecError> Reader::read_u64() { return read_le<std::uint64_t>(*this); }

std::expected<std::int16_t, CodecError> Reader::read_i16() {
  auto v = read_u16();
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<std::int16_t>(*v);
}
std::expected<float, CodecError> Reader::read_f32() {
  auto v = read_u32();
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<float>(*v);
}
std::expected<double, CodecError> Reader::read_f64() {
  auto v = read_u64();
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<double>(*v);
}

void write_str(std::vector<std::uint8_t>& out, std::string_view text, std::size_t limit) {
  // Whole characters up to the byte limit. A text that is not UTF-8 ends before its first bad
  // byte: the peer refuses a whole packet over one unreadable field.
  const std::size_t cap = std::min<std::size_t>(limit, 255);
  // n is the end of the last whole character that fits. With a limit of 24, 23 ASCII letters and
  // then a two-byte character stop at n = 23, since that character would end at 25.
  std::size_t n = 0;
  for (const Utf8Char ch : Utf8Chars(text)) {
    if (!ch.code || ch.end() > cap) break;
    n = ch.end();
  }
  // The cap of 255 keeps this cast from losing bits.
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::expected<std::string, CodecError> read_str(Reader& input, std::size_t limit) {
  // Work on a copy: when the count is readable but the text is not, input must still stand at the
  // count byte.
  Reader cursor = input;
  auto count = cursor.read_u8();
  if (!count) return std::unexpected(count.error());
  if (*count > limit) return std::unexpected(CodecError::bad_value("string too long"));
  auto bytes = cursor.read_bytes(*count);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::unexpected(CodecError::bad_value("utf-8"));
  input = cursor;
  return text;
}

}  // namespace orvane
