#include "server/remove.h"

#include <algorithm>
#include <string>
#include <utility>

#include "server/pvp.h"
#include "server/relay_events.h"
#include "server/server.h"

namespace orvane {

void remove_player(Server& server, std::uint8_t id, std::string_view reason, std::uint64_t now_us) {
  auto found = server.players.find(id);
  if (found == server.players.end()) return;
  // Out of both maps first, so that nothing below reaches the leaving player.
  Player player = std::move(found->second);
  server.players.erase(found);
  if (const auto indexed = server.addr_index.find(player.addr);
      indexed != server.addr_index.end() && indexed->second == id) {
    server.addr_index.erase(indexed);
  }

  pvp_on_leave(server.pvp, player.name, now_us);
  // Ids are handed out again: the next holder of this id must not inherit the weather.
  if (server.weather_authority == id) server.weather_authority = 0;
  server.perms.forget_actor(player.name);
  server.perms.release_display_name(player.name);
  // Ids are handed out again: the next holder must not sign in with this player's ticket.
  if (server.voice) server.voice->forget_voice_player(id);
  server.now_us = now_us;
  if (reason != "kicked" && reason != "banned") push_feed(server, FeedKind::Left, player.name + " left");
  if (server.plugins_enabled) server.plugin_events.emplace_back(plugin_event::PlayerLeft{id, player.name});
  server.events.emplace_back(server_event::Left{id, std::string(reason), player.name});
  broadcast_event(server, RosterRemove{id});
  relay_player_left(server, id);
}

void remove_overflowed_players(Server& server, std::uint64_t now_us) {
  for (;;) {
    const auto lagging = std::find_if(server.players.begin(), server.players.end(),
                                      [](const auto& entry) { return entry.second.connection.overflowed(); });
    if (lagging == server.players.end()) return;
    remove_player(server, lagging->first, CANT_KEEP_UP, now_us);
  }
}

}  // namespace orvane
