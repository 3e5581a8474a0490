// The server core's entry for every decoded game packet.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane-net/socket_addr.h"
#include "orvane-proto/packet.h"
#include "server/outgoing.h"

namespace orvane {

struct Server;

// Handles one packet from `from` at server time `now_us`: a Hello takes the join path;
// any other packet counts only when it comes from a joined player with that player's
// connection token, and is ignored without an answer otherwise. Returns what to send, in
// order.
std::vector<Outgoing> handle_packet(Server& server, const SocketAddr& from, Packet packet,
                                    std::uint64_t now_us);

}  // namespace orvane
