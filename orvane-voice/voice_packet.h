// The audio packets carried inside UDPTunnel messages (the legacy form, Opus only) and the
// voice protocol's own variable-length integer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace orvane {

// Most Opus bytes one packet carries: the length field has 13 bits.
inline constexpr std::size_t MAX_VOICE_DATA = 8191;
inline constexpr std::uint8_t VOICE_TYPE_PING = 1;
inline constexpr std::uint8_t VOICE_TYPE_OPUS = 4;

// Reads the varint at `position` (big-endian, its length told by the first byte's leading
// ones) and advances `position` past it; none, with `position` untouched, for a cut varint
// or the negative forms (first byte 0xF8 and above).
std::optional<std::uint64_t> read_mumble_varint(std::span<const std::uint8_t> bytes, std::size_t& position);

// Appends the shortest form.
void write_mumble_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

// One Opus audio packet.
struct VoicePacket {
  std::uint8_t target = 0;               // 5 bits: 0 talking, 31 loopback, others voice targets
  std::optional<std::uint32_t> session;  // the speaker, in packets the server sends
  std::uint64_t sequence = 0;
  std::vector<std::uint8_t> data;                        // the Opus frame, at most 8191 bytes
  bool terminator = false;                               // last packet of a transmission
  std::optional<std::array<std::uint8_t, 12>> position;  // forwarded as it came, never read
  bool operator==(const VoicePacket&) const = default;
};

namespace decoded_voice {
struct Audio {
  VoicePacket packet;
  bool operator==(const Audio&) const = default;
};
// A voice ping and its value.
struct Ping {
  std::uint64_t value = 0;
  bool operator==(const Ping&) const = default;
};
// Audio of another codec: the packet type, 0 to 7.
struct Unsupported {
  std::uint8_t type = 0;
  bool operator==(const Unsupported&) const = default;
};
struct Invalid {
  bool operator==(const Invalid&) const = default;
};
}  // namespace decoded_voice

using DecodedVoicePacket =
    std::variant<decoded_voice::Audio, decoded_voice::Ping, decoded_voice::Unsupported, decoded_voice::Invalid>;

// Reads one packet; `with_session` for packets that carry the speaker's session id (those the
// server sends). Data past the end is Invalid; 12 or more bytes after the data give the
// position and the rest is ignored.
DecodedVoicePacket decode_voice_packet(std::span<const std::uint8_t> bytes, bool with_session);

// Writes an Opus packet with `session` (the packet's own `session` is not used) and at most
// 8191 data bytes.
std::vector<std::uint8_t> encode_voice_packet(const VoicePacket& packet, std::optional<std::uint32_t> session);

}  // namespace orvane
