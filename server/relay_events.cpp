/*
 * Carries the relay's decisions to the players' connections. Everything that can move players
 * between hosts ends in apply_host_changes, which announces the new host and swaps the replay
 * waiting in the player's relay queue. Messages from a host are checked, recorded where they can
 * be replayed, and queued for its members; requests travel the other way, from member to host.
 * relay_tick first settles who follows whom, then streams entities at the pace prune_entities
 * sets. A join calls relay_join before relay_join_catch_up, so that the host is known by then.
 */
#include "server/relay_events.h"

#include <algorithm>
#include <utility>

#include "server/builds.h"

namespace orvane {

namespace {

// The pointer leads into the player map and is valid only while that player stays in it; null
// means not joined.
Player* find_player(Server& server, std::uint8_t id) {
  const auto found = server.players.find(id);
  return found == server.players.end() ? nullptr : &found->second;
}

void append_replay(std::deque<ReliableEvent>& relay_queue, HostReplay replay) {
  for (EntityAttributes& event : replay.attributes) relay_queue.emplace_back(std::move(event));
  for (EntityData& event : replay.data) relay_queue.emplace_back(std::move(event));
}

// A live host message for every member of `host` still joined, in ascending id order.
// With `supersede`, an older queued copy for the same entity goes first.
void forward_to_members(Server& server, std::uint8_t host, const ReliableEvent& event, bool supersede) {
  for (const std::uint8_t member : server.relay.members_of(host)) {
    Player* player = find_player(server, member);
    if (player == nullptr) continue;
    // Dropped for a member too far behind; a replayed value it still waits for stays then.
    if (player->connection.held_events() >= RELAY_BACKLOG_LIMIT) continue;
    if (supersede) supersede_queued(player->relay_queue, event);
    player->connection.queue_event(event);
  }
}

}  // namespace

void apply_host_changes(Server& server, const std::vector<HostChange>& changes) {
  for (const HostChange& change : changes) {
    HostReplay replay;
    // A player with no host, or one that hosts itself, has nothing to catch up on: for player 7
    // with host 7 the replay stays empty and the queue below is only cleared.
    if (change.host != 0 && change.host != change.player) replay = server.relay.replay_host_state(change.host);
    if (Player* player = find_player(server, change.player)) {
      player->connection.queue_event(RelayHost{change.host});
      // Whatever still waits here came from the previous host and must not reach the player after
      // the new host is announced.
      player->relay_queue.clear();
      append_replay(player->relay_queue, std::move(replay));
    }
    server.events.emplace_back(server_event::World{change.player, change.host});
  }
}

void relay_eligible(Server& server, std::uint8_t sender, bool flag) {
  apply_host_changes(server, server.relay.set_relay_eligible(sender, flag));
}

void relay_wanted_level(Server& server, std::uint8_t sender, std::uint8_t level) {
  apply_host_changes(server, server.relay.set_wanted_level(sender, level));
}

void relay_entity_attributes(Server& server, std::uint8_t sender, const EntityAttributes& attributes) {
  // Recording doubles as the permission check, since it fails for a sender without a host cache.
  // It comes before forwarding, so the value is kept for later replays even if no member can take
  // it now.
  if (!server.relay.record_host_message(sender, attributes)) return;
  forward_to_members(server, sender, attributes, true);
}

void relay_entity_data(Server& server, std::uint8_t sender, const EntityData& data) {
  if (!server.relay.record_host_message(sender, data)) return;
  EntityData forwarded = data;
  forwarded.id = 0;
  forward_to_members(server, sender, forwarded, true);
}

void relay_entity_bytes(Server& server, std::uint8_t sender, const EntityBytes& bytes) {
  // Bytes are not recorded, so the host check has to be explicit, and no replayed copy can be
  // waiting to supersede.
  if (!server.relay.is_host(sender)) return;
  EntityBytes forwarded = bytes;
  forwarded.id = 0;
  forward_to_members(server, sender, forwarded, false);
}

void relay_entity_action(Server& server, std::uint8_t sender, const EntityAction& action, std::uint64_t now_us) {
  if (!server.relay.is_host(sender)) return;
  Player* player = find_player(server, sender);
  // The bucket is charged only once the sender is known to be a host, and once per action however
  // many members receive it.
  if (player == nullptr || !player->action_bucket.take(now_us, ACTION_RATE)) return;
  forward_to_members(server, sender, action, false);
}

void relay_entity_request(Server& server, std::uint8_t sender, const EntityRequest& request, std::uint64_t now_us) {
  // Handled first because forward_entity_request refuses this action.
  if (request.action == HOSTING_REQUEST_ACTION) {
    apply_host_changes(server, server.relay.request_hosting(sender, now_us));
    return;
  }
  // A request that passes is counted here, so one dropped by the checks below still uses up part
  // of the requester's window.
  const RequestDecision decision = server.relay.forward_entity_request(sender, request.entity, request.action, now_us);
  if (!decision.forward) return;
  Player* host = find_player(server, decision.host);
  if (host == nullptr) return;
  if (request.action == HEAVY_REQUEST_ACTION && !build_at_least(host->build, HEAVY_REQUEST_BUILD)) return;
  if (host->connection.held_events() >= RELAY_BACKLOG_LIMIT) return;
  host->connection.queue_event(EntityRequest{request.entity, request.action});
}

void relay_ambient(Server& server, std::uint8_t sender, const Ambient& ambient, std::uint64_t now_us) {
  server.relay.ingest_host_entities(sender, ambient.stamp, ambient.entities, now_us);
}

void relay_tick(Server& server, std::uint64_t now_us, std::vector<Outgoing>& out) {
  std::vector<PlayerPoint> points;
  for (const auto& [id, player] : server.players) {
    if (player.state) points.push_back(PlayerPoint{id, {player.state->x, player.state->y, player.state->z}});
  }
  // Must run before the streaming below, which looks up each player's current host.
  apply_host_changes(server, server.relay.update_positions(points, now_us));

  // True at most once per prune period, which is what paces the streaming; it also means expired
  // entities are gone before anything is sent.
  if (!server.relay.prune_entities(now_us) || server.players.empty()) return;
  for (auto& [id, player] : server.players) {
    if (!player.state) continue;
    const std::vector<AmbientEntity> nearby =
        server.relay.stream_nearby_entities(id, {player.state->x, player.state->y, player.state->z});
    // Splits the list to fit the packet limit: if that were 40, 100 entities would go out as 40,
    // 40 and 20. An empty list sends no packet.
    for (std::size_t start = 0; start < nearby.size(); start += Ambient::entities_limit) {
      const std::size_t end = std::min(nearby.size(), start + Ambient::entities_limit);
      Ambient piece{now_us, std::vector<AmbientEntity>(nearby.begin() + static_cast<std::ptrdiff_t>(start),
                                                       nearby.begin() + static_cast<std::ptrdiff_t>(end))};
      out.push_back(Outgoing{player.connection.build_packet(std::move(piece)), player.addr});
    }
  }
}

void relay_join(Server& server, std::uint8_t id) {
  // The newcomer is not in the player map yet, so its own change is only logged; others
  // that this run moves (a pending handover, say) are told like after any other change.
  apply_host_changes(server, server.relay.relay_player_joined(id));
}

void relay_join_catch_up(const Server& server, Connection& connection, std::uint8_t id,
                         std::deque<ReliableEvent>& relay_queue) {
  const std::uint8_t host = server.relay.host_of_player(id);
  if (host == 0) return;
  connection.queue_event(RelayHost{host});
  if (host != id) append_replay(relay_queue, server.relay.replay_host_state(host));
}

void relay_player_left(Server& server, std::uint8_t id) {
  // remove_player has already erased the player, so a change for this id is only logged, while
  // members moved to another host are told.
  apply_host_changes(server, server.relay.relay_forget_player(id));
}

}  // namespace orvane
