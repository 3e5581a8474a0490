// The Protocol Buffers wire form that the voice control messages use, read and written by
// hand: the reading rules (what counts as malformed, which bits are dropped) are ours and
// must not change with a library's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A payload that is not readable Protocol Buffers. Text "malformed protobuf", debugging
// form "Malformed".
struct Malformed {
  bool operator==(const Malformed&) const = default;
};

std::string to_string(const Malformed&);
void PrintTo(const Malformed&, std::ostream* os);

// The wire types that can be read; groups (3, 4) and 6, 7 are malformed.
enum class ProtoKind : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// One field of a payload as read. `value` holds the number of a Varint or Fixed64 field and
// the u32 of a Fixed32 field; `bytes` views the inside of a Bytes field (empty otherwise)
// and lives only as long as the payload.
struct ProtoField {
  std::uint32_t number = 0;
  ProtoKind kind = ProtoKind::Varint;
  std::uint64_t value = 0;
  std::span<const std::uint8_t> bytes;
};

// Every field of the payload in payload order. Keys are varints of at most 10 bytes below
// 2^35; a varint still going on after its tenth byte, a cut field, a length past the end
// and the wire types 3, 4, 6 and 7 are malformed. Field number 0 is accepted.
std::expected<std::vector<ProtoField>, Malformed> read_proto_fields(std::span<const std::uint8_t> payload);

// The text of a Bytes field, every invalid UTF-8 sequence replaced by U+FFFD; none for the
// other kinds.
std::optional<std::string> proto_string_field(const ProtoField& field);

// Every non-Bytes occurrence of field `number`, low 32 bits, in payload order (packed lists
// are not read).
std::vector<std::uint32_t> proto_repeated_u32(std::span<const ProtoField> fields, std::uint32_t number);

// Appends the shortest base-128 varint.
void write_proto_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
// Appends a varint field (wire type 0).
void write_proto_number(std::vector<std::uint8_t>& out, std::uint32_t number, std::uint64_t value);
// Appends a length-delimited field (wire type 2).
void write_proto_bytes(std::vector<std::uint8_t>& out, std::uint32_t number, std::span<const std::uint8_t> bytes);
void write_proto_bytes(std::vector<std::uint8_t>& out, std::uint32_t number, std::string_view text);

}  // namespace orvane
