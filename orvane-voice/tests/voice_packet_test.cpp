/*
 * Checks the voice varint and the audio packet format with tables of exact bytes, first the varint
 * alone and then whole packets built on it. Decoding results are compared as complete variants, so
 * a wrong kind, a wrong field and a stray position each fail a row. Encoded packets are compared
 * byte by byte and then decoded again, which only works if both directions agree on whether a
 * session is present.
 */
#include "orvane-voice/voice_packet.h"

#include <gtest/gtest.h>

#include "orvane-voice/tests/bytes.h"

namespace orvane {
namespace {

using test::bytes;
using test::Bytes;
using test::join;

// The values are the largest that each short form can hold, so a mask that is one bit too narrow
// shows. For instance 0xBF 0xFF keeps 6 bits of the first byte and 8 of the second, 0x3FFF.
TEST(MumbleVarint, ReadsEveryFormAndRefusesTheRest) {
  struct Case {
    const char* what;
    Bytes in;
    std::optional<std::uint64_t> value;
    std::size_t length;
  };
  const Case cases[] = {
      {"one byte", bytes({0x7F}), 0x7F, 1},
      {"two bytes", bytes({0xBF, 0xFF}), 0x3FFF, 2},
      {"three bytes", bytes({0xDF, 0xFF, 0xFF}), 0x1FFFFF, 3},
      {"four bytes", bytes({0xEF, 0xFF, 0xFF, 0xFF}), 0x0FFFFFFF, 4},
      {"five bytes are a big-endian u32", bytes({0xF0, 0x12, 0x34, 0x56, 0x78}), 0x12345678, 5},
      {"low bits of 0xF0 to 0xF3 are ignored", bytes({0xF3, 0x00, 0x00, 0x00, 0x01}), 1, 5},
      {"nine bytes", bytes({0xF4, 1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708, 9},
      {"0xF7 is nine bytes too", bytes({0xF7, 0, 0, 0, 0, 0, 0, 0, 9}), 9, 9},
      {"negative form 0xF8", bytes({0xF8, 0x01}), std::nullopt, 0},
      {"negative form 0xFC", bytes({0xFC}), std::nullopt, 0},
      {"0xFF", bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt, 0},
      {"cut two-byte form", bytes({0x80}), std::nullopt, 0},
      {"cut nine-byte form", bytes({0xF4, 1, 2, 3, 4, 5, 6, 7}), std::nullopt, 0},
      {"nothing", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // A leading filler byte makes the start position 1, which catches a reader that counts from
    // the beginning of the span instead of from the position.
    Bytes in = join({bytes({0xAA}), c.in});  // read from position 1
    std::size_t pos = 1;
    EXPECT_EQ(read_mumble_varint(in, pos), c.value) << c.what;
    // Refused rows carry length 0, so the same check proves that the position stayed at 1.
    EXPECT_EQ(pos, 1 + c.length) << c.what << ": the position moves only on success";
  }
}

// Forms change at 2^7, 2^14, 2^21, 2^28 and 2^32, and each limit is tested with the last value
// before it and the first value at it.
TEST(MumbleVarint, WritesTheShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t value;
    Bytes out;
  };
  const Case cases[] = {
      {0, bytes({0x00})},
      {0x7F, bytes({0x7F})},
      {0x80, bytes({0x80, 0x80})},
      {0x3FFF, bytes({0xBF, 0xFF})},
      {0x4000, bytes({0xC0, 0x40, 0x00})},
      {0x1FFFFF, bytes({0xDF, 0xFF, 0xFF})},
      {0x200000, bytes({0xE0, 0x20, 0x00, 0x00})},
      {0x0FFFFFFF, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
      {0x10000000, bytes({0xF0, 0x10, 0x00, 0x00, 0x00})},
      {0xFFFFFFFF, bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000, bytes({0xF4, 0, 0, 0, 1, 0, 0, 0, 0})},
      {~std::uint64_t{0}, bytes({0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_mumble_varint(out, c.value);
    EXPECT_EQ(out, c.out) << c.value;
    std::size_t pos = 0;
    // Reading back must also use up the whole output, so surplus bytes would be noticed.
    EXPECT_EQ(read_mumble_varint(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
}

// Type 4, target 0, sequence 5, `header`, then `rest`.
Bytes opus(std::initializer_list<int> header, const Bytes& rest) {
  // 0x80 is type 4 in the top three bits with target 0 below. The header is given as raw varint
  // bytes, so a case can claim a length that differs from the data that follows.
  return join({bytes({0x80, 0x05}), bytes(header), rest});
}

TEST(VoicePacketDecoding, ReadsAudioPingsAndRefusals) {
  const Bytes ten(10, 0xAB);
  const Bytes twelve = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // The sequence is fixed at 5 here, so each row that expects audio must encode sequence 5 as
  // well.
  const auto audio = [&](Bytes data, bool terminator, std::optional<std::array<std::uint8_t, 12>> position,
                         std::uint8_t target = 0, std::optional<std::uint32_t> session = std::nullopt) {
    return DecodedVoicePacket(
        decoded_voice::Audio{VoicePacket{target, session, 5, std::move(data), terminator, position}});
  };
  std::array<std::uint8_t, 12> position{};
  std::copy(twelve.begin(), twelve.end(), position.begin());
  struct Case {
    const char* what;
    Bytes in;
    bool with_session;
    DecodedVoicePacket out;
  };
  // The header's low 13 bits are the length and bit 13 is the terminator: 0xBF 0xFF reads as
  // 0x3FFF, so length 8191 with the terminator set. Trailing bytes count as a position from 12 on;
  // fewer are ignored without making the packet invalid.
  const Case cases[] = {
      {"empty", {}, false, decoded_voice::Invalid{}},
      {"ping", bytes({0x20, 0xF0, 0, 0, 1, 0, 0xEE}), false, decoded_voice::Ping{256}},
      {"ping with a cut varint", bytes({0x20, 0x80}), false, decoded_voice::Invalid{}},
      {"ping without a varint", bytes({0x20}), false, decoded_voice::Invalid{}},
      {"celt", bytes({0x00, 0x01}), false, decoded_voice::Unsupported{0}},
      {"speex", bytes({0x40}), false, decoded_voice::Unsupported{2}},
      {"type 7", bytes({0xE0}), false, decoded_voice::Unsupported{7}},
      {"data exactly to the end", opus({0x0A}, ten), false, audio(ten, false, std::nullopt)},
      {"one data byte missing", opus({0x0A}, Bytes(9, 0xAB)), false, decoded_voice::Invalid{}},
      {"11 trailing bytes are no position", opus({0x0A}, join({ten, Bytes(11, 1)})), false,
       audio(ten, false, std::nullopt)},
      {"12 trailing bytes are the position", opus({0x0A}, join({ten, twelve})), false, audio(ten, false, position)},
      {"a 13th trailing byte is dropped", opus({0x0A}, join({ten, twelve, bytes({99})})), false,
       audio(ten, false, position)},
      {"terminator bit, high header bits ignored", opus({0x80 | 0x3F, 0xFF}, Bytes(0x1FFF, 0)), false,
       audio(Bytes(0x1FFF, 0), true, std::nullopt)},
      {"target and session", bytes({0x9F, 0x07, 0x05, 0x01, 0x42}), true,
       audio(bytes({0x42}), false, std::nullopt, 31, 7)},
      {"session of 2^32 refused", bytes({0x80, 0xF4, 0, 0, 0, 1, 0, 0, 0, 0, 0x05, 0x00}), true,
       decoded_voice::Invalid{}},
      {"largest session", bytes({0x80, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00}), true,
       audio({}, false, std::nullopt, 0, 0xFFFFFFFF)},
      {"cut sequence", bytes({0x80, 0xC0}), false, decoded_voice::Invalid{}},
      {"missing header", bytes({0x80, 0x05}), false, decoded_voice::Invalid{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_voice_packet(c.in, c.with_session), c.out) << c.what;
  }
}

TEST(VoicePacketEncoding, WritesOpusWithTheSessionAndCutsData) {
  std::array<std::uint8_t, 12> position{};
  position.fill(7);
  // The packet holds session 99 but 300 is passed to the encoder, and 300 must win: 0x12C becomes
  // 0x81 0x2C. The header is 0x2000 + 3, written as 0xA0 0x03.
  const VoicePacket packet{31, 99, 0x4000, bytes({1, 2, 3}), true, position};
  const Bytes written = encode_voice_packet(packet, 300);
  EXPECT_EQ(written, join({bytes({0x9F, 0x81, 0x2C, 0xC0, 0x40, 0x00, 0xA0, 0x03, 1, 2, 3}), Bytes(12, 7)}));
  EXPECT_EQ(decode_voice_packet(written, true),
            DecodedVoicePacket(decoded_voice::Audio{VoicePacket{31, 300, 0x4000, bytes({1, 2, 3}), true, position}}));

  VoicePacket big{0, std::nullopt, 1, Bytes(9000, 0x55), false, std::nullopt};
  const Bytes cut = encode_voice_packet(big, std::nullopt);
  // One byte of type and target, one of sequence and two of header come before the data, which is
  // cut from 9000 bytes to the limit.
  EXPECT_EQ(cut.size(), 1 + 1 + 2 + MAX_VOICE_DATA);
  EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 4), bytes({0x80, 0x01, 0x9F, 0xFF})) << "length 8191";
  // The expected packet is shortened the same way, because decoding can only give back what was
  // written.
  big.data.resize(MAX_VOICE_DATA);
  EXPECT_EQ(decode_voice_packet(cut, false), DecodedVoicePacket(decoded_voice::Audio{big}));

  const VoicePacket targeted{0x25, std::nullopt, 0, {}, false, std::nullopt};
  // 0x25 is 37, and its low five bits are 5, so the type bits stay intact and the first byte is
  // 0x85.
  EXPECT_EQ(encode_voice_packet(targeted, std::nullopt), bytes({0x85, 0x00, 0x00})) << "target keeps 5 bits";
}

}  // namespace
}  // namespace orvane
