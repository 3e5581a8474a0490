// Player states, aim quantisation and ambient entities against the wire tables.
#include "orvane-proto/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "samples.h"
#include "wire_bytes.h"

namespace orvane {
namespace {

using test::Bytes;
using test::Wire;

// The tests compare floats with these exactly, so the digits must give the very same float values
// as the codec's results.
constexpr float PI = 3.1415927f;
constexpr float HALF_PI = 1.5707964f;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The 53 bytes each state starts with, holding the same values as test::full_state(); the two must
// be changed together.
Wire fixed_part(std::uint16_t flags) {
  Wire w;
  w.u16(flags)
      .f64(10.5)
      .f64(-20.25)
      .f64(3.0)  // position
      .f32(1.25f)
      .f32(1)
      .f32(2)
      .f32(3)  // heading, f32_a to f32_c
      .u8(6)   // move
      .u32(0x11223344)
      .u8(7)
      .u8(8)
      .u32(0x55667788);
  return w;
}

Bytes full_state_bytes(std::uint16_t yaw, std::int16_t pitch) {
  // Bits 0, 8 and 11 announce the vehicle, its extra value and the aim. They add 76, 4 and 4 bytes
  // to the fixed 53, which makes 137. Bit 13 announces nothing and is only carried.
  Wire w = fixed_part(0x0901 | 0x2000);
  w.u32(0x0BADF00D).u8(1).u8(2).f64(1).f64(2).f64(3);  // model, vbyte_a/b, velocity
  w.f32(0).f32(0).f32(0).f32(1);                       // rotation
  w.f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).f32(7);  // vf32_a, vf32_b, vf32_c
  w.u8(3).u8(4).f32(0.5f);                             // vbyte_c/d, extra
  // The cast keeps the bit pattern of a negative pitch: -16384 is written as 0xC000.
  w.u16(yaw).u16(static_cast<std::uint16_t>(pitch));
  return w;
}

std::expected<PlayerState, CodecError> read_state(const Bytes& bytes, std::size_t* left = nullptr) {
  Reader input(bytes);
  auto state = decode_player_state(input);
  // Filled in whether or not decoding worked, so a caller can also see how far a failed read got.
  if (left) *left = input.remaining();
  return state;
}

Bytes written(const PlayerState& state) {
  Bytes out;
  encode_player_state(out, state);
  return out;
}

TEST(PlayerStateWire, FullStateWithVehicleExtraAndAimIs137Bytes) {
  const Bytes bytes = full_state_bytes(16384, -16384);
  ASSERT_EQ(bytes.size(), 137u);
  // Starts at a value the test does not expect, so a count that was never written cannot pass for
  // 0.
  std::size_t left = 99;
  auto state = read_state(bytes, &left);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(*state, test::full_state());
  EXPECT_EQ(state->flags, 0x2001);  // bits 8 and 11 are not kept
  EXPECT_FLOAT_EQ(state->aim->yaw, HALF_PI);
  EXPECT_FLOAT_EQ(state->aim->pitch, -16384.0f / 32767.0f * HALF_PI);
  EXPECT_EQ(written(*state), bytes);
}

// Pitch runs evenly from -32767 to 32767, so -32768 lands on the lower end. It is the one pitch
// value that changes when read and written again, and it changes only once.
TEST(PlayerStateWire, PitchMinus32768ComesBackAsMinus32767) {
  auto state = read_state(full_state_bytes(0, -32768));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->aim->pitch, -HALF_PI);
  EXPECT_EQ(written(*state), full_state_bytes(0, -32767));
}

TEST(PlayerStateWire, ExtraTravelsBitForBit) {
  PlayerState state = test::full_state();
  // A NaN never compares equal, not even to itself, so this test looks at bits and bytes instead
  // of using ==. The extra value sits just before the 4 aim bytes, at 8 to 4 bytes from the end.
  const auto payload_nan = std::bit_cast<float>(0x7FA12345u);
  state.vehicle->extra = payload_nan;
  const Bytes bytes = written(state);
  EXPECT_EQ(Bytes(bytes.end() - 8, bytes.end() - 4), (Bytes{0x45, 0x23, 0xA1, 0x7F}));
  auto back = read_state(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*back->vehicle->extra), 0x7FA12345u);
}

TEST(PlayerStateWire, Bit8WithoutAVehicleReadsNothingAndIsDropped) {
  // Bit 8 counts only together with bit 0. If the decoder acted on it alone, it would look for 4
  // more bytes after the fixed part and find none.
  const Bytes bytes = fixed_part(0x0100);
  std::size_t left = 99;
  auto state = read_state(bytes, &left);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(state->vehicle.has_value());
  EXPECT_EQ(state->flags, 0);
  EXPECT_EQ(written(*state), Bytes(fixed_part(0x0000)));
}

TEST(PlayerStateWire, FlagBitsAreComputedFromTheOptionalParts) {
  PlayerState state;
  // Only bit 6 has to survive, as 0x40 in the first byte. The steps below add one part at a time,
  // so each size and flag change belongs to that part: aim 4 bytes, vehicle 76, extra 4.
  state.flags = 0x0901 | 0x0040;  // stale bits 0, 8 and 11 with nothing behind them
  EXPECT_EQ(written(state).size(), 53u);
  EXPECT_EQ(written(state)[0], 0x40);
  EXPECT_EQ(written(state)[1], 0x00);

  state.aim = Aim{0, 0};
  EXPECT_EQ(written(state).size(), 57u);
  EXPECT_EQ(written(state)[1], 0x08);

  state.vehicle = VehicleBlock{};
  EXPECT_EQ(written(state).size(), 133u);
  EXPECT_EQ(written(state)[0], 0x41);
  EXPECT_EQ(written(state)[1], 0x08);

  state.vehicle->extra = 1.0f;
  EXPECT_EQ(written(state).size(), 137u);
  EXPECT_EQ(written(state)[1], 0x09);
}

TEST(AimQuantisation, YawEdgeCases) {
  // A full turn is 65536 steps and yaw wraps: -HALF_PI becomes 65536 - 16384 = 49152, and five
  // half turns land on 32768 like one. Tiny negative angles must give 0 and not the step before
  // it; values that are not finite also give 0.
  const std::vector<std::pair<float, std::uint16_t>> cases = {
      {0.0f, 0}, {PI, 32768}, {-HALF_PI, 49152}, {HALF_PI, 16384},     {-0.00001f, 0}, {NaN, 0},
      {INF, 0},  {-INF, 0},   {2 * PI, 0},       {4 * PI + PI, 32768}, {-PI, 32768},
  };
  for (const auto& [yaw, q] : cases) EXPECT_EQ(quantize_yaw(yaw), q) << yaw;
  EXPECT_EQ(yaw_from_wire(32768), PI);
  EXPECT_NEAR(yaw_from_wire(49152), -HALF_PI, 4e-7f);
  // Half a turn has a single code that reads as +PI. The next code is already on the negative
  // side, just above -PI.
  EXPECT_LT(yaw_from_wire(32769), 0.0f);
  EXPECT_GT(yaw_from_wire(32769), -PI);
  EXPECT_EQ(yaw_from_wire(0), 0.0f);
}

TEST(AimQuantisation, PitchEdgeCases) {
  // Pitch is clamped where yaw wraps, so 10.0 becomes the upper end. Infinity is not clamped: like
  // NaN it gives 0.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {HALF_PI, 32767}, {10.0f, 32767}, {-HALF_PI, -32767}, {-10.0f, -32767}, {0.0f, 0}, {NaN, 0}, {INF, 0}, {-INF, 0},
  };
  for (const auto& [pitch, q] : cases) EXPECT_EQ(quantize_pitch(pitch), q) << pitch;
  EXPECT_EQ(pitch_from_wire(-32768), -HALF_PI);
  EXPECT_EQ(quantize_pitch(pitch_from_wire(-32768)), -32767);
}

TEST(AimQuantisation, EveryWireValueReadAndWrittenAgainIsUnchanged) {
  // The counter is wider than 16 bits because a 16-bit one would wrap after 0xFFFF and the loop
  // would never end.
  for (std::uint32_t q = 0; q <= 0xFFFF; ++q) {
    const auto yaw = static_cast<std::uint16_t>(q);
    ASSERT_EQ(quantize_yaw(yaw_from_wire(yaw)), yaw) << q;
  }
  // Starts at -32767, since -32768 does not come back unchanged.
  for (std::int32_t q = -32767; q <= 32767; ++q) {
    const auto pitch = static_cast<std::int16_t>(q);
    ASSERT_EQ(quantize_pitch(pitch_from_wire(pitch)), pitch) << q;
  }
}

TEST(AmbientEntityWire, SixtyBytesInTableOrder) {
  const AmbientEntity entity{0x0102, 1, 0xA0B0C0D0, 1.0, 2.0, 3.0, {1, 2, 3, 4}, {5, 6, 7}, 0x7F};
  const Bytes bytes = Wire{}
                          .raw({0x02, 0x01, 0x01, 0xD0, 0xC0, 0xB0, 0xA0})
                          .f64(1.0)
                          .f64(2.0)
                          .f64(3.0)
                          .f32(1)
                          .f32(2)
                          .f32(3)
                          .f32(4)
                          .f32(5)
                          .f32(6)
                          .f32(7)
                          .u8(0x7F);
  ASSERT_EQ(bytes.size(), 60u);
  Bytes out;
  encode_ambient_entity(out, entity);
  EXPECT_EQ(out, bytes);
  Reader input(bytes);
  EXPECT_EQ(decode_ambient_entity(input).value(), entity);
  EXPECT_TRUE(input.empty());
}

// The encoder writes the kind, at offset 2 behind the 16-bit id, without checking it; the decoder
// does the refusing. It leaves the reader at the start of the entity, with all 60 bytes unread.
TEST(AmbientEntityWire, KindTwoIsWrittenButNotRead) {
  AmbientEntity entity = test::sample_entity(3);
  entity.kind = 2;
  Bytes out;
  encode_ambient_entity(out, entity);
  EXPECT_EQ(out[2], 2);
  Reader input(out);
  EXPECT_EQ(decode_ambient_entity(input).error(), CodecError::bad_value("ambient kind"));
  EXPECT_EQ(input.remaining(), 60u);
}

}  // namespace
}  // namespace orvane
