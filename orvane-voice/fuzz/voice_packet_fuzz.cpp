// Any audio packet, read with or without a session id: reading never fails unsafely and sorts
// it by its first byte; the audio it gives keeps its data within the packet and the 13-bit
// limit, and re-encodes to at most the packet's own length, to bytes that read back to the
// same audio and encode to themselves. Input: one byte (its low bit: with a session id), then
// the packet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "orvane-voice/voice_packet.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  if (size == 0) return 0;
  const bool with_session = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  const DecodedVoicePacket decoded = decode_voice_packet(bytes, with_session);
  if (bytes.empty()) {
    ORVANE_FUZZ_CHECK(std::holds_alternative<decoded_voice::Invalid>(decoded));
    return 0;
  }
  const std::uint8_t type = bytes[0] >> 5;
  if (const auto* unsupported = std::get_if<decoded_voice::Unsupported>(&decoded)) {
    ORVANE_FUZZ_CHECK(unsupported->type == type && type != VOICE_TYPE_PING && type != VOICE_TYPE_OPUS);
    return 0;
  }
  if (const auto* ping = std::get_if<decoded_voice::Ping>(&decoded)) {
    ORVANE_FUZZ_CHECK(type == VOICE_TYPE_PING);
    std::size_t position = 1;
    ORVANE_FUZZ_CHECK(read_mumble_varint(bytes, position) == ping->value);
    return 0;
  }
  const auto* audio = std::get_if<decoded_voice::Audio>(&decoded);
  if (!audio) {
    ORVANE_FUZZ_CHECK(type == VOICE_TYPE_PING || type == VOICE_TYPE_OPUS);
    return 0;
  }
  ORVANE_FUZZ_CHECK(type == VOICE_TYPE_OPUS);
  const VoicePacket& packet = audio->packet;
  ORVANE_FUZZ_CHECK(packet.target == (bytes[0] & 0x1F));
  ORVANE_FUZZ_CHECK(packet.session.has_value() == with_session);
  ORVANE_FUZZ_CHECK(packet.data.size() <= MAX_VOICE_DATA && packet.data.size() < bytes.size());

  const std::vector<std::uint8_t> encoded = encode_voice_packet(packet, packet.session);
  ORVANE_FUZZ_CHECK(encoded.size() <= bytes.size());
  const DecodedVoicePacket again = decode_voice_packet(encoded, with_session);
  const auto* audio_again = std::get_if<decoded_voice::Audio>(&again);
  ORVANE_FUZZ_CHECK(audio_again != nullptr && audio_again->packet == packet);
  ORVANE_FUZZ_CHECK(encode_voice_packet(audio_again->packet, audio_again->packet.session) == encoded);

  // Forwarded to others, the packet gains a session id and loses nothing else.
  const std::uint32_t speaker = packet.session.value_or(static_cast<std::uint32_t>(packet.sequence));
  const DecodedVoicePacket forwarded = decode_voice_packet(encode_voice_packet(packet, speaker), true);
  const auto* audio_forwarded = std::get_if<decoded_voice::Audio>(&forwarded);
  ORVANE_FUZZ_CHECK(audio_forwarded != nullptr && audio_forwarded->packet.session == speaker);
  VoicePacket expected = packet;
  expected.session = speaker;
  ORVANE_FUZZ_CHECK(audio_forwarded->packet == expected);
  return 0;
}
