// Records carried inside packet bodies: a player's movement state, its snapshot form and
// one relayed world entity.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "orvane-proto/codec.h"

namespace orvane {

// Vehicle part of a PlayerState; the server carries it unchanged.
struct VehicleBlock {
  std::uint32_t model = 0;
  std::uint8_t vbyte_a = 0;
  std::uint8_t vbyte_b = 0;
  double vx = 0, vy = 0, vz = 0;
  std::array<float, 4> rotation{};
  std::array<float, 3> vf32_a{};
  std::array<float, 3> vf32_b{};
  float vf32_c = 0;
  std::uint8_t vbyte_c = 0;
  std::uint8_t vbyte_d = 0;
  std::optional<float> extra;  // its 4 bytes travel bit for bit

  bool operator==(const VehicleBlock&) const = default;
};

// Aim angles in radians; on the wire yaw is a u16 turn fraction and pitch an i16.
struct Aim {
  float yaw = 0;
  float pitch = 0;

  bool operator==(const Aim&) const = default;
};

// A player's movement state (53 to 137 bytes on the wire).
struct PlayerState {
  // Flag bits with a meaning to the codec; all other bits are carried unchanged.
  static constexpr std::uint16_t FLAG_VEHICLE = 0x0001;
  static constexpr std::uint16_t FLAG_VEHICLE_EXTRA = 0x0100;
  static constexpr std::uint16_t FLAG_AIM = 0x0800;
  static constexpr std::uint8_t MAX_MOVE = 6;

  // As received with bits 8 and 11 cleared; bits 0, 8 and 11 are recomputed from
  // `vehicle` and `aim` when writing.
  std::uint16_t flags = 0;
  double x = 0, y = 0, z = 0;
  float heading = 0;
  float f32_a = 0, f32_b = 0, f32_c = 0;
  std::uint8_t move = 0;  // 0 to 6
  std::uint32_t u32_a = 0;
  std::uint8_t byte_a = 0;
  std::uint8_t byte_b = 0;
  std::uint32_t u32_b = 0;
  std::optional<VehicleBlock> vehicle;
  std::optional<Aim> aim;

  bool operator==(const PlayerState&) const = default;
};

// One player's state inside a Snapshot.
struct SnapshotEntry {
  std::uint8_t id = 0;
  std::uint16_t age_ms = 0;  // saturates at 65535
  PlayerState state;

  bool operator==(const SnapshotEntry&) const = default;
};

// One relayed world entity (60 bytes on the wire).
struct AmbientEntity {
  std::uint16_t id = 0;
  std::uint8_t kind = 0;  // 0 or 1; only reading checks it
  std::uint32_t value = 0;
  double x = 0, y = 0, z = 0;
  std::array<float, 4> quad{};
  std::array<float, 3> triple{};
  std::uint8_t flags = 0;

  bool operator==(const AmbientEntity&) const = default;
};

void encode_player_state(std::vector<std::uint8_t>& out, const PlayerState& state);
std::expected<PlayerState, CodecError> decode_player_state(Reader& input);

void encode_ambient_entity(std::vector<std::uint8_t>& out, const AmbientEntity& entity);
std::expected<AmbientEntity, CodecError> decode_ambient_entity(Reader& input);

// Aim quantisation. Non-finite angles write 0; every conversion saturates.
std::uint16_t quantize_yaw(float yaw);
std::int16_t quantize_pitch(float pitch);
float yaw_from_wire(std::uint16_t q);   // just above -pi to pi
float pitch_from_wire(std::int16_t q);  // -32768 reads as -pi/2

}  // namespace orvane
