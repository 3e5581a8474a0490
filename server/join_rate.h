// How often one address may join or rejoin: a token bucket per IP address (per /64 network
// for IPv6, where one holder has all of it), with a bounded table of addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "orvane-net/socket_addr.h"
#include "server/token_bucket.h"

namespace orvane {

// The part of a socket address that one holder controls, with the port zeroed: the IPv4
// address (also the one an IPv4-mapped IPv6 address carries), or the /64 network of an IPv6
// address. Per-address limits key on it.
SocketAddr address_holder(const SocketAddr& addr);

// "1.2.3.4" for an IPv4 holder, "2001:db8::/64" for an IPv6 one.
std::string address_holder_text(const SocketAddr& holder);

class JoinRate {
 public:
  // A burst as large as a group behind one router joining at once, then two a second.
  static constexpr double BURST = 16;
  static constexpr double PER_SECOND = 2;
  // Addresses remembered at most; a bucket idle long enough to be full again is forgotten
  // first, and when none is, all are.
  static constexpr std::size_t CAPACITY = 4096;

  // Takes one join from the address's bucket; false when the address joins too often.
  bool take(const SocketAddr& from, std::uint64_t now_us);

  std::size_t remembered() const { return buckets_.size(); }

 private:
  void make_room(std::uint64_t now_us);

  std::unordered_map<SocketAddr, TokenBucket> buckets_;  // by address with the port zeroed
};

}  // namespace orvane
