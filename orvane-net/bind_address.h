// The addresses a "host:port" bind text stands for: a numeric IPv4 or IPv6 address (the IPv6
// one with or without square brackets, split at the last colon) or a host name, and a port of
// digits only. The game's UDP port and the voice listener read their address through it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "orvane-net/io_error.h"
#include "orvane-net/socket_addr.h"

namespace orvane {

enum class SocketKind : std::uint8_t { Udp, Tcp };

// The IPv4 and IPv6 addresses of `text` in the resolver's order, at least one; a text without
// a colon or with a bad port is InvalidInput, a host that does not resolve the resolver's error.
std::expected<std::vector<SocketAddr>, IoError> resolve_bind_address(std::string_view text, SocketKind kind);

}  // namespace orvane
