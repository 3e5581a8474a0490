// The connectionless side of the game port: telling a received datagram apart (a game
// packet, an info query "OZQ1", a feed query "OZF1", or neither) and the replies to the two
// queries ("OZI1", "OZG1").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane-proto/codec.h"
#include "orvane-proto/packet.h"

namespace orvane {

inline constexpr std::array<std::uint8_t, 4> INFO_QUERY_MAGIC = {'O', 'Z', 'Q', '1'};
inline constexpr std::array<std::uint8_t, 4> FEED_QUERY_MAGIC = {'O', 'Z', 'F', '1'};
inline constexpr std::array<std::uint8_t, 4> INFO_REPLY_MAGIC = {'O', 'Z', 'I', '1'};
inline constexpr std::array<std::uint8_t, 4> FEED_REPLY_MAGIC = {'O', 'Z', 'G', '1'};
inline constexpr std::size_t INFO_QUERY_BYTES = 8;
inline constexpr std::size_t FEED_QUERY_BYTES = 12;

// An info query: "OZQ1" and the asker's nonce, 8 bytes in all.
struct InfoRequest {
  std::uint32_t nonce = 0;
  bool operator==(const InfoRequest&) const = default;
};

// A feed query: "OZF1", the nonce and the highest feed entry id the asker already has,
// 12 bytes in all.
struct FeedRequest {
  std::uint32_t nonce = 0;
  std::uint32_t after_id = 0;
  bool operator==(const FeedRequest&) const = default;
};

// A datagram that is neither a game packet nor a side query; `error` is why it is no game
// packet.
struct BadDatagram {
  CodecError error;
  bool operator==(const BadDatagram&) const = default;
};

using Datagram = std::variant<Packet, InfoRequest, FeedRequest, BadDatagram>;

// A game packet when the bytes decode as one; otherwise a side query when they are one
// whole, of exactly its size; otherwise bad. The query magics differ from the packet
// magic, so a query never decodes as a packet.
Datagram classify_datagram(std::span<const std::uint8_t> bytes);

// Kinds of event-feed entries, as carried in feed replies.
enum class FeedKind : std::uint8_t {
  Chat = 0,
  Joined = 1,
  Left = 2,
  Death = 3,
  Kicked = 4,
  Banned = 5,
  Command = 6,
};

// One feed entry as a feed reply carries it.
struct FeedItem {
  std::string text;
  std::uint32_t id = 0;
  std::uint32_t age_s = 0;  // whole seconds since the entry was pushed
  std::uint8_t kind = 0;    // a FeedKind
  bool operator==(const FeedItem&) const = default;
};

// The server's self-description for info replies and the server-list heartbeat.
struct ServerInfo {
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> player_names;  // ascending player id
  std::uint32_t uptime_s = 0;
  std::array<std::uint16_t, 3> version{};  // major, minor, patch
  bool has_password = false;
  bool ambient = false;
  bool voice = false;
  std::uint8_t player_count = 0;
  std::uint8_t max_players = 0;
  std::uint8_t lobby = 0;  // 0 local, 1 private, 2 public
  std::uint8_t pvp = 0;    // 0 off, 1 opt-in, 2 on, 3 teams
  bool operator==(const ServerInfo&) const = default;
};

// The "OZI1" reply to an info query with the given nonce.
std::vector<std::uint8_t> encode_info_reply(const ServerInfo& info, std::uint32_t nonce);

// The "OZG1" reply: the newest of `items` (oldest first, as feed_since gives them) that fit.
std::vector<std::uint8_t> encode_feed_reply(std::uint32_t nonce, const std::vector<FeedItem>& items);

}  // namespace orvane
