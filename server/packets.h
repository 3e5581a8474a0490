// Packets from joined players: acknowledgements and in-order delivery through the player's
// connection, the packet bodies, and the rules every reliable event a client sends must
// pass (checks, rate limits, what the server keeps, and who gets a copy).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane-net/socket_addr.h"
#include "orvane-proto/events.h"
#include "orvane-proto/packet.h"
#include "server/server.h"

namespace orvane {

// How far a shot may start from its shooter, and who still hears it.
inline constexpr double SHOT_ORIGIN_RANGE = 50.0;
inline constexpr double SHOT_HEARING_RANGE = 400.0;
// How far apart attacker and victim may be.
inline constexpr double DAMAGE_RANGE = 1000.0;
inline constexpr std::uint16_t MAX_DAMAGE = 250;
inline constexpr std::uint8_t MAX_WANTED_LEVEL = 6;
inline constexpr std::size_t MAX_OBJECT_STATES = 2000;
inline constexpr std::size_t MAX_PLAYER_PAIRS = 14;

// Reasons of a TrainerRefused.
enum class TrainerRefusal : std::uint8_t {
  NoNode = 1,
  UnknownNode = 2,
  RateLimited = 3,
  Cooldown = 4,
  NotCarriedOut = 5,
};

// Handles one packet from `from` at server time `now_us`: a Hello takes the join path;
// any other packet counts only when it comes from a joined player with that player's
// connection token, and is ignored without an answer otherwise. Returns what to send, in
// order.
std::vector<Outgoing> handle_packet(Server& server, const SocketAddr& from, Packet packet, std::uint64_t now_us);

// A packet (not a Hello) from the joined player `id` whose address and token matched. The
// connection takes its acknowledgements and delivers its reliable events in order; a
// duplicate or too old packet is ignored. A Bye removes the player and drops the rest.
std::vector<Outgoing> handle_player_packet(Server& server, std::uint8_t id, const SocketAddr& from, Packet packet,
                                           std::uint64_t now_us);

// One reliable event delivered from `sender`: accepted, forwarded, dropped or counted as
// unrelayed. Packets it produces (kicks by a chat command) are appended to `result`.
void handle_player_event(Server& server, std::uint8_t sender, const ReliableEvent& event, std::uint64_t now_us,
                         std::vector<Outgoing>& result);

// A shot's ray: finite origin and direction, and a direction of squared length (in f32)
// above 1e-6.
bool is_valid_ray(const std::array<double, 3>& origin, const std::array<float, 3>& direction);

// The player whose WeatherSync counts: the chosen authority while it is joined, else the
// world relay's primary host, else the lowest joined id; 0 when nobody qualifies.
std::uint8_t weather_authority_now(const Server& server);

// Records a reported object state: flags are combined per (value, x, y, z), and beyond
// 2000 entries the one reported longest ago goes.
void record_object_state(ObjectStates& states, const ObjectState& event);

}  // namespace orvane
