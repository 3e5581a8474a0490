// Sample values of every body and event kind, at the smallest and largest sizes the wire
// tables give, for round trips and as the seed corpus of the mutation test.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "orvane-proto/packet.h"

namespace orvane::test {

// In a packet an event costs 4 bytes more than payload_bytes, for its id and length. The mutation
// test also uses the size to pick events small enough to sit in front of a body.
struct SizedEvent {
  ReliableEvent event;
  std::size_t payload_bytes;  // with the wire id byte, as the event block's length field holds
};

struct SizedBody {
  Body body;
  // Counts the body alone. The kind is in the packet header, which is why Empty has 0 here.
  std::size_t body_bytes;
};

// The second value is the complement of the first, so 1 is paired with 0xFFFFFFFE and swapped
// halves would show. A pair takes 8 bytes on the wire, so 64 of them add 512.
inline std::vector<U32Pair> pairs(std::size_t n) {
  std::vector<U32Pair> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(~i));
  return out;
}

inline std::vector<std::uint32_t> words(std::size_t n) {
  std::vector<std::uint32_t> out;
  // The product is cut to its low 32 bits: index 1 gives 2654435761 and index 2 gives 1013904226.
  // The multiplier is odd, so no two 32-bit indices share a value.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(i * 2654435761u));
  return out;
}

// Each size is written by hand and not taken from the encoder, so a new kind needs its own count,
// wire id byte included. The mutation test sends every entry alone and calls value() on the
// result, so each must fit in one packet.
inline std::vector<SizedEvent> sample_events() {
  std::vector<RoleEntry> roles;
  // 255 entries is the most a one-byte count can hold; i + 1 then ends at 255 and still fits its
  // byte.
  for (int i = 0; i < 255; ++i) roles.push_back({static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i % 4)});
  return {
      {RosterAdd{1, ""}, 3},
      {RosterAdd{2, std::string(24, 'n')}, 27},
      {RosterRemove{9}, 2},
      {ChatLine{0, ""}, 3},
      {ChatLine{4, std::string(200, 'c')}, 203},
      {Reserved4{77}, 2},
      {Reserved5{}, 1},
      {Shot{3, 1.5, -2.25, 1e6, 0.5f, -0.25f, 1.0f, 0xDEADBEEF}, 42},
      {Damage{1, 2, 65535}, 5},
      {ServerWeather{3, 0.75f}, 9},
      {ClockSync{1439}, 3},
      {PlayerAttributes{5, {}}, 3},
      {PlayerAttributes{5, pairs(64)}, 515},
      {RelayEligible{true}, 2},
      {RelayHost{0}, 2},
      {EntityAttributes{0xBEEF, {}}, 4},
      {EntityAttributes{0xBEEF, pairs(64)}, 516},
      {EntityRequest{513, 2}, 4},
      {WeatherSync{1, 2, 0.5f}, 13},
      {EntityBytes{6, 1000, {1, 2, 3, 4, 5, 6}}, 10},
      {EntityAction{7, 0x01020304, 1, 2, 3}, 10},
      {WantedLevel{4, 5}, 3},
      {EntityData{1, 2, {}}, 5},
      {EntityData{1, 2, words(200)}, 805},
      {ObjectState{8, 42, 1.0f, 2.0f, 3.0f, 0x81}, 19},
      {PvpStatus{8, 3, 2}, 4},
      {WorldEvent{8, 1, 99, -1.0f, 0.0f, 1.0f}, 19},
      {PlayerPairs{3, {}}, 3},
      {PlayerPairs{3, pairs(14)}, 115},
      {TrainerRequest{700, 4, {}}, 5},
      {TrainerRequest{700, 4, words(8)}, 37},
      {TrainerGranted{700, 4}, 4},
      {TrainerRefused{700, 4, 3, 1500}, 7},
      {RoleList{{}}, 2},
      {RoleList{roles}, 512},
      {Death{0}, 2},
      {CharacterName{2, ""}, 3},
      {CharacterName{2, std::string(32, 'k')}, 35},
      {NetEvent{"", ""}, 3},
      {NetEvent{std::string(32, 'e'), std::string(255, 'p')}, 290},
  };
}

// A state with every optional part: 137 bytes on the wire.
inline PlayerState full_state() {
  PlayerState s;
  // Bits 8 and 11 are left out although extra and aim are set below. The encoder works them out
  // and the decoder does not keep them, so setting them here would make a round trip compare
  // unequal.
  s.flags = 0x0001 | 0x2000;  // bit 0 agrees with the vehicle; bit 13 is carried
  s.x = 10.5;
  s.y = -20.25;
  s.z = 3.0;
  s.heading = 1.25f;
  s.f32_a = 1;
  s.f32_b = 2;
  s.f32_c = 3;
  s.move = 6;
  s.u32_a = 0x11223344;
  s.byte_a = 7;
  s.byte_b = 8;
  s.u32_b = 0x55667788;
  VehicleBlock v;
  v.model = 0x0BADF00D;
  v.vbyte_a = 1;
  v.vbyte_b = 2;
  v.vx = 1;
  v.vy = 2;
  v.vz = 3;
  v.rotation = {0.f, 0.f, 0.f, 1.f};
  v.vf32_a = {1.f, 2.f, 3.f};
  v.vf32_b = {4.f, 5.f, 6.f};
  v.vf32_c = 7.f;
  v.vbyte_c = 3;
  v.vbyte_d = 4;
  v.extra = 0.5f;
  s.vehicle = v;
  // Angles that survive quantisation exactly.
  s.aim = Aim{yaw_from_wire(16384), pitch_from_wire(-16384)};
  return s;
}

inline AmbientEntity sample_entity(std::uint16_t id) {
  // The kind has to be 1 or another value the decoder accepts: 2 can be written but is refused on
  // reading.
  return AmbientEntity{id, 1, 5, 1.0, 2.0, 3.0, {1.f, 2.f, 3.f, 4.f}, {5.f, 6.f, 7.f}, 9};
}

inline std::vector<SizedBody> sample_bodies() {
  std::array<std::uint8_t, 32> proof{};
  proof.fill(0x11);
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0xAB);
  std::vector<AmbientEntity> twelve;
  for (std::uint16_t i = 0; i < 12; ++i) twelve.push_back(sample_entity(i));
  // No vehicle and no aim, so only the fixed 53 bytes are written.
  PlayerState bare;
  // Most kinds come once nearly empty and once large. The round-trip test puts 30 bytes of header
  // and event in front of each body, so an entry must leave room for that.
  return {
      {Hello{"", {}, {0, 0, 0}, {}}, 71},
      {Hello{std::string(24, 'h'), proof, {0, 1, 97}, digest}, 95},
      {Challenge{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, 16},
      {Welcome{1, 20, 123456789, {}}, 11},
      {Welcome{2, 20, 5, {{1, "Ann"}, {3, std::string(24, 'r')}}}, 11 + 5 + 26},
      {Refuse{1, ""}, 2},
      {Refuse{5, std::string(200, 'x')}, 202},
      {State{77, bare}, 8 + 53},
      {State{77, full_state()}, 8 + 137},
      {Snapshot{9, {}}, 9},
      {Snapshot{9, {{1, 65535, bare}, {2, 0, full_state()}}}, 9 + 3 + 53 + 3 + 137},
      {PingRequest{0xFFFFFFFFFFFFFFFFull}, 8},
      {PingReply{1, 2}, 16},
      {Empty{}, 0},
      {Bye{3}, 1},
      {Ambient{1, {}}, 9},
      {Ambient{1, twelve}, 9 + 720},
  };
}

}  // namespace orvane::test
