// One game datagram: a 20-byte header, up to 8 reliable events, then the body of its kind.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane-proto/codec.h"
#include "orvane-proto/events.h"
#include "orvane-proto/state.h"

namespace orvane {

inline constexpr std::size_t MAX_PACKET_BYTES = 1200;
inline constexpr std::uint16_t PROTO_VERSION = 0;
inline constexpr std::size_t MAX_EVENTS_PER_PACKET = 8;
inline constexpr std::size_t PACKET_HEADER_BYTES = 20;
inline constexpr std::array<std::uint8_t, 4> PACKET_MAGIC = {'O', 'Z', 'V', '0'};

// A program version: major, minor, patch; ordered in that order.
struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// A player id with a name, as a Welcome lists the other players.
struct RosterEntry {
  static constexpr std::size_t name_limit = PLAYER_NAME_BYTES;
  std::uint8_t id = 0;
  std::string name;
  bool operator==(const RosterEntry&) const = default;
};

// Bodies. `kind` is the header's kind byte (not the position in Body).
struct Hello {
  static constexpr std::uint8_t kind = 1;
  static constexpr std::size_t name_limit = PLAYER_NAME_BYTES;
  std::string name;
  std::array<std::uint8_t, 32> proof{};  // all zero: no proof yet
  Version version;
  std::array<std::uint8_t, 32> exe_sha256{};
  bool operator==(const Hello&) const = default;
};

struct Challenge {
  static constexpr std::uint8_t kind = 2;
  std::array<std::uint8_t, 16> nonce{};
  bool operator==(const Challenge&) const = default;
};

struct Welcome {
  static constexpr std::uint8_t kind = 3;
  std::uint8_t id = 0;
  std::uint8_t tick_rate = 0;
  std::uint64_t server_time_us = 0;
  std::vector<RosterEntry> roster;  // at most 255 are written
  bool operator==(const Welcome&) const = default;
};

// Why a join is refused: the reason byte of a Refuse packet.
enum class RefuseReason : std::uint8_t {
  WrongBuild = 1,
  WrongVersion = 2,
  Password = 3,
  Full = 4,
  NameTaken = 5,
};

// True for the bytes that name a RefuseReason; a Refuse with any other is refused.
constexpr bool is_refuse_reason(std::uint8_t byte) {
  return byte >= static_cast<std::uint8_t>(RefuseReason::WrongBuild) &&
         byte <= static_cast<std::uint8_t>(RefuseReason::NameTaken);
}

// "WrongBuild", "WrongVersion", "Password", "Full", "NameTaken" (as the log prints them).
std::string_view refuse_reason_name(RefuseReason reason);

struct Refuse {
  static constexpr std::uint8_t kind = 4;
  static constexpr std::size_t text_limit = 200;
  std::uint8_t reason = 0;  // a RefuseReason
  std::string text;
  bool operator==(const Refuse&) const = default;
};

struct State {
  static constexpr std::uint8_t kind = 5;
  std::uint64_t client_time = 0;
  PlayerState state;
  bool operator==(const State&) const = default;
};

struct Snapshot {
  static constexpr std::uint8_t kind = 6;
  std::uint64_t server_time_us = 0;
  std::vector<SnapshotEntry> entries;  // at most 255 are written
  bool operator==(const Snapshot&) const = default;
};

struct PingRequest {
  static constexpr std::uint8_t kind = 7;
  std::uint64_t value = 0;
  bool operator==(const PingRequest&) const = default;
};

struct PingReply {
  static constexpr std::uint8_t kind = 10;
  std::uint64_t echo = 0;
  std::uint64_t server_time_us = 0;
  bool operator==(const PingReply&) const = default;
};

struct Empty {
  static constexpr std::uint8_t kind = 8;
  bool operator==(const Empty&) const = default;
};

struct Bye {
  static constexpr std::uint8_t kind = 9;
  std::uint8_t reason = 0;  // from the server: 1 stopping, 2 kicked, 3 banned
  bool operator==(const Bye&) const = default;
};

struct Ambient {
  static constexpr std::uint8_t kind = 11;
  static constexpr std::size_t entities_limit = 12;  // more are dropped when writing, refused when reading
  std::uint64_t stamp = 0;
  std::vector<AmbientEntity> entities;
  bool operator==(const Ambient&) const = default;
};

using Body =
    std::variant<Hello, Challenge, Welcome, Refuse, State, Snapshot, PingRequest, PingReply, Empty, Bye, Ambient>;

// The header's kind byte for a body, 1 to 11.
std::uint8_t body_kind(const Body& body);

// A reliable event with the id its sending connection gave it.
using NumberedEvent = std::pair<std::uint16_t, ReliableEvent>;

struct Packet {
  std::uint32_t token = 0;  // 0 before a connection exists
  std::uint16_t seq = 0;
  std::uint16_t ack = 0;              // 0xFFFF: nothing received yet
  std::uint32_t ack_bits = 0;         // bit j: packet ack - 1 - j was received too
  std::vector<NumberedEvent> events;  // at most 8
  Body body = Empty{};
  // The datagram as the sending connection built it, from bytes it encoded once: sending
  // copies these instead of encoding the records again. Only the connection that built the
  // packet sets it, and nothing changes a built packet on its way to the socket; a packet
  // changed after building must reset it. Not part of the packet's value.
  std::shared_ptr<const std::vector<std::uint8_t>> built = nullptr;

  bool operator==(const Packet& other) const {
    return token == other.token && seq == other.seq && ack == other.ack && ack_bits == other.ack_bits &&
           events == other.events && body == other.body;
  }
};

// The whole datagram, at most MAX_PACKET_BYTES: BadValue("too many reliable events") or TooBig.
// Always encodes the records; `built` is not looked at.
std::expected<std::vector<std::uint8_t>, CodecError> encode_packet(const Packet& packet);

// One entry of a packet's event block: the u16 id, the u16 length of the event and the event.
std::vector<std::uint8_t> encode_event_entry(std::uint16_t id, const ReliableEvent& event);

// The datagram of a packet from the encoding of the same packet without events (`bare`, as
// encode_packet writes it) and the entries of its events in order: the bytes encode_packet
// writes for the packet with those events. At most 8 entries; the caller keeps the size
// within MAX_PACKET_BYTES.
std::vector<std::uint8_t> join_event_entries(std::span<const std::uint8_t> bare,
                                             std::span<const std::vector<std::uint8_t>* const> entries);

// The whole datagram must be exactly one packet; no partial packet on failure.
std::expected<Packet, CodecError> decode_packet(std::span<const std::uint8_t> bytes);

// Reads one body of the given kind from the front of `input` and advances it (only on success).
std::expected<Body, CodecError> decode_body(std::uint8_t kind, Reader& input);

}  // namespace orvane
