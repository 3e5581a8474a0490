/*
 * Reads a payload into a flat list of fields and builds payloads by appending to a byte vector.
 * The reader moves one position through the payload: the key gives the field number and wire type,
 * and the wire type decides how the value after it is taken. The first unreadable spot ends the
 * whole read, so no partial list is returned. Giving fields a meaning is left to the caller,
 * including repeated numbers and unexpected kinds.
 */
#include "orvane-voice/protobuf.h"

#include <ostream>

#include "orvane-base/text.h"

namespace orvane {

std::string to_string(const Malformed&) { return "malformed protobuf"; }

void PrintTo(const Malformed&, std::ostream* os) { *os << "Malformed"; }

namespace {

// A key is the field number shifted left by 3 plus the wire type, so a 32-bit number fits in 35
// bits and the cast after the check loses nothing.
constexpr std::uint64_t KEY_LIMIT = std::uint64_t{1} << 35;
constexpr std::size_t VARINT_MAX_BYTES = 10;

// A base-128 varint of at most ten bytes; bits above 64 in the tenth byte are dropped.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < VARINT_MAX_BYTES; ++i) {
    if (pos + i >= in.size()) return std::nullopt;
    const std::uint8_t byte = in[pos + i];
    // The low seven bits come first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. The widening must
    // precede the shift, which reaches 63 at the tenth byte.
    value |= std::uint64_t{static_cast<std::uint8_t>(byte & 0x7F)} << (7 * i);
    if ((byte & 0x80) == 0) {
      // `pos` moves only on success.
      pos += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_fixed(std::span<const std::uint8_t> in, std::size_t& pos, std::size_t size) {
  // Needs `pos <= in.size()`, or the unsigned subtraction would wrap. The bytes are little-endian.
  if (in.size() - pos < size) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{in[pos + i]} << (8 * i);
  pos += size;
  return value;
}

void write_key(std::vector<std::uint8_t>& out, std::uint32_t number, ProtoKind kind) {
  write_proto_varint(out, (std::uint64_t{number} << 3) | static_cast<std::uint8_t>(kind));
}

}  // namespace

std::expected<std::vector<ProtoField>, Malformed> read_proto_fields(std::span<const std::uint8_t> payload) {
  std::vector<ProtoField> fields;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const auto key = read_varint(payload, pos);
    if (!key || *key >= KEY_LIMIT) return std::unexpected(Malformed{});
    ProtoField field;
    field.number = static_cast<std::uint32_t>(*key >> 3);
    std::optional<std::uint64_t> value;
    switch (*key & 7) {
      case 0:
        field.kind = ProtoKind::Varint;
        value = read_varint(payload, pos);
        break;
      case 1:
        field.kind = ProtoKind::Fixed64;
        value = read_fixed(payload, pos, 8);
        break;
      case 2: {
        field.kind = ProtoKind::Bytes;
        const auto length = read_varint(payload, pos);
        // Compared as 64 bits against what is left, before the cast and without adding to `pos`,
        // so a huge length cannot wrap past the check.
        if (!length || *length > payload.size() - pos) return std::unexpected(Malformed{});
        field.bytes = payload.subspan(pos, static_cast<std::size_t>(*length));
        pos += static_cast<std::size_t>(*length);
        // Marks the field as read, so the shared check below does not reject it.
        value = 0;
        break;
      }
      case 5:
        field.kind = ProtoKind::Fixed32;
        value = read_fixed(payload, pos, 4);
        break;
      default:
        return std::unexpected(Malformed{});
    }
    if (!value) return std::unexpected(Malformed{});
    field.value = *value;
    fields.push_back(field);
  }
  return fields;
}

std::optional<std::string> proto_string_field(const ProtoField& field) {
  if (field.kind != ProtoKind::Bytes) return std::nullopt;
  return to_valid_utf8(field.bytes);
}

std::vector<std::uint32_t> proto_repeated_u32(std::span<const ProtoField> fields, std::uint32_t number) {
  std::vector<std::uint32_t> values;
  for (const ProtoField& field : fields) {
    if (field.number == number && field.kind != ProtoKind::Bytes) {
      values.push_back(static_cast<std::uint32_t>(field.value));
    }
  }
  return values;
}

void write_proto_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // 300 is written as 0xAC 0x02; 0 skips the loop and still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_proto_number(std::vector<std::uint8_t>& out, std::uint32_t number, std::uint64_t value) {
  write_key(out, number, ProtoKind::Varint);
  write_proto_varint(out, value);
}

void write_proto_bytes(std::vector<std::uint8_t>& out, std::uint32_t number, std::span<const std::uint8_t> bytes) {
  write_key(out, number, ProtoKind::Bytes);
  write_proto_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_proto_bytes(std::vector<std::uint8_t>& out, std::uint32_t number, std::string_view text) {
  write_proto_bytes(out, number,
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace orvane
