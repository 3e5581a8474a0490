// What the voice fuzz targets share: a decoded control message must come back unchanged from
// its own frame, and that frame must be a fixed point of reading and writing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "orvane-voice/messages.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane::fuzz {

// `message` was read from `payload` under `type`.
inline void check_message_fixed_point(const MumbleMessage& message, std::uint16_t type,
                                      std::span<const std::uint8_t> payload) {
  const std::uint16_t written_type = mumble_type(message);
  ORVANE_FUZZ_CHECK(written_type == type);
  const std::vector<std::uint8_t> encoded = encode_mumble_message(message);
  // Raw messages travel as they came.
  if (std::holds_alternative<mumble::UDPTunnel>(message) || std::holds_alternative<mumble::Other>(message)) {
    ORVANE_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), payload.begin(), payload.end()));
  }

  const auto again = decode_mumble_message(type, encoded);
  ORVANE_FUZZ_CHECK(again.has_value() && *again == message);
  ORVANE_FUZZ_CHECK(encode_mumble_message(*again) == encoded);

  // The frame carries the same payload behind its header, and reads back when the payload
  // stays within what a reader accepts (replaced bad UTF-8 can make a text three times longer).
  const std::vector<std::uint8_t> frame = encode_mumble_frame(message);
  ORVANE_FUZZ_CHECK(frame.size() == MUMBLE_FRAME_HEADER + encoded.size());
  ORVANE_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), frame.begin() + MUMBLE_FRAME_HEADER, frame.end()));
  const auto parsed = parse_mumble_frames(frame);
  if (encoded.size() <= MAX_MUMBLE_FRAME) {
    ORVANE_FUZZ_CHECK(parsed.has_value() && parsed->consumed == frame.size());
    ORVANE_FUZZ_CHECK(parsed->messages.size() == 1 && parsed->messages.front() == message);
  } else {
    ORVANE_FUZZ_CHECK(!parsed.has_value() && parsed.error().kind == FrameError::Kind::TooBig);
  }

  std::vector<std::uint8_t> written;
  const auto result = write_mumble_message(
      [&](std::span<const std::uint8_t> bytes) {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return true;
      },
      message);
  ORVANE_FUZZ_CHECK(result && written == frame);
}

// The most one reading of `size` bytes may ask for at once: every text at most three times
// its bytes, and the lists of messages and of fields grown by doubling. A reader that trusted
// an announced length would ask for more.
inline std::size_t reading_allocation_bound(std::size_t size) {
  const std::size_t texts = 3 * size + 64;
  const std::size_t messages = 2 * (size / MUMBLE_FRAME_HEADER + 1) * sizeof(MumbleMessage);
  const std::size_t fields = 2 * (size / 2 + 1) * sizeof(ProtoField);
  return std::max({texts, messages, fields});
}

}  // namespace orvane::fuzz
