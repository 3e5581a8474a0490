/*
 * Advances the server by one step and returns the packets to send. Players leave first, through
 * time-outs, bans and overflowing connections, and the events for roles, PvP and the clock are
 * queued on the connections of those who stay. Packets for the players are built last, so that
 * events queued in the same tick can travel with them. The time of each periodic job is kept in
 * Server and compared with now_us, so a late tick runs a job once and does not catch up on missed
 * ones.
 */
#include "server/tick.h"

#include <algorithm>
#include <string>
#include <utility>

#include "orvane-base/elapsed.h"
#include "server/builds.h"
#include "server/commands.h"
#include "server/relay_events.h"
#include "server/remove.h"

namespace orvane {

namespace {

// Ids are gathered first so that a removal can't disturb the walk over server.players. A player
// silent for exactly 10 s stays; one microsecond more and it goes.
void time_out_silent_players(Server& server, std::uint64_t now_us) {
  std::vector<std::uint8_t> silent;
  for (const auto& [id, player] : server.players) {
    if (elapsed_us(now_us, player.last_heard_us) > SILENCE_LIMIT_US) silent.push_back(id);
  }
  for (const std::uint8_t id : silent) remove_player(server, id, "timed out", now_us);
}

struct SnapshotSource {
  std::uint64_t state_time_us = 0;
  std::uint8_t id = 0;
  PlayerState state;
};

// Moves events in order and leaves the rest for later ticks: with 1 event held and 10 waiting, 3
// move and 7 stay. A connection already holding 4 or more gets none.
void drip_relay_queue(Player& player) {
  while (player.connection.held_events() < RELAY_DRIP_HELD && !player.relay_queue.empty()) {
    ReliableEvent event = std::move(player.relay_queue.front());
    player.relay_queue.pop_front();
    player.connection.queue_event(std::move(event));
  }
}

void send_snapshots(Player& receiver, const std::vector<SnapshotSource>& sources, std::uint64_t now_us,
                    std::vector<Outgoing>& out) {
  std::vector<SnapshotEntry> entries;
  for (const SnapshotSource& source : sources) {
    if (source.id == receiver.id) continue;
    // The age travels in 16 bits. A state 70 s old is sent as 65535 ms; without the limit 70000
    // would wrap round to 4464 and look fresh.
    const std::uint64_t age_ms = std::min<std::uint64_t>(elapsed_us(now_us, source.state_time_us) / 1000, 0xFFFF);
    entries.push_back(SnapshotEntry{source.id, static_cast<std::uint16_t>(age_ms), source.state});
  }
  // A player with nobody else to see still gets a Snapshot, which carries the server time alone.
  if (entries.empty()) {
    out.push_back(Outgoing{receiver.connection.build_packet(Snapshot{now_us, {}}), receiver.addr});
    return;
  }
  // 15 entries make three packets of 7, 7 and 1, each with the same server time.
  for (std::size_t start = 0; start < entries.size(); start += SNAPSHOT_PIECE) {
    const std::size_t end = std::min(entries.size(), start + SNAPSHOT_PIECE);
    Snapshot snapshot{now_us, std::vector<SnapshotEntry>(entries.begin() + static_cast<std::ptrdiff_t>(start),
                                                         entries.begin() + static_cast<std::ptrdiff_t>(end))};
    out.push_back(Outgoing{receiver.connection.build_packet(std::move(snapshot)), receiver.addr});
  }
}

}  // namespace

void send_pvp_statuses(Server& server, const std::vector<PvpStatusEntry>& statuses) {
  for (auto& [id, receiver] : server.players) {
    if (!build_at_least(receiver.build, PVP_STATUS_BUILD)) continue;
    // Forgetting comes before sending: an id that is freed and later taken by someone else must
    // count as not yet sent, even if its flags and team happen to be the same.
    std::erase_if(receiver.pvp_sent, [&](const auto& sent) {
      return std::none_of(statuses.begin(), statuses.end(),
                          [&](const PvpStatusEntry& status) { return status.id == sent.first; });
    });
    for (const PvpStatusEntry& status : statuses) {
      const std::pair<std::uint8_t, std::uint8_t> now_sent{status.flags, status.team};
      const auto sent = receiver.pvp_sent.find(status.id);
      if (sent != receiver.pvp_sent.end() && sent->second == now_sent) continue;
      receiver.pvp_sent[status.id] = now_sent;
      receiver.connection.queue_event(PvpStatus{status.id, status.flags, status.team});
    }
  }
}

std::vector<Outgoing> tick(Server& server, std::uint64_t now_us) {
  server.now_us = now_us;
  // Zero stands for not started yet, so the first tick with a non-zero time sets it for good.
  if (server.started_us == 0) server.started_us = now_us;

  time_out_silent_players(server, now_us);

  std::vector<Outgoing> out;
  if (server.perms.generation != server.roles_generation_sent) {
    out = kick_banned(server, now_us);
    send_role_list(server);
    // Roles and bans that went take the display names only they needed with them.
    std::vector<std::string_view> joined;
    // These views point into the players' names, so they are taken after the ban sweep and used
    // before anyone else can be removed.
    for (const auto& [id, player] : server.players) joined.push_back(player.name);
    server.perms.prune_display_names(joined);
  }

  if (elapsed_us(now_us, server.pvp_status_us) >= PVP_STATUS_PERIOD_US) {
    server.pvp_status_us = now_us;
    std::vector<std::pair<std::uint8_t, std::string>> roster;
    for (const auto& [id, player] : server.players) roster.emplace_back(id, player.name);
    send_pvp_statuses(server, pvp_status_list(server.pvp, roster, now_us));
  }

  if (elapsed_us(now_us, server.clock_synced_us) >= CLOCK_SYNC_PERIOD_US) {
    server.clock_synced_us = now_us;
    broadcast_event(server, ClockSync{clock_minute(server, now_us)});
  }

  // Whoever could not take in what came since the last tick goes before anybody's snapshot.
  remove_overflowed_players(server, now_us);

  // Copied once for all receivers and only after the removals, so nobody who has just left appears
  // in a snapshot. Players without a state yet are left out but still receive.
  std::vector<SnapshotSource> sources;
  for (const auto& [id, player] : server.players) {
    if (player.state) sources.push_back(SnapshotSource{player.state_time_us, id, *player.state});
  }

  // The relay's Ambient packets go out before the snapshots.
  if (server.config.ambient) relay_tick(server, now_us, out);

  for (auto& [id, receiver] : server.players) {
    drip_relay_queue(receiver);
    send_snapshots(receiver, sources, now_us, out);
    if (receiver.connection.held_events() != 0) {
      out.push_back(Outgoing{receiver.connection.build_packet(Empty{}), receiver.addr});
    }
  }
  return out;
}

}  // namespace orvane
