// Joining: the join checks of a Hello, the password challenge, and the welcome of an
// accepted or returning player.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-net/socket_addr.h"
#include "orvane-proto/events.h"
#include "orvane-proto/packet.h"
#include "orvane-proto/proof.h"
#include "server/server.h"

namespace orvane {

// Runs the join checks for a Hello from `from`. The result holds at most one packet: a
// Refuse, a Challenge or a Welcome.
std::vector<Outgoing> handle_hello(Server& server, const SocketAddr& from, const Hello& hello, std::uint64_t now_us);

// Records a Refused event and builds the Refuse (all-zero header, no events).
Outgoing refuse_join(Server& server, const SocketAddr& from, RefuseReason reason, std::string text);

// Removes every pending challenge of `from`, keeping the others in order.
void drop_challenge(std::deque<PasswordChallenge>& challenges, const SocketAddr& from);

// True when a player's name equals `name` ignoring ASCII case.
bool name_taken(const std::map<std::uint8_t, Player>& players, std::string_view name);

// Queues what a newcomer (or a renewed connection) needs to know about the others on
// `connection`; returns the player's first relay queue.
std::deque<ReliableEvent> queue_join_catch_up(Server& server, Connection& connection, std::uint8_t id);

// Puts the newest 300 reported object states at the front of a relay queue, oldest of them
// first.
void replay_object_states(const Server& server, std::deque<ReliableEvent>& relay_queue);

// The Welcome for a joined player, built through its connection.
Outgoing welcome_packet(Server& server, std::uint8_t id, std::uint64_t now_us);

}  // namespace orvane
