// Any stream of control frames: splitting never fails unsafely and never asks for memory
// beyond what arrived (a header announcing a large payload reserves nothing); the stream read
// in pieces, as a connection receives it, gives the same messages and the same error as read
// whole; and every message read re-encodes to a frame that reads back to it.
// Input: one byte choosing the piece sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane-voice/fuzz/voice_fuzz.h"
#include "orvane-voice/messages.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane {
namespace {

struct Reading {
  std::vector<MumbleMessage> messages;
  std::size_t consumed = 0;
  std::optional<FrameError> error;
};

// The stream handed over in pieces: the receive buffer keeps what is left of a frame.
Reading read_in_pieces(std::span<const std::uint8_t> stream, std::uint8_t split) {
  Reading reading;
  std::vector<std::uint8_t> buffer;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < stream.size()) {
    // Piece sizes cycle through 1 to 16 bytes from the split byte; 0 hands over everything.
    const std::size_t piece = split == 0 ? stream.size() : 1 + ((split >> (turn % 4) * 2) + turn) % 16;
    ++turn;
    const std::size_t take = std::min(piece, stream.size() - at);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    auto parsed = parse_mumble_frames(buffer);
    if (!parsed) {
      reading.error = parsed.error();
      return reading;
    }
    ORVANE_FUZZ_CHECK(parsed->consumed <= buffer.size());
    for (auto& message : parsed->messages) reading.messages.push_back(std::move(message));
    reading.consumed += parsed->consumed;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
  }
  return reading;
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  if (size == 0) return 0;
  const std::uint8_t split = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  std::expected<ParsedFrames, FrameError> whole;
  std::size_t largest = 0;
  {
    const fuzz::AllocationWatch watch;
    whole = parse_mumble_frames(stream);
    largest = watch.largest();
  }
  ORVANE_FUZZ_CHECK(largest <= fuzz::reading_allocation_bound(stream.size()));

  const Reading pieces = read_in_pieces(stream, split);
  if (!whole) {
    ORVANE_FUZZ_CHECK(pieces.error == whole.error());
    ORVANE_FUZZ_CHECK(to_string(whole.error()).find('\n') == std::string::npos);
    return 0;
  }
  ORVANE_FUZZ_CHECK(!pieces.error);
  ORVANE_FUZZ_CHECK(pieces.consumed == whole->consumed && pieces.messages == whole->messages);
  ORVANE_FUZZ_CHECK(whole->consumed <= stream.size() &&
                    stream.size() - whole->consumed < MUMBLE_FRAME_HEADER + MAX_MUMBLE_FRAME);

  // Walk the frames again to pair each message with its type and payload.
  std::size_t at = 0;
  for (const MumbleMessage& message : whole->messages) {
    const auto type = static_cast<std::uint16_t>((stream[at] << 8) | stream[at + 1]);
    const std::uint32_t length = be32(stream, at + 2);
    ORVANE_FUZZ_CHECK(length <= MAX_MUMBLE_FRAME);
    fuzz::check_message_fixed_point(message, type, stream.subspan(at + MUMBLE_FRAME_HEADER, length));
    at += MUMBLE_FRAME_HEADER + length;
  }
  ORVANE_FUZZ_CHECK(at == whole->consumed);
  return 0;
}
