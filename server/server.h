// The game server's whole state, owned by the main thread, and the small operations that
// the core's parts share: ids and tokens, name lookup, broadcasting, the event feed, the
// role list and the lists the main loop reads every tick or second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-net/socket_addr.h"
#include "orvane-proto/events.h"
#include "orvane-proto/info.h"
#include "orvane-proto/packet.h"
#include "orvane-proto/state.h"
#include "server/config.h"
#include "server/core_events.h"
#include "server/join_rate.h"
#include "server/outgoing.h"
#include "server/perms.h"
#include "server/pvp.h"
#include "server/random.h"
#include "server/relay.h"
#include "server/token_bucket.h"
#include "server/voice/state.h"

namespace orvane {

inline constexpr std::uint8_t TICK_RATE = 20;
inline constexpr std::size_t MAX_PENDING_CHALLENGES = 64;
inline constexpr std::size_t FEED_CAPACITY = 60;
inline constexpr std::size_t CHARACTER_BYTES = 32;
// The info name of a server whose configured name is empty.
inline constexpr std::string_view DEFAULT_SERVER_NAME = "OrvaneMP server";

using Nonce = std::array<std::uint8_t, 16>;

// A password challenge sent to an address that has not proved the password yet.
struct PasswordChallenge {
  SocketAddr addr;
  Nonce nonce{};
  bool operator==(const PasswordChallenge&) const = default;
};

// One entry of the event feed.
struct FeedEntry {
  std::uint64_t time_us = 0;  // the server's now_us when it was pushed
  std::uint32_t id = 0;       // 1 for the first entry of the run
  std::uint8_t kind = 0;      // a FeedKind
  std::string text;
  bool operator==(const FeedEntry&) const = default;
};

// One line of the players file: the name, the id and the role's name.
struct PlayersFileEntry {
  std::string name;
  std::uint8_t id = 0;
  std::string role;
  bool operator==(const PlayersFileEntry&) const = default;
};

// The object states players reported, keyed by (value, x, y, z) with the coordinates
// compared by their bit patterns; `counter` stamps every update.
struct ObjectStates {
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  struct Entry {
    float x = 0, y = 0, z = 0;
    std::uint8_t flags = 0;  // union of the flags reported for this key
    std::uint64_t seq = 0;   // `counter` at the last report
  };
  std::map<Key, Entry> entries;
  std::uint64_t counter = 0;
};

// A player's event rate limiters: {tokens a second, cap, tokens at the join}.
inline constexpr BucketRule SHOT_RATE{20, 30, 30};
inline constexpr BucketRule DAMAGE_RATE{20, 30, 30};
inline constexpr BucketRule ACTION_RATE{40, 120, 120};
inline constexpr BucketRule WANTED_RATE{2, 6, 6};
inline constexpr BucketRule OBJECT_RATE{20, 80, 80};
// The events that every other player gets a copy of: far above what a person or the game
// sends, far below what would swamp the others' connections.
inline constexpr BucketRule CHAT_RATE{4, 10, 10};
inline constexpr BucketRule DEATH_RATE{1, 4, 4};
inline constexpr BucketRule ATTRIBUTES_RATE{5, 15, 15};
inline constexpr BucketRule OWN_ENTITY_RATE{10, 30, 30};
inline constexpr BucketRule CHARACTER_RATE{2, 5, 5};

// One joined player.
struct Player {
  std::uint8_t id = 0;
  std::string name;  // at most PLAYER_NAME_BYTES
  Connection connection;
  SocketAddr addr;
  Version build;  // the client version from its Hello
  std::uint64_t last_heard_us = 0;
  std::optional<PlayerState> state;
  std::uint64_t state_time_us = 0;  // when `state` arrived
  std::string character;            // RP name, at most 32 bytes; empty = none
  bool has_character = false;       // set by /name or a plugin: the client's own names are ignored
  std::optional<std::vector<U32Pair>> attributes;
  std::deque<ReliableEvent> relay_queue;    // waiting for room on the connection
  std::vector<RosterEntry> welcome_roster;  // the others at the join or the last connection reset
  Nonce nonce{};                            // the nonce whose proof let the player in
  std::map<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>> pvp_sent;  // id -> (flags, team)
  TokenBucket shot_bucket{SHOT_RATE};                                      // Shot
  TokenBucket damage_bucket{DAMAGE_RATE};                                  // Damage
  TokenBucket action_bucket{ACTION_RATE};                                  // EntityAction
  TokenBucket wanted_bucket{WANTED_RATE};                                  // WantedLevel
  TokenBucket object_bucket{OBJECT_RATE};                                  // ObjectState, WorldEvent, PlayerPairs
  TokenBucket chat_bucket{CHAT_RATE};                                      // ChatLine (lines and commands)
  TokenBucket death_bucket{DEATH_RATE};                                    // Death
  TokenBucket attributes_bucket{ATTRIBUTES_RATE};                          // PlayerAttributes
  TokenBucket own_entity_bucket{OWN_ENTITY_RATE};                          // EntityBytes and EntityData of entity 0
  TokenBucket character_bucket{CHARACTER_RATE};                            // CharacterName changes

  Player(std::uint8_t player_id, std::string player_name, Connection player_connection, SocketAddr player_addr,
         Version player_build, std::uint64_t now_us);
  // Out of line so that code which only reads players does not build them.
  Player(Player&&);
  Player& operator=(Player&&);
  ~Player();
};

// The game server's state. One per process, owned and used by the main thread only.
struct Server {
  Config config;  // its clock_start and seconds_per_minute are also the live world clock
  Version version;
  std::map<std::uint8_t, Player> players;  // by id, walked in ascending id order
  std::unordered_map<SocketAddr, std::uint8_t> addr_index;
  std::deque<PasswordChallenge> challenges;  // oldest first, at most 64
  JoinRate join_rate;                        // how often each address may join or rejoin
  std::vector<ServerEvent> events;           // taken and printed by the main loop
  std::vector<PluginEvent> plugin_events;    // appended only while plugins_enabled
  bool plugins_enabled = false;
  Perms perms;
  PvpState pvp{config.pvp};                 // the mode is the configured one for the whole run
  std::deque<FeedEntry> feed;               // oldest first, at most 60
  std::uint32_t feed_counter = 0;           // id of the last feed entry
  std::optional<WeatherSync> weather_sync;  // the weather authority's last accepted sync
  std::uint8_t weather_authority = 0;       // 0: automatic
  // RP names players chose, by player name in Unicode lower case; kept across visits, at
  // most 512.
  std::map<std::string, std::string> rp_names;
  ObjectStates object_states;
  WorldRelay relay;
  std::uint64_t unrelayed_events = 0;
  std::uint64_t now_us = 0;      // time of the last core operation that took one
  std::uint64_t started_us = 0;  // uptime counts from here; set by the first info or tick
  std::uint64_t clock_synced_us = 0;
  std::uint64_t pvp_status_us = 0;
  std::uint64_t roles_generation_sent = 0;
  std::unique_ptr<RandomSource> random;  // tokens and nonces
  std::optional<VoiceServer> voice;      // while the voice server runs

  // `packed_version` is major | minor << 16 | patch << 32. Without a random source the
  // operating system's is used.
  Server(Config server_config, std::uint64_t packed_version, std::unique_ptr<RandomSource> random_source = nullptr);
  // Out of line so that each file holding a server does not build the destruction of all of it.
  Server(Server&&);
  Server& operator=(Server&&);
  ~Server();
};

// A client build gate: fails only for 0.0.x clients with x below `patch`.
bool build_at_least(const Version& build, std::uint16_t patch);

// The server's self-description; starts the uptime clock when nothing did yet.
ServerInfo info_snapshot(Server& server, std::uint64_t now_us);

// The lowest id from 1 to 255 that no player holds.
std::optional<std::uint8_t> next_player_id(const std::map<std::uint8_t, Player>& players);

std::uint64_t random_u64(Server& server);

// A random connection token that is neither 0 nor any player's current token.
std::uint32_t new_token(Server& server);

// The first player (by id) whose name equals `name` ignoring ASCII case.
std::optional<std::uint8_t> find_player_by_name(const Server& server, std::string_view name);

// Queues a copy of the event on every player's connection (but `except`'s), no build gate.
void broadcast_event(Server& server, const ReliableEvent& event, std::optional<std::uint8_t> except = std::nullopt);

// Appends a feed entry stamped with the server's now_us; the oldest goes beyond 60.
void push_feed(Server& server, FeedKind kind, std::string text);

// Feed entries newer than `after_id`, oldest first.
std::vector<FeedItem> feed_since(const Server& server, std::uint32_t after_id, std::uint64_t now_us);

// Queues the (id, role) list of all players on every player of build ROLE_LIST_BUILD or newer and
// records the permission generation it reflects.
void send_role_list(Server& server);

// The world clock's minute of the day at `now_us`.
std::uint16_t clock_minute(const Server& server, std::uint64_t now_us);

// Lists the main loop reads.
std::vector<PlayerPosition> voice_positions(const Server& server);
std::vector<RosterEntry> status_roster(const Server& server);
std::vector<PlayersFileEntry> players_file_entries(const Server& server);
// A Bye (reason 1) to every player, built through its connection.
std::vector<Outgoing> shutdown_packets(Server& server);

}  // namespace orvane
