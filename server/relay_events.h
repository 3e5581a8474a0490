// Where the world relay meets the players: host changes reaching their clients, the relay's
// client events (hosting offers, entity messages, requests, Ambient packets), the tick's
// cluster step and entity streaming, and the relay's part of a join and of a removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-proto/events.h"
#include "orvane-proto/packet.h"
#include "server/relay.h"
#include "server/server.h"

namespace orvane {

// A player whose connection already holds this many reliable events gets no further relayed
// messages until it catches up: neither a host's live messages as a member nor its members'
// entity requests as a host. Players sending faster than one can take must not grow the
// server's memory, crowd out that player's other events, or get it removed for falling
// behind. Far above what honest relay traffic fills (seconds of it), and well below what a
// connection holds.
inline constexpr std::size_t RELAY_BACKLOG_LIMIT = 512;
// What plugins send a player (chat lines, net events, character names, voice news) stops
// while its connection holds this many reliable events; the rest is dropped for that player
// alone and reported once per plugin and event. A plugin that sends more than a client can
// take must not get the player removed for falling behind. Below the relay's bound, so that
// relayed messages and the server's own events (roster, snapshots' events, command replies)
// keep their room whatever plugins do.
inline constexpr std::size_t PLUGIN_BACKLOG_LIMIT = 256;
inline constexpr std::uint8_t HEAVY_REQUEST_ACTION = 3;

// Tells each player of the list (when still joined) its new host, refills its relay queue
// with the new host's replay, and logs a World event for every change.
void apply_host_changes(Server& server, const std::vector<HostChange>& changes);

// The relay's client events, for a server with the ambient option on. Whatever a rule
// refuses is dropped without a word.
void relay_eligible(Server& server, std::uint8_t sender, bool flag);
void relay_wanted_level(Server& server, std::uint8_t sender, std::uint8_t level);
void relay_entity_attributes(Server& server, std::uint8_t sender, const EntityAttributes& attributes);
// An EntityData or EntityBytes for a non-zero entity.
void relay_entity_data(Server& server, std::uint8_t sender, const EntityData& data);
void relay_entity_bytes(Server& server, std::uint8_t sender, const EntityBytes& bytes);
void relay_entity_action(Server& server, std::uint8_t sender, const EntityAction& action, std::uint64_t now_us);
void relay_entity_request(Server& server, std::uint8_t sender, const EntityRequest& request, std::uint64_t now_us);
void relay_ambient(Server& server, std::uint8_t sender, const Ambient& ambient, std::uint64_t now_us);

// The tick's step with the ambient option on: positions in, host changes out, and every
// 100 ms the hosts' nearby entities streamed to their members in Ambient packets (appended
// to `out`).
void relay_tick(Server& server, std::uint64_t now_us, std::vector<Outgoing>& out);

// A player joined with the ambient option on (before its catch-up is built).
void relay_join(Server& server, std::uint8_t id);
// The newcomer's host (a RelayHost on the connection) and that host's replay (appended to
// the relay queue); nothing while the relay names no host for it.
void relay_join_catch_up(const Server& server, Connection& connection, std::uint8_t id,
                         std::deque<ReliableEvent>& relay_queue);
// The player has left the server (whatever the ambient option).
void relay_player_left(Server& server, std::uint8_t id);

}  // namespace orvane
