#pragma once

#include "orvane-net/socket_addr.h"
#include "orvane-proto/packet.h"

namespace orvane {

// A packet and where it goes; the main loop sends a list of them at once, in order.
struct Outgoing {
  Packet packet;
  SocketAddr to;
  bool operator==(const Outgoing&) const = default;
};

}  // namespace orvane
