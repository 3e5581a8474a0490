/*
 * Takes an arriving packet from sender check to effect. handle_packet gives a Hello to the join
 * code and other packets to handle_player_packet, which runs them through the sender's connection,
 * applies the body and then passes the reliable events one by one to handle_player_event. That
 * picks a handler by event type; handlers check the values, mostly spend a token from one of the
 * sender's buckets, and queue events on connections in server.players. Replies such as pings
 * travel back as a list of Outgoing. server.now_us must be set before the handlers run, because
 * feed entries take their time from it.
 */
#include "server/packets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/builds.h"
#include "server/chat.h"
#include "server/join.h"
#include "server/perms.h"
#include "server/pvp.h"
#include "server/relay_events.h"
#include "server/remove.h"

namespace orvane {

namespace {

// The smallest squared ray length that still points somewhere.
constexpr float MIN_RAY_LENGTH_SQUARED = 1e-6f;

// Null when the id is not joined. The pointer leads into server.players, so it must not be used
// after that player is removed.
Player* find_player(Server& server, std::uint8_t id) {
  const auto found = server.players.find(id);
  return found == server.players.end() ? nullptr : &found->second;
}

// True when the two points are at most `range` apart. A position that is not a number is
// within nobody's range: a client must not escape the range checks by reporting one.
bool within(double ax, double ay, double az, double bx, double by, double bz, double range) {
  const double dx = ax - bx;
  const double dy = ay - by;
  const double dz = az - bz;
  // The limit itself counts as inside: (0,0,0) and (3,4,0) are 5 apart and pass a range of 5. A
  // NaN coordinate makes the root NaN, and every ordered comparison with NaN is false; turning the
  // test round to !(distance > range) would let such a position in.
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= range;
}

bool finite3(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

// Queues a copy on every joined player but the sender whose build passes the gate.
void forward_to_others(Server& server, std::uint8_t sender, const ReliableEvent& event, std::uint16_t gate = 0) {
  for (auto& [id, player] : server.players) {
    if (id == sender) continue;
    // Gate 0 means no build check at all, so those events go to clients of any build.
    if (gate != 0 && !build_at_least(player.build, gate)) continue;
    player.connection.queue_event(event);
  }
}

void count_unrelayed(Server& server) { ++server.unrelayed_events; }

// Milliseconds of a wait, rounded up, as a 16-bit field.
std::uint16_t wait_ms(std::uint64_t wait_us) {
  // Rounding up keeps a short wait from being told as none: 1 µs gives 1 ms, 1500 µs gives 2 and
  // 2000 µs gives 2.
  const std::uint64_t ms = wait_us / 1000 + (wait_us % 1000 != 0 ? 1 : 0);
  // Capped before the cast, which would otherwise wrap: 70000 ms is sent as 65535 instead of 4464.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(ms, 0xFFFF));
}

void on_shot(Server& server, std::uint8_t sender, Shot shot, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (player == nullptr) return;
  if (!is_valid_ray({shot.x, shot.y, shot.z}, {shot.dx, shot.dy, shot.dz})) return;
  // The origin can only be compared with a reported position, so a player who has sent no state
  // yet skips this check.
  if (player->state &&
      !within(shot.x, shot.y, shot.z, player->state->x, player->state->y, player->state->z, SHOT_ORIGIN_RANGE)) {
    return;
  }
  // Taken after the ray and range checks, so a refused shot costs no token.
  if (!player->shot_bucket.take(now_us, SHOT_RATE)) return;
  // The id from the wire is replaced, so a client can't fire in another player's name.
  shot.id = sender;
  for (auto& [id, other] : server.players) {
    if (id == sender) continue;
    // A listener without a state still gets the shot, as there is no distance to judge by; one
    // whose position is NaN counts as out of range.
    if (other.state &&
        !within(other.state->x, other.state->y, other.state->z, shot.x, shot.y, shot.z, SHOT_HEARING_RANGE)) {
      continue;
    }
    other.connection.queue_event(shot);
  }
}

void on_damage(Server& server, std::uint8_t sender, const Damage& damage, std::uint64_t now_us) {
  Player* attacker = find_player(server, sender);
  if (attacker == nullptr) return;
  if (damage.victim == sender) return;
  Player* victim = find_player(server, damage.victim);
  if (victim == nullptr) return;
  // Needs both positions; while either player has reported none, the hit goes on to the rate and
  // PvP checks.
  if (attacker->state && victim->state &&
      !within(attacker->state->x, attacker->state->y, attacker->state->z, victim->state->x, victim->state->y,
              victim->state->z, DAMAGE_RANGE)) {
    return;
  }
  // The token goes before the PvP rules are asked, so hits that PvP forbids still cost one.
  if (!attacker->damage_bucket.take(now_us, DAMAGE_RATE)) return;
  if (may_hurt(server.pvp, attacker->name, victim->name, now_us) != HURT_ALLOWED) return;
  // A hit keeps the attacker from ducking into passive mode for a while.
  pvp_record(server.pvp, attacker->name, now_us).hurt_lock_until = now_us + HURT_LOCK_US;
  // Only the victim hears of the hit. The attacker's id is the sender's, whatever the packet said,
  // and the amount is cut to MAX_DAMAGE.
  victim->connection.queue_event(Damage{sender, damage.victim, std::min(damage.amount, MAX_DAMAGE)});
}

void on_player_attributes(Server& server, std::uint8_t sender, PlayerAttributes attributes, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (player == nullptr) return;
  if (!player->attributes_bucket.take(now_us, ATTRIBUTES_RATE)) {
    count_unrelayed(server);
    return;
  }
  // Stored only once the token is paid, so what the server keeps is the same set the others were
  // sent.
  player->attributes = attributes.pairs;
  attributes.id = sender;
  forward_to_others(server, sender, attributes);
}

void on_wanted_level(Server& server, std::uint8_t sender, const WantedLevel& wanted, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (player == nullptr) return;
  if (!player->wanted_bucket.take(now_us, WANTED_RATE)) return;
  // The capped level goes both to the other players and to the relay, so the two never see
  // different values.
  const std::uint8_t level = std::min(wanted.level, MAX_WANTED_LEVEL);
  forward_to_others(server, sender, WantedLevel{sender, level});
  if (server.config.ambient) relay_wanted_level(server, sender, level);
}

void on_weather_sync(Server& server, std::uint8_t sender, const WeatherSync& sync) {
  if (!std::isfinite(sync.blend)) return;
  // weather_authority_now gives 0 when nobody can be the authority, so the test for sender 0 keeps
  // that answer from matching a sender.
  if (sender == 0 || weather_authority_now(server) != sender) return;
  // A blend of 1.7 is kept as 1. std::clamp hands a NaN back unchanged, which is why the finite
  // check has to come first.
  const WeatherSync kept{sync.weather_a, sync.weather_b, std::clamp(sync.blend, 0.0f, 1.0f)};
  server.weather_sync = kept;
  forward_to_others(server, sender, kept);
}

void on_object_state(Server& server, std::uint8_t sender, ObjectState state, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  // The order matters: bad coordinates are refused without costing a token, and the null test
  // guards the bucket access. object_bucket is shared with world events and player pairs, so the
  // three kinds draw on one allowance.
  if (!finite3(state.x, state.y, state.z) || player == nullptr || !player->object_bucket.take(now_us, OBJECT_RATE)) {
    count_unrelayed(server);
    return;
  }
  record_object_state(server.object_states, state);
  state.id = sender;
  // Only the two lowest bits go out, so 13 becomes 1. record_object_state applies the same mask
  // itself, which is why it can be given the state before this line.
  state.flags &= 3;
  forward_to_others(server, sender, state);
}

void on_world_event(Server& server, std::uint8_t sender, WorldEvent event, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (event.kind == 0 || !finite3(event.x, event.y, event.z) || player == nullptr ||
      !player->object_bucket.take(now_us, OBJECT_RATE)) {
    count_unrelayed(server);
    return;
  }
  event.id = sender;
  forward_to_others(server, sender, event, WORLD_EVENT_BUILD);
}

void on_player_pairs(Server& server, std::uint8_t sender, PlayerPairs pairs, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  // The size is checked before the bucket, so an oversized list is counted as unrelayed but costs
  // no token.
  if (pairs.pairs.size() > MAX_PLAYER_PAIRS || player == nullptr || !player->object_bucket.take(now_us, OBJECT_RATE)) {
    count_unrelayed(server);
    return;
  }
  pairs.id = sender;
  forward_to_others(server, sender, pairs, WORLD_EVENT_BUILD);
}

void on_trainer_request(Server& server, std::uint8_t sender, const TrainerRequest& request, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (player == nullptr) return;
  const std::uint8_t index = request.node;
  const bool known = index < NODE_COUNT;
  // An index past the table must not be used to read NODES; the name "?" stands in for it and goes
  // through gate_node like any other.
  const std::string node = known ? std::string(NODES[index]) : std::string("?");

  // Starts as a grant; each refusal replaces both the answer and the logged outcome through
  // refuse, so the two can't disagree.
  ReliableEvent answer = TrainerGranted{request.request, index};
  std::string outcome;
  const auto refuse = [&](TrainerRefusal reason, std::uint16_t wait, std::string text) {
    answer = TrainerRefused{request.request, index, static_cast<std::uint8_t>(reason), wait};
    outcome = std::move(text);
  };

  // Only a player who holds the node is told it is not carried out. One who lacks it falls through
  // to gate_node and gets that function's own decision.
  if (known && !node.starts_with("trainer.") && server.perms.has_node(player->name, node)) {
    // World and admin actions are commands; the trainer path does not carry them out.
    refuse(TrainerRefusal::NotCarriedOut, 0, "refused: not carried out by the server yet");
  } else {
    const GateResult gate = server.perms.gate_node(player->name, node, now_us);
    switch (gate.decision) {
      case GateDecision::Denied:
        refuse(TrainerRefusal::NoNode, 0, "refused: no node");
        break;
      case GateDecision::UnknownNode:
        refuse(TrainerRefusal::UnknownNode, 0, "refused: unknown node");
        break;
      case GateDecision::RateLimited:
        refuse(TrainerRefusal::RateLimited, wait_ms(server.perms.token_wait_us(player->name, now_us)),
               "refused: rate limited");
        break;
      case GateDecision::Cooldown:
        refuse(TrainerRefusal::Cooldown, wait_ms(gate.cooldown_left_us), "refused: cooldown");
        break;
      case GateDecision::Allowed:
        outcome = "granted";
        break;
    }
  }

  // Recorded whatever the outcome, and also when the client is too old to be answered. An index of
  // 250 past the end of the table appears as "?250".
  server.events.emplace_back(server_event::Perm{sender, known ? node : fmt::format("?{}", index), outcome});
  if (build_at_least(player->build, TRAINER_BUILD)) player->connection.queue_event(std::move(answer));
}

void on_death(Server& server, std::uint8_t sender, const Death& death, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (player != nullptr && !player->death_bucket.take(now_us, DEATH_RATE)) {
    count_unrelayed(server);
    return;
  }
  const std::string name = player != nullptr ? player->name : std::string();
  // A killer id equal to the sender's, or one that is not joined, makes this a plain "died" line.
  const Player* killer = death.killer != sender ? find_player(server, death.killer) : nullptr;
  std::string text = killer != nullptr ? fmt::format("{} killed {}", killer->name, name) : fmt::format("{} died", name);
  // The feed has to get the text first, because the next statement moves it into the chat line.
  push_feed(server, FeedKind::Death, text);
  const ChatLine line{0, std::move(text)};
  // The sender is not skipped here, so the player who died sees the line as well.
  for (auto& [id, other] : server.players) {
    if (build_at_least(other.build, NOTICE_BUILD)) other.connection.queue_event(line);
  }
}

void on_character_name(Server& server, std::uint8_t sender, const CharacterName& event, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  // A character name set through set_character wins: until it is cleared, what the client reports
  // is dropped.
  if (player == nullptr || player->has_character) return;
  std::string cleaned = clean_character(event.text, CHARACTER_BYTES);
  // Compared after cleaning, so two raw texts that clean to the same name are no change and cost
  // nothing.
  if (cleaned == player->character) return;
  // Only a change goes out, so only a change costs a token: a name switched back and forth
  // must not reach the others faster than anybody renames.
  if (!player->character_bucket.take(now_us, CHARACTER_RATE)) {
    count_unrelayed(server);
    return;
  }
  player->character = cleaned;
  forward_to_others(server, sender, CharacterName{sender, std::move(cleaned)}, CHARACTER_NAME_BUILD);
}

void on_net_event(Server& server, std::uint8_t sender, const NetEvent& event) {
  if (!server.plugins_enabled || event.name.empty()) return;
  server.plugin_events.emplace_back(plugin_event::Net{sender, event.name, event.payload});
}

// A token for the sender's own entity data, which every other player gets a copy of; false
// (counted) when the sender sends it faster than the game ever does.
bool own_entity_token(Server& server, std::uint8_t sender, std::uint64_t now_us) {
  Player* player = find_player(server, sender);
  if (player != nullptr && !player->own_entity_bucket.take(now_us, OWN_ENTITY_RATE)) {
    count_unrelayed(server);
    return false;
  }
  return true;
}

void on_entity_bytes(Server& server, std::uint8_t sender, EntityBytes bytes, std::uint64_t now_us) {
  // Entity 0 marks the sender's own data, which is forwarded even with ambient off. Any other
  // entity belongs to the relay and is handled only with ambient on.
  if (bytes.entity == 0) {
    if (!own_entity_token(server, sender, now_us)) return;
    // The sender's own data: everybody else gets it under the sender's id.
    bytes.id = sender;
    forward_to_others(server, sender, bytes);
    return;
  }
  if (server.config.ambient) relay_entity_bytes(server, sender, bytes);
}

void on_entity_data(Server& server, std::uint8_t sender, EntityData data, std::uint64_t now_us) {
  if (data.entity == 0) {
    if (!own_entity_token(server, sender, now_us)) return;
    data.id = sender;
    forward_to_others(server, sender, data);
    return;
  }
  if (server.config.ambient) relay_entity_data(server, sender, data);
}

void on_entity_attributes(Server& server, std::uint8_t sender, const EntityAttributes& attributes) {
  if (!server.config.ambient) {
    count_unrelayed(server);
    return;
  }
  relay_entity_attributes(server, sender, attributes);
}

void on_entity_action(Server& server, std::uint8_t sender, const EntityAction& action, std::uint64_t now_us) {
  if (!server.config.ambient) {
    count_unrelayed(server);
    return;
  }
  relay_entity_action(server, sender, action, now_us);
}

void on_relay_eligible(Server& server, std::uint8_t sender, const RelayEligible& eligible) {
  if (!server.config.ambient) {
    count_unrelayed(server);
    return;
  }
  relay_eligible(server, sender, eligible.flag);
}

void on_entity_request(Server& server, std::uint8_t sender, const EntityRequest& request, std::uint64_t now_us) {
  if (!server.config.ambient) {
    count_unrelayed(server);
    return;
  }
  relay_entity_request(server, sender, request, now_us);
}

// The joined player a packet that is not a Hello comes from: both its address and its
// connection token must match. Anything else gets no answer, so strangers learn nothing.
std::optional<std::uint8_t> joined_sender(const Server& server, const SocketAddr& from, std::uint32_t token) {
  const auto sender = server.addr_index.find(from);
  if (sender == server.addr_index.end()) return std::nullopt;
  // at() throws for a missing id, so addr_index must lose its entry whenever the player it names
  // is removed.
  if (token != server.players.at(sender->second).connection.token()) return std::nullopt;
  return sender->second;
}

}  // namespace

bool is_valid_ray(const std::array<double, 3>& origin, const std::array<float, 3>& direction) {
  if (!std::isfinite(origin[0]) || !std::isfinite(origin[1]) || !std::isfinite(origin[2])) return false;
  if (!finite3(direction[0], direction[1], direction[2])) return false;
  // The direction need not have length 1, only enough length to point somewhere: (0.01, 0, 0)
  // gives 0.0001 and passes, while (0.0005, 0, 0) gives 0.00000025 and is refused.
  const float squared = (direction[0] * direction[0] + direction[1] * direction[1]) + direction[2] * direction[2];
  return squared > MIN_RAY_LENGTH_SQUARED;
}

// Works the authority out anew on each call: the chosen player while still joined, then the
// relay's primary host, then the first entry in server.players, and 0 on an empty server. A chosen
// player who leaves is thus passed over without anyone resetting the field.
std::uint8_t weather_authority_now(const Server& server) {
  if (server.weather_authority != 0 && server.players.contains(server.weather_authority)) {
    return server.weather_authority;
  }
  if (server.relay.primary_host != 0) return server.relay.primary_host;
  if (server.players.empty()) return 0;
  return server.players.begin()->first;
}

void record_object_state(ObjectStates& states, const ObjectState& event) {
  ++states.counter;
  // The key holds the exact bits of the coordinates, so only identical positions share an entry;
  // even 0.0 and -0.0 differ. The coordinates are therefore stored once, on insertion, and never
  // need an update.
  const ObjectStates::Key key{event.value, std::bit_cast<std::uint32_t>(event.x), std::bit_cast<std::uint32_t>(event.y),
                              std::bit_cast<std::uint32_t>(event.z)};
  auto [it, inserted] = states.entries.try_emplace(key);
  if (inserted) {
    it->second.x = event.x;
    it->second.y = event.y;
    it->second.z = event.z;
  }
  // Flags add up over time: an entry with 1 that receives 2 holds 3, and nothing here clears a bit
  // again.
  it->second.flags = static_cast<std::uint8_t>(it->second.flags | (event.flags & 3));
  it->second.seq = states.counter;
  // A call adds at most one entry, so erasing one is enough to get back to the limit. The smallest
  // seq marks the entry that has gone longest without an event; the one just touched carries the
  // newest number.
  if (states.entries.size() > MAX_OBJECT_STATES) {
    const auto oldest = std::min_element(states.entries.begin(), states.entries.end(),
                                         [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    states.entries.erase(oldest);
  }
}

void handle_player_event(Server& server, std::uint8_t sender, const ReliableEvent& event, std::uint64_t now_us,
                         std::vector<Outgoing>& result) {
  // What this event pushes into the feed happens now.
  server.now_us = now_us;
  // The event is visited as const. Handlers that put the sender's id into it take their parameter
  // by value and change only their copy.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ChatLine>) {
          // Lines and commands alike: each can put a copy on every other connection.
          Player* player = find_player(server, sender);
          // The token is spent before the text is looked at, so a command that fails costs as much
          // as a line that is sent.
          if (player != nullptr && !player->chat_bucket.take(now_us, CHAT_RATE)) {
            count_unrelayed(server);
            return;
          }
          handle_chat_line(server, sender, e.text, now_us, result);
        } else if constexpr (std::is_same_v<E, Shot>) {
          on_shot(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, Damage>) {
          on_damage(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, PlayerAttributes>) {
          on_player_attributes(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, RelayEligible>) {
          on_relay_eligible(server, sender, e);
        } else if constexpr (std::is_same_v<E, EntityAttributes>) {
          on_entity_attributes(server, sender, e);
        } else if constexpr (std::is_same_v<E, EntityBytes>) {
          on_entity_bytes(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, EntityAction>) {
          on_entity_action(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, WantedLevel>) {
          on_wanted_level(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, EntityData>) {
          on_entity_data(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, WeatherSync>) {
          on_weather_sync(server, sender, e);
        } else if constexpr (std::is_same_v<E, EntityRequest>) {
          on_entity_request(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, ObjectState>) {
          on_object_state(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, WorldEvent>) {
          on_world_event(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, PlayerPairs>) {
          on_player_pairs(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, TrainerRequest>) {
          on_trainer_request(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, Death>) {
          on_death(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, CharacterName>) {
          on_character_name(server, sender, e, now_us);
        } else if constexpr (std::is_same_v<E, NetEvent>) {
          on_net_event(server, sender, e);
        } else {
          // Roster, clock, weather, host, status, trainer answers and role lists only ever
          // come from the server.
          count_unrelayed(server);
        }
      },
      event);
}

std::vector<Outgoing> handle_player_packet(Server& server, std::uint8_t id, const SocketAddr& from, Packet packet,
                                           std::uint64_t now_us) {
  std::vector<Outgoing> result;
  std::optional<Received> received;
  {
    // The pointer lives only in this block. The events handled below may remove the sender, which
    // would leave it dangling.
    Player* player = find_player(server, id);
    if (player == nullptr) return result;
    // A packet the connection gives nothing back for ends here and does not refresh last_heard_us,
    // so only accepted packets count as a sign of life.
    received = player->connection.receive(std::move(packet));
    if (!received) return result;
    player->last_heard_us = now_us;

    if (const auto* state = std::get_if<State>(&received->body)) {
      // Only the newest state counts; an older one still brings its events.
      if (received->newest) {
        player->state = state->state;
        player->state_time_us = now_us;
      }
    } else if (const auto* ping = std::get_if<PingRequest>(&received->body)) {
      result.push_back(Outgoing{player->connection.build_packet(PingReply{ping->value, now_us}), from});
    } else if (std::holds_alternative<Bye>(received->body)) {
      // Returning at once drops any events that came in the same packet, since their sender is
      // gone.
      remove_player(server, id, "bye", now_us);
      return result;
    } else if (const auto* ambient = std::get_if<Ambient>(&received->body)) {
      if (server.config.ambient) relay_ambient(server, id, *ambient, now_us);
    }
  }

  // The events belong to the local `received`, not to the player, so the loop stays valid even
  // when one of them removes the sender.
  for (const ReliableEvent& event : received->events) {
    // A command may have removed the sender; what it sent after that finds nobody.
    if (!server.players.contains(id)) break;
    handle_player_event(server, id, event, now_us, result);
  }
  return result;
}

std::vector<Outgoing> handle_packet(Server& server, const SocketAddr& from, Packet packet, std::uint64_t now_us) {
  // Whatever this packet pushes into the feed happens now.
  server.now_us = now_us;
  std::vector<Outgoing> out;
  // Tested before the sender lookup, so a Hello from an address that is already joined also goes
  // to the join code.
  if (const auto* hello = std::get_if<Hello>(&packet.body)) {
    out = handle_hello(server, from, *hello, now_us);
  } else if (const auto id = joined_sender(server, from, packet.token)) {
    out = handle_player_packet(server, *id, from, std::move(packet), now_us);
  }
  // Left until the handlers are done: they queue on other players' connections while looping over
  // server.players, and removing an entry inside such a loop could break the iteration. It runs
  // for packets that matched nobody too.
  remove_overflowed_players(server, now_us);
  return out;
}

}  // namespace orvane
