// Players put straight into a server core's maps, bypassing the join: how the tests and the
// benchmarks that drive the core in-process set up a game (needs the server core library).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "orvane-net/connection.h"
#include "orvane-net/socket_addr.h"
#include "server/server.h"

namespace orvane {

// Puts player `id` named `name` at `addr`, its connection on `token`, last heard from at
// `heard_us`; null when the id is taken.
inline Player* put_player(Server& server, std::uint8_t id, std::string name, const SocketAddr& addr, Version build,
                          std::uint32_t token, std::uint64_t heard_us = 0) {
  auto [it, inserted] = server.players.try_emplace(id, id, std::move(name), Connection(token), addr, build, heard_us);
  if (!inserted) return nullptr;
  server.addr_index[addr] = id;
  return &it->second;
}

}  // namespace orvane
