/*
 * Turns voice packets into bytes and back, on top of a big-endian varint whose first byte tells
 * its length. The decoder walks one position through the span: type and target, optional session,
 * sequence, header, data, optional position. The encoder writes the same order. Nothing in the
 * bytes says whether a session is present, so both sides have to agree on it beforehand.
 */
#include "orvane-voice/voice_packet.h"

#include <algorithm>

namespace orvane {

std::optional<std::uint64_t> read_mumble_varint(std::span<const std::uint8_t> bytes, std::size_t& position) {
  // Besides handling an empty rest, this keeps the subtraction further down from wrapping around.
  if (position >= bytes.size()) return std::nullopt;
  const std::uint8_t first = bytes[position];
  std::uint64_t value = 0;
  std::size_t follow = 0;  // bytes after the first
  if (first < 0x80) {
    value = first;
  } else if (first < 0xC0) {
    value = first & 0x3Fu, follow = 1;
  } else if (first < 0xE0) {
    value = first & 0x1Fu, follow = 2;
  } else if (first < 0xF0) {
    value = first & 0x0Fu, follow = 3;
  } else if (first < 0xF4) {
    // The value stays 0 here and in the eight-byte case: the low bits of the first byte carry no
    // data.
    follow = 4;
  } else if (first < 0xF8) {
    follow = 8;
  } else {
    return std::nullopt;
  }
  // Checked before any following byte is read, and the position moves only after the loop, so a
  // cut varint leaves it where it was.
  if (bytes.size() - position - 1 < follow) return std::nullopt;
  for (std::size_t i = 1; i <= follow; ++i) value = (value << 8) | bytes[position + i];
  position += 1 + follow;
  return value;
}

void write_mumble_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Appends the lowest bytes of the value, highest first. The caller has already put any bits
  // above them into the first byte.
  const auto tail = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < 0x4000) {
    // The limit of each branch keeps the shifted value clear of the marker bits: below 0x4000 it
    // is at most 0x3F. For 300 this writes 0x81, then 0x2C.
    out.push_back(static_cast<std::uint8_t>(0x80 | (value >> 8)));
    tail(1);
  } else if (value < 0x200000) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (value >> 16)));
    tail(2);
  } else if (value < 0x10000000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (value >> 24)));
    tail(3);
  } else if (value <= 0xFFFFFFFFu) {
    out.push_back(0xF0);
    tail(4);
  } else {
    out.push_back(0xF4);
    tail(8);
  }
}

DecodedVoicePacket decode_voice_packet(std::span<const std::uint8_t> bytes, bool with_session) {
  if (bytes.empty()) return decoded_voice::Invalid{};
  const std::uint8_t type = bytes[0] >> 5;
  std::size_t pos = 1;
  if (type == VOICE_TYPE_PING) {
    const auto value = read_mumble_varint(bytes, pos);
    if (!value) return decoded_voice::Invalid{};
    return decoded_voice::Ping{*value};
  }
  if (type != VOICE_TYPE_OPUS) return decoded_voice::Unsupported{type};

  VoicePacket packet;
  packet.target = bytes[0] & 0x1F;
  if (with_session) {
    const auto session = read_mumble_varint(bytes, pos);
    // The varint can hold 64 bits, so a larger session is refused rather than narrowed; 2^32 would
    // otherwise turn into session 0.
    if (!session || *session > 0xFFFFFFFFu) return decoded_voice::Invalid{};
    packet.session = static_cast<std::uint32_t>(*session);
  }
  const auto sequence = read_mumble_varint(bytes, pos);
  if (!sequence) return decoded_voice::Invalid{};
  const auto header = read_mumble_varint(bytes, pos);
  if (!header) return decoded_voice::Invalid{};
  packet.sequence = *sequence;
  const std::size_t length = static_cast<std::size_t>(*header & 0x1FFF);
  packet.terminator = (*header & 0x2000) != 0;
  // A successful varint read leaves the position at most at the end, so this cannot wrap; without
  // the check the copy below could run past the span.
  if (bytes.size() - pos < length) return decoded_voice::Invalid{};
  packet.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + length));
  pos += length;
  if (bytes.size() - pos >= 12) {
    std::array<std::uint8_t, 12> position{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), 12, position.begin());
    packet.position = position;
  }
  return decoded_voice::Audio{std::move(packet)};
}

std::vector<std::uint8_t> encode_voice_packet(const VoicePacket& packet, std::optional<std::uint32_t> session) {
  // A longer length would spill into the terminator bit of the header, so the data is cut first.
  const std::size_t length = std::min(packet.data.size(), MAX_VOICE_DATA);
  std::vector<std::uint8_t> out;
  // The parts around the data take at most 1 + 5 + 9 + 2 + 12 = 29 bytes, so the vector does not
  // grow again.
  out.reserve(length + 32);
  out.push_back(static_cast<std::uint8_t>((VOICE_TYPE_OPUS << 5) | (packet.target & 0x1F)));
  if (session) write_mumble_varint(out, *session);
  write_mumble_varint(out, packet.sequence);
  write_mumble_varint(out, (packet.terminator ? 0x2000u : 0u) | length);
  out.insert(out.end(), packet.data.begin(), packet.data.begin() + static_cast<std::ptrdiff_t>(length));
  if (packet.position) out.insert(out.end(), packet.position->begin(), packet.position->end());
  return out;
}

}  // namespace orvane
