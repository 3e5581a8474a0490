// Reliable events: what must arrive, in order, inside a packet's event block.
// Each kind carries its own wire id (the first payload byte); the wire id, not the
// position in ReliableEvent, is what counts. `priority` marks the kinds that the
// connection queues ahead of the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane-proto/codec.h"

namespace orvane {

using U32Pair = std::pair<std::uint32_t, std::uint32_t>;

// The most bytes of a player name, wherever one is sent or kept.
inline constexpr std::size_t PLAYER_NAME_BYTES = 24;

// The name limit counts bytes, not characters: 24 ASCII letters fit, but 12 of two bytes each. It
// is applied when the event is encoded, so the string held here can be longer than what is sent.
struct RosterAdd {
  static constexpr std::uint8_t wire_id = 1;
  static constexpr bool priority = false;
  static constexpr std::size_t name_limit = PLAYER_NAME_BYTES;
  std::uint8_t id = 0;
  std::string name;
  bool operator==(const RosterAdd&) const = default;
};

// Ordinary priority, like RosterAdd. If one of the two became a priority kind, it could overtake
// the other in the queue, and a remove could arrive before the add it belongs to.
struct RosterRemove {
  static constexpr std::uint8_t wire_id = 2;
  static constexpr bool priority = false;
  std::uint8_t id = 0;
  bool operator==(const RosterRemove&) const = default;
};

// As a priority kind it can overtake a RosterAdd still waiting, so a line may arrive from an id
// the receiver has no name for yet.
struct ChatLine {
  static constexpr std::uint8_t wire_id = 3;
  static constexpr bool priority = true;
  // In bytes; with the wire id, the sender and the count, a line takes at most 203 bytes.
  static constexpr std::size_t text_limit = 200;
  std::uint8_t from = 0;  // 0: the server
  std::string text;
  bool operator==(const ChatLine&) const = default;
};

// Keeps id 4 decodable: its one byte is read, so the cursor lands on the event behind it.
struct Reserved4 {
  static constexpr std::uint8_t wire_id = 4;
  static constexpr bool priority = false;
  std::uint8_t value = 0;
  bool operator==(const Reserved4&) const = default;
};

// Has no state, so two of them compare equal whatever they came from.
struct Reserved5 {
  static constexpr std::uint8_t wire_id = 5;
  static constexpr bool priority = false;
  bool operator==(const Reserved5&) const = default;
};

// 42 bytes with the wire id: 1 for the id, 24 for the doubles, 12 for the floats and 4 for the
// value.
struct Shot {
  static constexpr std::uint8_t wire_id = 6;
  static constexpr bool priority = true;
  std::uint8_t id = 0;  // the shooter
  double x = 0, y = 0, z = 0;
  float dx = 0, dy = 0, dz = 0;
  std::uint32_t value = 0;
  // Compares numbers, not bits: a NaN in a float or double field makes a shot unequal to its own
  // copy, although the codec carries it bit for bit.
  bool operator==(const Shot&) const = default;
};

struct Damage {
  static constexpr std::uint8_t wire_id = 7;
  static constexpr bool priority = true;
  std::uint8_t attacker = 0;
  std::uint8_t victim = 0;
  // Holds up to 65535; a larger sum has to be capped before it is stored, since 70000 would wrap
  // to 4464.
  std::uint16_t amount = 0;
  bool operator==(const Damage&) const = default;
};

struct ServerWeather {
  static constexpr std::uint8_t wire_id = 8;
  static constexpr bool priority = false;
  std::uint32_t weather = 0;
  float blend = 0;
  bool operator==(const ServerWeather&) const = default;
};

struct ClockSync {
  static constexpr std::uint8_t wire_id = 9;
  static constexpr bool priority = false;
  // The last minute of a day is 23 * 60 + 59 = 1439, but 16 bits hold more, so the user of a
  // decoded value has to handle larger ones.
  std::uint16_t minute = 0;  // minute of the day; not checked by the codec
  bool operator==(const ClockSync&) const = default;
};

struct PlayerAttributes {
  static constexpr std::uint8_t wire_id = 10;
  static constexpr bool priority = true;
  // 64 pairs of 8 bytes are 512 bytes. Encoding shortens a longer list, so of 70 pairs the last 6
  // are not sent; a sender with more must split them over several events.
  static constexpr std::size_t pairs_limit = 64;
  std::uint8_t id = 0;
  std::vector<U32Pair> pairs;
  bool operator==(const PlayerAttributes&) const = default;
};

struct RelayEligible {
  static constexpr std::uint8_t wire_id = 11;
  static constexpr bool priority = false;
  bool flag = false;
  bool operator==(const RelayEligible&) const = default;
};

struct RelayHost {
  static constexpr std::uint8_t wire_id = 12;
  static constexpr bool priority = false;
  std::uint8_t host = 0;  // 0: none
  bool operator==(const RelayHost&) const = default;
};

// The same pair list as PlayerAttributes, but keyed by a 16-bit entity and without priority, so
// the two kinds can arrive in another order than they were queued.
struct EntityAttributes {
  static constexpr std::uint8_t wire_id = 13;
  static constexpr bool priority = false;
  static constexpr std::size_t pairs_limit = 64;
  std::uint16_t entity = 0;
  std::vector<U32Pair> pairs;
  bool operator==(const EntityAttributes&) const = default;
};

struct EntityBytes {
  static constexpr std::uint8_t wire_id = 16;
  static constexpr bool priority = false;
  std::uint8_t id = 0;
  std::uint16_t entity = 0;
  // Value-initialised, so bytes that are not set go out as zero.
  std::array<std::uint8_t, 6> bytes{};
  bool operator==(const EntityBytes&) const = default;
};

struct EntityAction {
  static constexpr std::uint8_t wire_id = 17;
  static constexpr bool priority = false;
  std::uint16_t entity = 0;
  std::uint32_t value = 0;
  std::uint8_t b1 = 0, b2 = 0, b3 = 0;
  bool operator==(const EntityAction&) const = default;
};

struct WantedLevel {
  static constexpr std::uint8_t wire_id = 18;
  static constexpr bool priority = true;
  std::uint8_t id = 0;
  std::uint8_t level = 0;
  bool operator==(const WantedLevel&) const = default;
};

struct EntityData {
  static constexpr std::uint8_t wire_id = 19;
  static constexpr bool priority = false;
  // 200 words of 4 bytes make 800 bytes, so a full event takes much of a packet.
  static constexpr std::size_t words_limit = 200;
  std::uint8_t id = 0;
  std::uint16_t entity = 0;
  std::vector<std::uint32_t> words;
  bool operator==(const EntityData&) const = default;
};

// Declared out of id order, as is EntityRequest; this does no harm, because the wire id selects
// the kind, not the place in the source or in the variant.
struct WeatherSync {
  static constexpr std::uint8_t wire_id = 15;
  static constexpr bool priority = false;
  std::uint32_t weather_a = 0;
  std::uint32_t weather_b = 0;
  float blend = 0;
  bool operator==(const WeatherSync&) const = default;
};

struct EntityRequest {
  static constexpr std::uint8_t wire_id = 14;
  static constexpr bool priority = false;
  std::uint16_t entity = 0;
  std::uint8_t action = 0;
  bool operator==(const EntityRequest&) const = default;
};

// Takes 19 bytes with its wire id, exactly as many as WorldEvent, but with the fields placed
// differently; the length cannot tell the two apart, the id must.
struct ObjectState {
  static constexpr std::uint8_t wire_id = 20;
  static constexpr bool priority = true;
  std::uint8_t id = 0;
  std::uint32_t value = 0;
  float x = 0, y = 0, z = 0;
  std::uint8_t flags = 0;  // last on the wire
  bool operator==(const ObjectState&) const = default;
};

struct PvpStatus {
  static constexpr std::uint8_t wire_id = 21;
  static constexpr bool priority = true;
  std::uint8_t id = 0;
  std::uint8_t status = 0;
  std::uint8_t team = 0;
  bool operator==(const PvpStatus&) const = default;
};

struct WorldEvent {
  static constexpr std::uint8_t wire_id = 22;
  static constexpr bool priority = true;
  std::uint8_t id = 0;
  std::uint8_t kind = 0;
  std::uint32_t value = 0;
  float x = 0, y = 0, z = 0;
  bool operator==(const WorldEvent&) const = default;
};

struct PlayerPairs {
  static constexpr std::uint8_t wire_id = 23;
  static constexpr bool priority = true;
  // Much smaller than the 64 of the attribute kinds: 14 pairs are 112 bytes.
  static constexpr std::size_t pairs_limit = 14;
  std::uint8_t id = 0;
  std::vector<U32Pair> pairs;
  bool operator==(const PlayerPairs&) const = default;
};

// TrainerGranted and TrainerRefused begin with the same request and node fields, which lets an
// answer be matched to its request.
struct TrainerRequest {
  static constexpr std::uint8_t wire_id = 24;
  static constexpr bool priority = true;
  static constexpr std::size_t args_limit = 8;  // a larger count is refused when reading
  std::uint16_t request = 0;
  std::uint8_t node = 0;
  std::vector<std::uint32_t> args;
  bool operator==(const TrainerRequest&) const = default;
};

struct TrainerGranted {
  static constexpr std::uint8_t wire_id = 25;
  static constexpr bool priority = true;
  std::uint16_t request = 0;
  std::uint8_t node = 0;
  bool operator==(const TrainerGranted&) const = default;
};

struct TrainerRefused {
  static constexpr std::uint8_t wire_id = 26;
  static constexpr bool priority = true;
  std::uint16_t request = 0;
  std::uint8_t node = 0;
  std::uint8_t reason = 0;
  // 16 bits reach 65535 ms, about 65.5 seconds; a longer wait must be capped before it is stored
  // here.
  std::uint16_t wait_ms = 0;
  bool operator==(const TrainerRefused&) const = default;
};

// One (player id, role) entry of a RoleList.
struct RoleEntry {
  // An entry has no wire id of its own, since it travels inside a RoleList and is not an event.
  std::uint8_t id = 0;
  std::uint8_t role = 0;
  bool operator==(const RoleEntry&) const = default;
};

struct RoleList {
  static constexpr std::uint8_t wire_id = 27;
  static constexpr bool priority = true;
  static constexpr std::size_t roles_limit = 255;
  std::vector<RoleEntry> roles;
  bool operator==(const RoleList&) const = default;
};

// Names the killer alone; who died is not in the event, so the receiver must know that from
// elsewhere.
struct Death {
  static constexpr std::uint8_t wire_id = 28;
  static constexpr bool priority = true;
  std::uint8_t killer = 0;
  bool operator==(const Death&) const = default;
};

struct CharacterName {
  static constexpr std::uint8_t wire_id = 29;
  static constexpr bool priority = false;
  // Separate from PLAYER_NAME_BYTES: this text may take 32 bytes, a player name 24.
  static constexpr std::size_t text_limit = 32;
  std::uint8_t id = 0;
  std::string text;
  bool operator==(const CharacterName&) const = default;
};

// Both fields are text fields, so a payload that is not UTF-8 is cut before its first bad byte
// when written. Binary data has to be turned into text first.
struct NetEvent {
  static constexpr std::uint8_t wire_id = 30;
  static constexpr bool priority = false;
  static constexpr std::size_t name_limit = 32;
  // The most a one-byte count can state. write_str caps at 255 as well, so raising this would not
  // let longer payloads through. A full event takes 1 + 1 + 32 + 1 + 255 = 290 bytes.
  static constexpr std::size_t payload_limit = 255;
  std::string name;
  std::string payload;
  bool operator==(const NetEvent&) const = default;
};

using ReliableEvent =
    std::variant<RosterAdd, RosterRemove, ChatLine, Reserved4, Reserved5, Shot, Damage, ServerWeather, ClockSync,
                 PlayerAttributes, RelayEligible, RelayHost, EntityAttributes, EntityBytes, EntityAction, WantedLevel,
                 EntityData, WeatherSync, EntityRequest, ObjectState, PvpStatus, WorldEvent, PlayerPairs,
                 TrainerRequest, TrainerGranted, TrainerRefused, RoleList, Death, CharacterName, NetEvent>;

// Must grow with each new kind: decode_event refuses ids above it as unknown before it looks at
// the variant.
inline constexpr std::uint8_t MAX_EVENT_WIRE_ID = 30;

// The event's wire id, 1 to 30.
std::uint8_t event_wire_id(const ReliableEvent& event);

// A priority kind overtakes ordinary events still waiting in a connection's queue.
bool is_priority(const ReliableEvent& event);

// Appends the wire id and the fields. Over-long texts are cut and over-long lists
// shortened to their limits; never fails.
void encode_event(std::vector<std::uint8_t>& out, const ReliableEvent& event);

// Reads one event from the front of `input` and advances it (only on success); the caller
// judges bytes left over.
std::expected<ReliableEvent, CodecError> decode_event(Reader& input);

}  // namespace orvane
