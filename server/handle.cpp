#include "server/handle.h"

#include <utility>
#include <variant>

#include "server/join.h"
#include "server/packets.h"
#include "server/remove.h"
#include "server/server.h"

namespace orvane {

namespace {

std::vector<Outgoing> dispatch(Server& server, const SocketAddr& from, Packet&& packet, std::uint64_t now_us) {
  if (const auto* hello = std::get_if<Hello>(&packet.body)) return handle_hello(server, from, *hello, now_us);

  // Everything else must come from a joined player's address and carry its token; anything
  // else gets no answer, so strangers learn nothing.
  const auto sender = server.addr_index.find(from);
  if (sender == server.addr_index.end()) return {};
  const std::uint8_t id = sender->second;
  if (packet.token != server.players.at(id).connection.token()) return {};
  return handle_player_packet(server, id, from, std::move(packet), now_us);
}

}  // namespace

std::vector<Outgoing> handle_packet(Server& server, const SocketAddr& from, Packet packet,
                                    std::uint64_t now_us) {
  // Whatever this packet pushes into the feed happens now.
  server.now_us = now_us;
  std::vector<Outgoing> out = dispatch(server, from, std::move(packet), now_us);
  remove_overflowed_players(server, now_us);
  return out;
}

}  // namespace orvane
