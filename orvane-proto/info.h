// Replies to the connectionless info ("OZQ1") and feed ("OZF1") queries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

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
