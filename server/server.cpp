/*
 * Builds the server state and holds the small operations on it that the rest of the core shares.
 * Most of them walk the player map, so the lists they return and the order they queue in follow
 * ascending player id. Events for players go into each player's connection, while feed entries go
 * into a bounded queue that readers poll by id. Feed entries are stamped with the server's own
 * now_us, so that must be current before a push; functions that take a time expect it from the
 * same clock.
 */
#include "server/server.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane-base/elapsed.h"
#include "orvane-base/text.h"
#include "server/builds.h"

namespace orvane {

Player::Player(std::uint8_t player_id, std::string player_name, Connection player_connection, SocketAddr player_addr,
               Version player_build, std::uint64_t now_us)
    : id(player_id),
      name(std::move(player_name)),
      connection(std::move(player_connection)),
      addr(player_addr),
      build(player_build),
      last_heard_us(now_us) {}

Player::Player(Player&&) = default;
Player& Player::operator=(Player&&) = default;
Player::~Player() = default;

// The perms come from the member config, not the parameter, which is already moved from; this
// needs config to stay declared before perms. Each version part is 16 bits: a packed 1 | 2 << 16 |
// 3 << 32 unpacks to 1.2.3.
Server::Server(Config server_config, std::uint64_t packed_version, std::unique_ptr<RandomSource> random_source)
    : config(std::move(server_config)),
      version{static_cast<std::uint16_t>(packed_version & 0xFFFF),
              static_cast<std::uint16_t>((packed_version >> 16) & 0xFFFF),
              static_cast<std::uint16_t>((packed_version >> 32) & 0xFFFF)},
      perms(config.perms),
      random(random_source ? std::move(random_source) : make_os_random()) {}

Server::Server(Server&&) = default;
Server& Server::operator=(Server&&) = default;
Server::~Server() = default;

// The patch counts only while major and minor are both 0: for a gate of 150, 0.0.149 fails, and
// 0.0.150 and 0.1.0 pass.
bool build_at_least(const Version& build, std::uint16_t patch) {
  if (build.major != 0 || build.minor != 0) return true;
  return build.patch >= patch;
}

ServerInfo info_snapshot(Server& server, std::uint64_t now_us) {
  // Zero means the uptime clock has not started.
  if (server.started_us == 0) server.started_us = now_us;
  ServerInfo info;
  info.name = server.config.name.empty() ? std::string(DEFAULT_SERVER_NAME) : server.config.name;
  info.description = server.config.description;
  info.tags = server.config.tags;
  for (const auto& [id, player] : server.players) info.player_names.push_back(player.name);
  // Clamped before narrowing, so a huge uptime sticks at the largest 32-bit value instead of
  // wrapping.
  info.uptime_s = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(elapsed_us(now_us, server.started_us) / 1'000'000, 0xFFFF'FFFFu));
  info.version = {server.version.major, server.version.minor, server.version.patch};
  info.has_password = !server.config.password.empty();
  info.ambient = server.config.ambient;
  info.voice = server.config.voice;
  info.player_count = static_cast<std::uint8_t>(std::min<std::size_t>(server.players.size(), 255));
  info.max_players = server.config.max_players;
  info.lobby = static_cast<std::uint8_t>(server.config.lobby);
  // The configured mode; the PvP state that commands can change takes over once it exists.
  info.pvp = static_cast<std::uint8_t>(server.pvp.mode);
  return info;
}

std::optional<std::uint8_t> next_player_id(const std::map<std::uint8_t, Player>& players) {
  // The counter is wider than an id because a byte would wrap from 255 to 0 and the loop would
  // never end. With 1, 2 and 4 taken the result is 3, so the id of a player who left is handed out
  // again.
  for (unsigned id = 1; id <= 255; ++id) {
    if (!players.contains(static_cast<std::uint8_t>(id))) return static_cast<std::uint8_t>(id);
  }
  return std::nullopt;
}

std::uint64_t random_u64(Server& server) { return server.random->next_u64(); }

// Draws again on 0 or on a token in use. Only tokens of players already in the map are compared,
// so a token is not reserved until its player is added.
std::uint32_t new_token(Server& server) {
  for (;;) {
    const auto token = static_cast<std::uint32_t>(random_u64(server) & 0xFFFF'FFFFu);
    if (token == 0) continue;
    const bool held = std::any_of(server.players.begin(), server.players.end(),
                                  [&](const auto& entry) { return entry.second.connection.token() == token; });
    if (!held) return token;
  }
}

std::optional<std::uint8_t> find_player_by_name(const Server& server, std::string_view name) {
  for (const auto& [id, player] : server.players) {
    // Only ASCII letters fold, so names differing in the case of an accented letter count as
    // different.
    if (player.name.size() == name.size() && ascii_iequal(player.name, name)) return id;
  }
  return std::nullopt;
}

void broadcast_event(Server& server, const ReliableEvent& event, std::optional<std::uint8_t> except) {
  for (auto& [id, player] : server.players) {
    if (except && *except == id) continue;
    player.connection.queue_event(event);
  }
}

void push_feed(Server& server, FeedKind kind, std::string text) {
  // Raised before use, so the first id is 1 and asking for entries after 0 returns the whole feed.
  // Ids go on growing as old entries drop out: after 61 pushes the feed holds 2 to 61.
  ++server.feed_counter;
  if (server.feed.size() >= FEED_CAPACITY) server.feed.pop_front();
  server.feed.push_back(
      FeedEntry{server.now_us, server.feed_counter, static_cast<std::uint8_t>(kind), std::move(text)});
}

std::vector<FeedItem> feed_since(const Server& server, std::uint32_t after_id, std::uint64_t now_us) {
  std::vector<FeedItem> items;
  for (const FeedEntry& entry : server.feed) {
    if (entry.id <= after_id) continue;
    // Readers get an age in whole seconds, not a time: an entry 2.5 seconds old reports 2.
    items.push_back(FeedItem{entry.text, entry.id,
                             static_cast<std::uint32_t>(elapsed_us(now_us, entry.time_us) / 1'000'000), entry.kind});
  }
  return items;
}

void send_role_list(Server& server) {
  RoleList list;
  for (const auto& [id, player] : server.players) {
    list.roles.push_back(RoleEntry{id, static_cast<std::uint8_t>(server.perms.effective_role(player.name))});
  }
  // A second pass, because every receiver needs the complete list, including players whose own
  // build is too old to get it.
  for (auto& [id, player] : server.players) {
    if (build_at_least(player.build, ROLE_LIST_BUILD)) player.connection.queue_event(list);
  }
  server.roles_generation_sent = server.perms.generation;
}

std::uint16_t clock_minute(const Server& server, std::uint64_t now_us) {
  // Real seconds divided by seconds per game minute, added to the start minute: start 480, 2
  // seconds a minute and 600 seconds elapsed give 780, which is 13:00. The floor of 0.001 prevents
  // division by zero or a negative rate.
  const double minutes = static_cast<double>(server.config.clock_start) +
                         static_cast<double>(now_us) / 1'000'000.0 / std::max(server.config.seconds_per_minute, 0.001);
  std::uint64_t whole = 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is capped first;
  // negative and NaN values fall through to minute 0.
  if (minutes >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (minutes > 0) {
    whole = static_cast<std::uint64_t>(minutes);
  }
  return static_cast<std::uint16_t>(whole % 1440);
}

std::vector<PlayerPosition> voice_positions(const Server& server) {
  std::vector<PlayerPosition> positions;
  for (const auto& [id, player] : server.players) {
    PlayerPosition position{player.name, id, std::nullopt};
    // A player who has not reported a state yet is still listed, without a position.
    if (player.state) position.position = std::array<double, 3>{player.state->x, player.state->y, player.state->z};
    positions.push_back(std::move(position));
  }
  return positions;
}

std::vector<RosterEntry> status_roster(const Server& server) {
  std::vector<RosterEntry> roster;
  for (const auto& [id, player] : server.players) roster.push_back(RosterEntry{id, player.name});
  return roster;
}

std::vector<PlayersFileEntry> players_file_entries(const Server& server) {
  std::vector<PlayersFileEntry> entries;
  for (const auto& [id, player] : server.players) {
    entries.push_back(
        PlayersFileEntry{player.name, id, std::string(role_name(server.perms.effective_role(player.name)))});
  }
  return entries;
}

// The packets are built at once instead of queued, and the caller has to send them; the players
// stay in the map.
std::vector<Outgoing> shutdown_packets(Server& server) {
  std::vector<Outgoing> out;
  for (auto& [id, player] : server.players) {
    out.push_back(Outgoing{player.connection.build_packet(Bye{1}), player.addr});
  }
  return out;
}

}  // namespace orvane
