// Roles, permission nodes and the permission gate that every privileged action passes:
// role check, host bypass, per-node cool-downs, a per-player token bucket and an audit ring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/token_bucket.h"

namespace orvane {

// What a chat command handler answers: text for the player who typed it and, optionally,
// text for every other player.
struct CommandReply {
  std::string reply;
  std::optional<std::string> broadcast;

  bool operator==(const CommandReply&) const = default;
};

// Ordered: a higher role can act on every role below it.
enum class Role : std::uint8_t { Guest = 0, Player = 1, Moderator = 2, Admin = 3, Host = 4 };

inline constexpr std::size_t ROLE_COUNT = 5;

// "guest", "player", "moderator", "admin", "host".
std::string_view role_name(Role role);

// "an" for admin, "a" for every other role.
std::string_view role_article(Role role);

// ASCII case ignored, no trimming; "mod" is a moderator too.
std::optional<Role> parse_role(std::string_view text);

// The permission nodes; a node's index is the number that trainer requests carry.
inline constexpr std::size_t NODE_COUNT = 27;
inline constexpr std::array<std::string_view, NODE_COUNT> NODES = {
    "trainer.self.heal",
    "trainer.self.armor",
    "trainer.self.god",
    "trainer.self.wanted",
    "trainer.self.model",
    "trainer.self.outfit",
    "trainer.self.noclip",
    "trainer.vehicle.spawn",
    "trainer.vehicle.repair",
    "trainer.vehicle.delete",
    "trainer.vehicle.colour",
    "trainer.weapon.give",
    "trainer.weapon.ammo",
    "trainer.weapon.remove",
    "trainer.teleport.waypoint",
    "trainer.teleport.player",
    "trainer.teleport.place",
    "trainer.teleport.coords",
    "trainer.teleport.back",
    "world.time",
    "world.weather",
    "world.density",
    "players.kick",
    "players.ban",
    "players.mute",
    "players.role",
    "server.config",
};

// The node's index in NODES; none for a text that is no node.
std::optional<std::size_t> node_index(std::string_view node);

// True when `pattern` grants `text` (a node or a narrower pattern): "*" covers everything,
// "a.b.*" covers every text that continues "a.b" with a dot. Case-sensitive.
bool node_pattern_covers(std::string_view pattern, std::string_view text);

// The built-in patterns of a role, including those of every role below it.
std::vector<std::string> default_nodes(Role role);

// Microseconds an actor waits between two allowed uses of the node; 0 = no cool-down.
std::uint64_t node_cooldown_us(std::string_view node);

// The permission part of the configuration file.
struct PermsConfig {
  std::array<std::vector<std::string>, ROLE_COUNT> node_lists;  // patterns, indexed by Role
  std::unordered_map<std::string, Role> roles;                  // lower-case name -> role
  std::set<std::string> banned;                                 // lower-case names
  Role default_role = Role::Player;                             // the role of every name nobody listed

  PermsConfig();  // every role with its default_nodes
};

// `host`, `admins`, `moderators`, `guests`, `banned`, `default_role` and every key that
// begins with "nodes.".
bool is_perms_key(std::string_view key);

// Applies one permission key of the configuration file with its unquoted value. False for
// a key that is not a permission key; the error text is the whole message for that line.
std::expected<bool, std::string> apply_perms_key(PermsConfig& config, std::string_view key, std::string_view value);

// The role that the configuration alone gives a name.
Role config_role(const PermsConfig& config, std::string_view name);

// The reply to an action the cool-down or the rate gate held back.
inline constexpr std::string_view TOO_FAST_REPLY = "Too fast: try again in a moment.";

enum class GateDecision : std::uint8_t {
  Denied = 0,
  UnknownNode = 1,
  RateLimited = 2,
  Cooldown = 3,
  Allowed = 4,
};

struct GateResult {
  GateDecision decision = GateDecision::Denied;
  std::uint64_t cooldown_left_us = 0;  // meaningful only with Cooldown

  bool operator==(const GateResult&) const = default;
};

struct AuditEntry {
  GateDecision decision = GateDecision::Denied;
  std::uint64_t us = 0;  // the remaining cool-down of a Cooldown decision
  std::string actor;     // as passed
  std::string node;      // cut to 48 characters
  std::uint64_t time_us = 0;
  Role role = Role::Guest;  // the actor's
};

inline constexpr std::size_t AUDIT_CAPACITY = 256;

// The permission state of the running server. Names are passed as typed and compared in
// ASCII lower case; `now_us` is server time.
struct Perms {
  PermsConfig config;  // from the configuration; its bans can shrink through /unban
  std::deque<AuditEntry> audit;
  std::unordered_map<std::string, Role> roles;  // runtime roles, winning over the config's
  // Per actor over all nodes: tokens refill at 2 a second up to 10.
  std::unordered_map<std::string, TokenBucket> buckets;
  std::map<std::pair<std::string, std::string>, std::uint64_t> cooldowns;  // (actor, node)
  std::unordered_map<std::string, std::string> display_names;              // lower-case -> as joined
  std::uint64_t allowed = 0;
  std::uint64_t denied = 0;
  std::uint64_t unknown_node = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t cooldown = 0;
  std::set<std::string> banned;  // runtime bans
  // Moves on every change of the runtime roles or bans (and of the config's bans); the
  // main loop rewrites the roles file when it moved.
  std::uint64_t generation = 0;

  explicit Perms(PermsConfig perms_config);

  Role effective_role(std::string_view name) const;
  // Role check only: no node table, no cool-down, no bucket, no audit.
  bool has_node(std::string_view name, std::string_view node) const;
  GateResult gate_node(std::string_view actor, std::string_view node, std::uint64_t now_us);
  // Microseconds until the actor's bucket holds a whole token again.
  std::uint64_t token_wait_us(std::string_view actor, std::uint64_t now_us) const;

  // Checks that the actor may use `node` on the target (role above it, not itself, gate).
  std::expected<void, std::string> act_on_target(std::string_view actor, std::string_view target, std::string_view node,
                                                 std::uint64_t now_us);
  std::expected<void, std::string> ban_name(std::string_view actor, std::string_view target, std::uint64_t now_us);
  std::expected<void, std::string> unban_name(std::string_view actor, std::string_view name, std::uint64_t now_us);
  std::expected<void, std::string> set_role(std::string_view actor, std::string_view target, Role role,
                                            std::uint64_t now_us);

  bool is_banned(std::string_view name) const;
  // Drops the actor's bucket and cool-downs (a player who left starts afresh).
  void forget_actor(std::string_view name);
  // Display names are kept only while something needs them: a joined player, a runtime
  // role or a runtime ban; so a stream of new names cannot grow the map.
  void record_display_name(std::string_view name);
  // Forgets the display name of a player who left, unless a runtime role or ban holds it.
  void release_display_name(std::string_view name);
  // Forgets every display name that neither a runtime role, a runtime ban nor one of the
  // `joined` names holds.
  void prune_display_names(const std::vector<std::string_view>& joined);
  // The name as last joined, or the lower-case key itself.
  std::string display_name(std::string_view lower_name) const;

  // `/role`, `/perms` and `/unban`; none when the line is not one of them.
  std::optional<CommandReply> handle_role_command(std::string_view actor, std::string_view text, std::uint64_t now_us);

 private:
  void record(GateDecision decision, std::uint64_t us, std::string_view actor, std::string_view node,
              std::uint64_t now_us, Role role);
};

}  // namespace orvane
