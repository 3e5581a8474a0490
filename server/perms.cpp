/*
 * Decides who may do what on the server, by name. A name resolves to a role, the role selects one
 * list of node patterns, and a request passes when a pattern in that list covers its node.
 * Configuration lines first edit the built-in lists and fill in roles and bans; at run time, chat
 * commands and target actions add runtime roles and bans on top of them. gate_node adds
 * cool-downs, a token bucket, counters and an audit entry to the role check, while has_node only
 * looks. Names are folded to ASCII lower case before they become map keys, and changes to bans or
 * runtime roles advance generation.
 */
#include "server/perms.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvane-base/elapsed.h"
#include "orvane-base/text.h"
#include "orvane-proto/events.h"

namespace orvane {
namespace {

// A full bucket allows a burst of ten gated actions, after which one more becomes possible every
// half second.
constexpr double GATE_TOKENS = 10.0;
constexpr double GATE_REFILL_PER_SECOND = 2.0;
// Text that is no node at all also reaches the audit through UnknownNode, so its stored length
// needs a bound. The longest entry of NODES is far shorter and is kept whole.
constexpr std::size_t AUDIT_NODE_CHARS = 48;
constexpr std::string_view ROLE_USAGE = "Use /role, /perms, or /role NAME ROLE.";

// Testing against max - b avoids the wrap itself. A wrapped sum in gate_node would be a tiny
// deadline, and the cool-down would end at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Comma-separated pieces, each trimmed, empty ones left out.
std::vector<std::string_view> split_items(std::string_view value) {
  // The pieces are views into `value`, so they must not outlive its text. " a, ,b," gives "a" and
  // "b": the blank middle piece and the one after the last comma are left out.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim_white_space(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) items.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> split_names(std::string_view value) {
  std::vector<std::string> names;
  for (const auto piece : split_items(value)) names.push_back(ascii_lower(piece));
  return names;
}

// Tells a usable pattern from a typing error: "world.*" covers world.time, while "wrld.*" covers
// nothing in NODES and is refused by apply_nodes_key.
bool covers_any_node(std::string_view pattern) {
  return std::any_of(NODES.begin(), NODES.end(),
                     [&](std::string_view node) { return node_pattern_covers(pattern, node); });
}

bool list_covers(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return node_pattern_covers(p, text); });
}

// Removing a pattern also narrows broader entries: they are replaced by the nodes they
// granted, minus the removed ones and those another entry still grants.
void remove_pattern(std::vector<std::string>& list, std::string_view removed) {
  // Two patterns are either nested or disjoint, so an entry falls into one of three groups: inside
  // `removed` (erased), strictly wider (expanded below), or unrelated (kept). An entry equal to
  // `removed` is covered both ways and counts as inside.
  std::vector<std::string> broader;
  for (const auto& entry : list) {
    if (node_pattern_covers(entry, removed) && !node_pattern_covers(removed, entry)) {
      broader.push_back(entry);
    }
  }
  // The wide entries have to go before the expansion. If one stayed in the list, list_covers would
  // find every node it grants already covered and nothing would be added back.
  std::erase_if(list, [&](const std::string& entry) {
    return node_pattern_covers(removed, entry) || std::find(broader.begin(), broader.end(), entry) != broader.end();
  });
  for (const auto& wide : broader) {
    for (const auto node : NODES) {
      // With the moderator defaults, removing "trainer.vehicle.spawn" takes out
      // "trainer.vehicle.*". Of its four nodes, spawn is skipped, repair and colour are still
      // granted by the player entries, and only "trainer.vehicle.delete" is added.
      if (node_pattern_covers(wide, node) && !node_pattern_covers(removed, node) && !list_covers(list, node)) {
        list.emplace_back(node);
      }
    }
  }
}

// Items edit the role's current list from left to right instead of replacing it, so order matters:
// "-world.*, +world.time" leaves only world.time of that group. An error stops at the bad item,
// with the items before it already applied.
std::expected<bool, std::string> apply_nodes_key(PermsConfig& config, std::string_view key, std::string_view value) {
  // Skips the six characters of "nodes."; the caller must have checked that prefix, since substr
  // throws on a shorter key.
  const std::string_view role_text = key.substr(6);
  const auto role = parse_role(role_text);
  if (!role) return std::unexpected(fmt::format("{}: {} is not a role", key, debug_quote(role_text)));
  auto& list = config.node_lists[static_cast<std::size_t>(*role)];
  for (const auto item : split_items(value)) {
    bool remove = false;
    std::string_view pattern = item;
    // front() is valid because split_items leaves out empty pieces. A lone "-" becomes an empty
    // pattern here, covers no node and ends in the error below.
    if (pattern.front() == '+' || pattern.front() == '-') {
      remove = pattern.front() == '-';
      pattern = trim_white_space(pattern.substr(1));
    }
    if (pattern != "*" && !covers_any_node(pattern)) {
      return std::unexpected(fmt::format("{}: unknown node {}", key, debug_quote(pattern)));
    }
    if (remove) {
      remove_pattern(list, pattern);
    } else if (std::find(list.begin(), list.end(), pattern) == list.end()) {
      list.emplace_back(pattern);
    }
  }
  return true;
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Guest:
      return "guest";
    case Role::Player:
      return "player";
    case Role::Moderator:
      return "moderator";
    case Role::Admin:
      return "admin";
    case Role::Host:
      return "host";
  }
  // Reached only by a value outside the enumerators, which is then named as the lowest role.
  return "guest";
}

std::string_view role_article(Role role) { return role == Role::Admin ? "an" : "a"; }

std::optional<Role> parse_role(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "guest") return Role::Guest;
  if (lower == "player") return Role::Player;
  if (lower == "mod" || lower == "moderator") return Role::Moderator;
  if (lower == "admin") return Role::Admin;
  if (lower == "host") return Role::Host;
  return std::nullopt;
}

// Exact match only, so a pattern such as "world.*" has no index. gate_node relies on this to turn
// away anything that isn't a single node.
std::optional<std::size_t> node_index(std::string_view node) {
  for (std::size_t i = 0; i < NODES.size(); ++i) {
    if (NODES[i] == node) return i;
  }
  return std::nullopt;
}

bool node_pattern_covers(std::string_view pattern, std::string_view text) {
  if (pattern == "*" || pattern == text) return true;
  if (!pattern.ends_with(".*")) return false;
  const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
  // The size test comes first so that the index stays in range, and the dot test keeps the match
  // on a whole segment: "trainer.self.*" covers "trainer.self.heal" but neither "trainer.self" nor
  // "trainer.selfish.x".
  return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == '.';
}

std::vector<std::string> default_nodes(Role role) {
  static constexpr std::string_view PLAYER_NODES[] = {
      "trainer.self.heal",      "trainer.self.armor",     "trainer.self.model",  "trainer.self.outfit",
      "trainer.vehicle.repair", "trainer.vehicle.colour", "trainer.weapon.ammo", "trainer.teleport.waypoint",
      "trainer.teleport.place", "trainer.teleport.back",
  };
  static constexpr std::string_view MODERATOR_NODES[] = {
      "trainer.vehicle.*", "trainer.weapon.*", "trainer.teleport.*", "players.kick", "players.mute",
  };
  static constexpr std::string_view ADMIN_NODES[] = {"trainer.*", "world.*", "players.*"};
  static constexpr std::string_view HOST_NODES[] = {"*"};

  std::vector<std::string> out;
  const auto add = [&](const auto& patterns) {
    for (const auto p : patterns) out.emplace_back(p);
  };
  // The comparisons rely on the numeric order of Role and accumulate: a moderator gets the player
  // patterns plus its own. Among these built-in lists only the host's "*" covers server.config.
  if (role >= Role::Player) add(PLAYER_NODES);
  if (role >= Role::Moderator) add(MODERATOR_NODES);
  if (role >= Role::Admin) add(ADMIN_NODES);
  if (role >= Role::Host) add(HOST_NODES);
  return out;
}

// Nodes not named here return 0; gate_node stores no time for them, so only the token bucket
// limits their use.
std::uint64_t node_cooldown_us(std::string_view node) {
  if (node == "world.time" || node == "world.weather" || node == "world.density") return 3'000'000;
  if (node == "trainer.vehicle.spawn") return 2'000'000;
  if (node == "players.kick" || node == "players.ban" || node == "players.role") return 1'000'000;
  return 0;
}

PermsConfig::PermsConfig() {
  // The lists start filled, which is why "nodes." lines in the configuration can add to and
  // subtract from the defaults.
  for (std::size_t r = 0; r < ROLE_COUNT; ++r) node_lists[r] = default_nodes(static_cast<Role>(r));
}

bool is_perms_key(std::string_view key) {
  return key == "host" || key == "admins" || key == "moderators" || key == "guests" || key == "banned" ||
         key == "default_role" || key.starts_with("nodes.");
}

// The three results differ in meaning: true for a key that was applied, false for a key that
// belongs to someone else, and an error for a permission key with a bad value.
std::expected<bool, std::string> apply_perms_key(PermsConfig& config, std::string_view key, std::string_view value) {
  std::optional<Role> listed;
  if (key == "host") listed = Role::Host;
  if (key == "admins") listed = Role::Admin;
  if (key == "moderators") listed = Role::Moderator;
  if (key == "guests") listed = Role::Guest;
  if (listed) {
    for (auto& name : split_names(value)) {
      if (name.size() > PLAYER_NAME_BYTES) {
        return std::unexpected(fmt::format("{}: name {} is too long", key, debug_quote(name)));
      }
      // Assignment overwrites, so a name listed under two roles keeps the one applied last,
      // whichever role is higher.
      config.roles[std::move(name)] = *listed;
    }
    return true;
  }
  if (key == "banned") {
    for (auto& name : split_names(value)) config.banned.insert(std::move(name));
    return true;
  }
  if (key == "default_role") {
    const auto role = parse_role(trim_white_space(value));
    if (!role) return std::unexpected(fmt::format("default_role: {} is not a role", debug_quote(value)));
    // This role goes to every name that has no entry of its own, so admin or host here would hand
    // those powers to anyone who joins.
    if (*role >= Role::Admin) return std::unexpected(std::string("default_role: must be guest, player or moderator"));
    config.default_role = *role;
    return true;
  }
  if (key.starts_with("nodes.")) return apply_nodes_key(config, key, value);
  return false;
}

Role config_role(const PermsConfig& config, std::string_view name) {
  const auto it = config.roles.find(ascii_lower(name));
  return it != config.roles.end() ? it->second : config.default_role;
}

Perms::Perms(PermsConfig perms_config) : config(std::move(perms_config)) {}

// A runtime role wins even when it is lower than the configured one, so set_role can demote
// someone listed under `admins`.
Role Perms::effective_role(std::string_view name) const {
  const std::string lower = ascii_lower(name);
  if (const auto it = roles.find(lower); it != roles.end()) return it->second;
  return config_role(config, lower);
}

// The node lists belong to roles, not to names: a role change takes effect on the next call, with
// nothing to refresh per player.
bool Perms::has_node(std::string_view name, std::string_view node) const {
  return list_covers(config.node_lists[static_cast<std::size_t>(effective_role(name))], node);
}

void Perms::record(GateDecision decision, std::uint64_t us, std::string_view actor, std::string_view node,
                   std::uint64_t now_us, Role role) {
  switch (decision) {
    case GateDecision::Denied:
      ++denied;
      break;
    case GateDecision::UnknownNode:
      ++unknown_node;
      break;
    case GateDecision::RateLimited:
      ++rate_limited;
      break;
    case GateDecision::Cooldown:
      ++cooldown;
      break;
    case GateDecision::Allowed:
      ++allowed;
      break;
  }
  // Dropping the oldest entry before the push keeps the ring at no more than AUDIT_CAPACITY
  // entries. The counters above are not affected and keep the full totals.
  if (audit.size() >= AUDIT_CAPACITY) audit.pop_front();
  audit.push_back(
      AuditEntry{decision, us, std::string(actor), std::string(first_chars(node, AUDIT_NODE_CHARS)), now_us, role});
}

GateResult Perms::gate_node(std::string_view actor, std::string_view node, std::uint64_t now_us) {
  const Role role = effective_role(actor);
  // Every return of this method goes through decide, so each call adds one to exactly one counter
  // and leaves one audit entry.
  const auto decide = [&](GateDecision decision, std::uint64_t left_us = 0) {
    record(decision, left_us, actor, node, now_us, role);
    return GateResult{decision, left_us};
  };
  if (!node_index(node)) return decide(GateDecision::UnknownNode);
  if (!list_covers(config.node_lists[static_cast<std::size_t>(role)], node)) {
    return decide(GateDecision::Denied);
  }
  // The host skips cool-downs and the bucket but not the two checks above: a node removed from the
  // host's own list is still denied.
  if (role == Role::Host) return decide(GateDecision::Allowed);

  const std::string lower = ascii_lower(actor);
  const std::uint64_t cooldown_us = node_cooldown_us(node);
  auto key = std::make_pair(lower, std::string(node));
  // Checked before the bucket, so a request that comes too early costs no token. With world.time
  // allowed at 10,000,000, a try at 11,000,000 is refused with 2,000,000 left.
  if (const auto it = cooldowns.find(key); it != cooldowns.end()) {
    const std::uint64_t until = saturating_add(it->second, cooldown_us);
    if (now_us < until) return decide(GateDecision::Cooldown, until - now_us);
  }
  // try_emplace gives a first-time actor a full bucket and leaves an existing one untouched.
  auto& bucket = buckets.try_emplace(lower, GATE_TOKENS).first->second;
  if (!bucket.take(now_us, GATE_REFILL_PER_SECOND, GATE_TOKENS)) return decide(GateDecision::RateLimited);
  // Stored only once a token was taken, so a rate-limited try doesn't start or extend a cool-down.
  if (cooldown_us > 0) cooldowns[std::move(key)] = now_us;
  return decide(GateDecision::Allowed);
}

// Works out the refill without storing it, so asking changes nothing. An actor without a bucket
// would start with a full one and waits 0.
std::uint64_t Perms::token_wait_us(std::string_view actor, std::uint64_t now_us) const {
  const auto it = buckets.find(ascii_lower(actor));
  if (it == buckets.end()) return 0;
  const auto& bucket = it->second;
  const double t =
      bucket.tokens + static_cast<double>(elapsed_us(now_us, bucket.last_us)) / 1'000'000.0 * GATE_REFILL_PER_SECOND;
  if (t >= 1.0) return 0;
  // At 2 tokens a second a whole token takes 500,000 microseconds, so this factor must change
  // along with GATE_REFILL_PER_SECOND. With 0.25 tokens left 125,000 microseconds ago, t is 0.5
  // and the wait is 250,000.
  const double wait = std::ceil((1.0 - t) * 500'000.0);
  // Converting a double that doesn't fit the integer type is undefined, so such values are capped
  // first. The negated form catches NaN too, which fails every comparison.
  if (!(wait < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(wait);
}

std::expected<void, std::string> Perms::act_on_target(std::string_view actor, std::string_view target,
                                                      std::string_view node, std::uint64_t now_us) {
  const Role role = effective_role(actor);
  if (!has_node(actor, node)) {
    // The result is not needed: the call is there to count and audit the refusal. A denial spends
    // no token and starts no cool-down.
    gate_node(actor, node, now_us);
    return std::unexpected(fmt::format("Your role ({}) can't do that.", role_name(role)));
  }
  if (ascii_iequal(actor, target)) return std::unexpected(std::string("Not on yourself."));
  const Role target_role = effective_role(target);
  // Strictly lower, so equals can't act on each other: a moderator may kick a player but not
  // another moderator. The gate runs only after this test, so a refusal over rank costs the actor
  // nothing.
  if (target_role < role) {
    if (gate_node(actor, node, now_us).decision == GateDecision::Allowed) return {};
    return std::unexpected(std::string(TOO_FAST_REPLY));
  }
  return std::unexpected(fmt::format("{} is a {}: only someone above that can.", target, role_name(target_role)));
}

std::expected<void, std::string> Perms::ban_name(std::string_view actor, std::string_view target,
                                                 std::uint64_t now_us) {
  // The role, self and gate checks all happen in this call; its error text is passed on unchanged
  // and no ban is stored.
  auto acted = act_on_target(actor, target, "players.ban", now_us);
  if (!acted) return acted;
  banned.insert(ascii_lower(target));
  ++generation;
  return {};
}

// Unlike ban_name, this compares no roles: whoever holds players.ban may lift a ban, whatever role
// the name has.
std::expected<void, std::string> Perms::unban_name(std::string_view actor, std::string_view name,
                                                   std::uint64_t now_us) {
  if (!has_node(actor, "players.ban")) return std::unexpected(std::string("You can't ban or unban."));
  const std::string lower = ascii_lower(name);
  if (banned.erase(lower) == 0 && config.banned.erase(lower) == 0) {
    return std::unexpected(fmt::format("{} isn't banned.", name));
  }
  // The gate still runs for its cool-down, bucket and audit; an unban is never held back.
  gate_node(actor, "players.ban", now_us);
  ++generation;
  return {};
}

std::expected<void, std::string> Perms::set_role(std::string_view actor, std::string_view target, Role role,
                                                 std::uint64_t now_us) {
  if (!has_node(actor, "players.role")) {
    gate_node(actor, "players.role", now_us);
    return std::unexpected(std::string("You can't change roles."));
  }
  if (ascii_iequal(actor, target)) return std::unexpected(std::string("You can't change your own role."));
  const Role actor_role = effective_role(actor);
  // Both the target's present role and the new one must be below the actor's. An admin can make a
  // player a moderator, but can't appoint or demote another admin, and nobody can hand out host.
  if (!(effective_role(target) < actor_role && role < actor_role)) {
    return std::unexpected(fmt::format("A {} can only set roles below {} on players below it.", role_name(actor_role),
                                       role_name(actor_role)));
  }
  if (gate_node(actor, "players.role", now_us).decision != GateDecision::Allowed) {
    return std::unexpected(std::string(TOO_FAST_REPLY));
  }
  // The entry is stored even when it equals the configured role, and from then on it hides that
  // role in effective_role.
  roles[ascii_lower(target)] = role;
  ++generation;
  return {};
}

bool Perms::is_banned(std::string_view name) const {
  const std::string lower = ascii_lower(name);
  return banned.contains(lower) || config.banned.contains(lower);
}

void Perms::forget_actor(std::string_view name) {
  const std::string lower = ascii_lower(name);
  buckets.erase(lower);
  // Cool-downs are keyed by actor and node, so the whole map is scanned for the actor's pairs. The
  // name must be folded just as gate_node folds it, or nothing would match.
  std::erase_if(cooldowns, [&](const auto& entry) { return entry.first.first == lower; });
}

void Perms::record_display_name(std::string_view name) { display_names[ascii_lower(name)] = std::string(name); }

// For a name whose player has left: it doesn't check whether anyone by that name is still joined.
// Roles and bans from the configuration don't hold a display name.
void Perms::release_display_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (roles.contains(lower) || banned.contains(lower)) return;
  display_names.erase(lower);
}

// Can also clear names that release_display_name had to keep, once the ban that held them is
// lifted.
void Perms::prune_display_names(const std::vector<std::string_view>& joined) {
  std::set<std::string> here;
  for (const std::string_view name : joined) here.insert(ascii_lower(name));
  std::erase_if(display_names, [&](const auto& entry) {
    return !roles.contains(entry.first) && !banned.contains(entry.first) && !here.contains(entry.first);
  });
}

// The argument is looked up as it stands, so it must already be lower case; a mixed-case name
// would miss its entry and come back unchanged.
std::string Perms::display_name(std::string_view lower_name) const {
  const auto it = display_names.find(std::string(lower_name));
  return it != display_names.end() ? it->second : std::string(lower_name);
}

std::optional<CommandReply> Perms::handle_role_command(std::string_view actor, std::string_view text,
                                                       std::uint64_t now_us) {
  const auto words = command_words(text);
  if (words.empty()) return std::nullopt;
  const std::string command = ascii_lower(words[0]);
  // Safe from wrapping below zero because an empty word list has already returned.
  const std::size_t args = words.size() - 1;

  if (command == "/role") {
    if (args == 0) return CommandReply{fmt::format("Your role: {}.", role_name(effective_role(actor))), {}};
    if (args != 2) return CommandReply{std::string(ROLE_USAGE), {}};
    const std::string_view name = words[1];
    // Longer than any player name: nobody holds it, and the roles file could not keep it.
    if (name.size() > PLAYER_NAME_BYTES) return CommandReply{fmt::format("No player {} here.", debug_quote(name)), {}};
    // "host" parses as a role too, but set_role then refuses it, since the new role must be below
    // the actor's; the message below therefore doesn't offer it.
    const auto role = parse_role(words[2]);
    if (!role) {
      return CommandReply{fmt::format("{} is not a role: guest, player, moderator, admin.", debug_quote(words[2])), {}};
    }
    if (auto done = set_role(actor, name, *role, now_us); !done) return CommandReply{done.error(), {}};
    return CommandReply{fmt::format("{} is now {} {}.", name, role_article(*role), role_name(*role)),
                        fmt::format("{} made {} {} {}.", actor, name, role_article(*role), role_name(*role))};
  }
  if (command == "/perms") {
    if (args != 0) return CommandReply{std::string(ROLE_USAGE), {}};
    const Role role = effective_role(actor);
    std::vector<std::string_view> granted;
    // Testing each node turns patterns into the concrete nodes they grant, in NODES order.
    // has_node is used so that looking at one's permissions spends no tokens and fills no audit
    // entries.
    for (const auto node : NODES) {
      if (has_node(actor, node)) granted.push_back(node);
    }
    if (granted.empty()) {
      return CommandReply{fmt::format("Your role ({}) has no trainer or admin nodes.", role_name(role)), {}};
    }
    return CommandReply{fmt::format("{}: {}", role_name(role), fmt::join(granted, ", ")), {}};
  }
  if (command == "/unban") {
    if (args != 1) return std::nullopt;
    if (auto done = unban_name(actor, words[1], now_us); !done) return CommandReply{done.error(), {}};
    return CommandReply{fmt::format("{} can join again.", words[1]), {}};
  }
  return std::nullopt;
}

}  // namespace orvane
