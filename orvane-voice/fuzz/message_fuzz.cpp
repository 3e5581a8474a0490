// Any payload under any type number: reading never fails unsafely, asks for no more memory
// than the payload's size warrants, and agrees with the field reader (every type but the
// audio tunnel must be readable Protocol Buffers); every field read lies inside the payload
// and, written again, reads back the same; and a message read re-encodes to a fixed point.
// Input: the type (two bytes, little-endian), then the payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane-base/utf8.h"
#include "orvane-voice/fuzz/voice_fuzz.h"
#include "orvane-voice/messages.h"
#include "orvane-voice/protobuf.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane {
namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The fields written back in the shortest forms: numbers as varints, bytes as themselves.
void check_fields(const std::vector<ProtoField>& fields, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> written;
  for (const ProtoField& field : fields) {
    ORVANE_FUZZ_CHECK(inside(field.bytes, payload));
    switch (field.kind) {
      case ProtoKind::Varint:
        write_proto_number(written, field.number, field.value);
        break;
      case ProtoKind::Bytes:
        write_proto_bytes(written, field.number, field.bytes);
        break;
      case ProtoKind::Fixed32:
        ORVANE_FUZZ_CHECK(field.value <= 0xFFFFFFFFu);
        [[fallthrough]];
      case ProtoKind::Fixed64:
        ORVANE_FUZZ_CHECK(field.bytes.empty());
        write_proto_number(written, field.number, field.value);
        break;
    }
    const auto text = proto_string_field(field);
    ORVANE_FUZZ_CHECK(text.has_value() == (field.kind == ProtoKind::Bytes));
    if (text)
      ORVANE_FUZZ_CHECK(to_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())) ==
                        *text);
  }
  const auto again = read_proto_fields(written);
  ORVANE_FUZZ_CHECK(again.has_value() && again->size() == fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ProtoField& was = fields[i];
    const ProtoField& now = (*again)[i];
    ORVANE_FUZZ_CHECK(now.number == was.number);
    if (was.kind == ProtoKind::Bytes) {
      ORVANE_FUZZ_CHECK(now.kind == ProtoKind::Bytes &&
                        std::equal(now.bytes.begin(), now.bytes.end(), was.bytes.begin(), was.bytes.end()));
    } else {
      ORVANE_FUZZ_CHECK(now.kind == ProtoKind::Varint && now.value == was.value);
    }
  }
}

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  fuzz::Input input(data, size);
  const std::uint16_t type = input.u16();
  const std::span<const std::uint8_t> payload = input.rest();

  const auto fields = read_proto_fields(payload);
  if (fields) check_fields(*fields, payload);

  std::expected<MumbleMessage, Malformed> message;
  {
    const fuzz::AllocationWatch watch;
    message = decode_mumble_message(type, payload);
    ORVANE_FUZZ_CHECK(watch.largest() <= fuzz::reading_allocation_bound(payload.size()));
  }
  ORVANE_FUZZ_CHECK(message.has_value() == (type == 1 || fields.has_value()));
  if (message)
    fuzz::check_message_fixed_point(*message, type, payload);
  else
    ORVANE_FUZZ_CHECK(to_string(message.error()) == "malformed protobuf");
  return 0;
}
