/*
 * Turns player states and ambient entities into wire bytes and back. One walk per record lists the
 * fields in wire order and runs on a WriteStream or a ReadStream, so both directions share one
 * layout. The optional vehicle and aim follow the fixed fields and are announced by flag bits,
 * which writing derives from the optionals and reading uses to fill them. Decoding works on a copy
 * of the Reader, so a failed record leaves the caller's position untouched.
 */
#include "orvane-proto/state.h"

#include <cmath>
#include <limits>

#include "orvane-proto/stream.h"

namespace orvane {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;
constexpr float HALF_PI = 1.5707964f;

// Float to integer with explicit saturation; NaN gives 0 (callers filter it earlier).
template <class Int>
Int saturate(float v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // The largest float below 2^(bits) that converts safely; anything at or above saturates.
  constexpr float limit = static_cast<float>(std::numeric_limits<Int>::max()) + 1.0f;
  // For uint32 the maximum already rounds to 4294967296 as a float; for int16 the limit is exactly
  // 32768. Casting a float outside Int's range is undefined, so the cast below runs only between
  // the two bounds.
  if (v >= limit) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

// Rebuilds the presence bits from the optionals, so the flags can't announce a block that won't
// follow. Flags 0x0903 with only aim set give 0x0802.
std::uint16_t wire_flags(const PlayerState& state) {
  auto flags = static_cast<std::uint16_t>(
      state.flags & ~(PlayerState::FLAG_VEHICLE | PlayerState::FLAG_VEHICLE_EXTRA | PlayerState::FLAG_AIM));
  if (state.vehicle) {
    flags |= PlayerState::FLAG_VEHICLE;
    if (state.vehicle->extra) flags |= PlayerState::FLAG_VEHICLE_EXTRA;
  }
  if (state.aim) flags |= PlayerState::FLAG_AIM;
  return flags;
}

}  // namespace

std::uint16_t quantize_yaw(float yaw) {
  if (!std::isfinite(yaw)) return 0;
  float r = std::fmod(yaw, TWO_PI);
  // fmod keeps the sign of its input: -pi/2 becomes three quarters of a turn and is written as
  // 49152.
  if (r < 0.0f) r += TWO_PI;
  const float q = std::round(r / TWO_PI * 65536.0f);
  // A remainder that rounds up to a full turn wraps to 0 through the low 16 bits.
  return static_cast<std::uint16_t>(saturate<std::uint32_t>(q) & 0xFFFFu);
}

// Scales by 32767 on both sides, so -pi/2 writes -32767 and -32768 is never produced.
std::int16_t quantize_pitch(float pitch) {
  if (!std::isfinite(pitch)) return 0;
  const float p = std::clamp(pitch, -HALF_PI, HALF_PI);
  const float q = std::round(p / HALF_PI * 32767.0f);
  return saturate<std::int16_t>(q);
}

float yaw_from_wire(std::uint16_t q) {
  float yaw = static_cast<float>(q) * (1.0f / 65536.0f) * TWO_PI;
  // The strict comparison keeps 32768 at exactly PI, while 49152 becomes -pi/2.
  if (yaw > PI) yaw -= TWO_PI;
  return yaw;
}

float pitch_from_wire(std::int16_t q) {
  return static_cast<float>(std::max<std::int16_t>(q, -32767)) / 32767.0f * HALF_PI;
}

namespace wire {

// The bit for `extra` sits in the PlayerState's flags, not in this block, so the caller passes it
// in.
template <class S, Is<VehicleBlock> T>
void walk(S& s, T& v, bool with_extra) {
  s.u32(v.model);
  s.u8(v.vbyte_a);
  s.u8(v.vbyte_b);
  s.f64(v.vx);
  s.f64(v.vy);
  s.f64(v.vz);
  s.f32s(v.rotation);
  s.f32s(v.vf32_a);
  s.f32s(v.vf32_b);
  s.f32(v.vf32_c);
  s.u8(v.vbyte_c);
  s.u8(v.vbyte_d);
  if (with_extra) {
    if constexpr (S::reading) {
      float extra = 0;
      s.f32(extra);
      v.extra = extra;
    } else {
      s.f32(*v.extra);
    }
  }
}

template <class S, Is<PlayerState> T>
void walk(S& s, T& st) {
  std::uint16_t flags = 0;
  if constexpr (!S::reading) flags = wire_flags(st);
  s.u16(flags);
  s.f64(st.x);
  s.f64(st.y);
  s.f64(st.z);
  s.f32(st.heading);
  s.f32(st.f32_a);
  s.f32(st.f32_b);
  s.f32(st.f32_c);
  s.u8(st.move);
  s.check(st.move <= PlayerState::MAX_MOVE, "move");
  s.u32(st.u32_a);
  s.u8(st.byte_a);
  s.u8(st.byte_b);
  s.u32(st.u32_b);
  // The vehicle and aim are skipped after a failed read; a WriteStream never fails.
  if (s.failed()) return;

  if (flags & PlayerState::FLAG_VEHICLE) {
    // The walk dereferences the vehicle, so it must exist first.
    if constexpr (S::reading) st.vehicle.emplace();
    walk(s, *st.vehicle, (flags & PlayerState::FLAG_VEHICLE_EXTRA) != 0);
  }
  if (flags & PlayerState::FLAG_AIM) {
    std::uint16_t yaw = 0;
    std::int16_t pitch = 0;
    if constexpr (!S::reading) {
      yaw = quantize_yaw(st.aim->yaw);
      pitch = quantize_pitch(st.aim->pitch);
    }
    s.u16(yaw);
    s.i16(pitch);
    if constexpr (S::reading) st.aim = Aim{yaw_from_wire(yaw), pitch_from_wire(pitch)};
  }
  if constexpr (S::reading) {
    // The vehicle bit stays in `flags`: a state written with bit 0 clear but a vehicle set reads
    // back with it set.
    st.flags = static_cast<std::uint16_t>(flags & ~(PlayerState::FLAG_VEHICLE_EXTRA | PlayerState::FLAG_AIM));
  }
}

template <class S, Is<AmbientEntity> T>
void walk(S& s, T& e) {
  s.u16(e.id);
  s.u8(e.kind);
  s.check(e.kind <= 1, "ambient kind");
  s.u32(e.value);
  s.f64(e.x);
  s.f64(e.y);
  s.f64(e.z);
  s.f32s(e.quad);
  s.f32s(e.triple);
  s.u8(e.flags);
}

}  // namespace wire

void encode_player_state(std::vector<std::uint8_t>& out, const PlayerState& state) { wire::write_record(out, state); }

std::expected<PlayerState, CodecError> decode_player_state(Reader& input) {
  return wire::read_record<PlayerState>(input);
}

void encode_ambient_entity(std::vector<std::uint8_t>& out, const AmbientEntity& entity) {
  wire::write_record(out, entity);
}

std::expected<AmbientEntity, CodecError> decode_ambient_entity(Reader& input) {
  return wire::read_record<AmbientEntity>(input);
}

}  // namespace orvane
