#include "server/join_rate.h"

#include <algorithm>
#include <array>

namespace orvane {

SocketAddr address_holder(const SocketAddr& addr) {
  const auto& ip = addr.ip_bytes();
  if (addr.is_v4()) return SocketAddr::v4({ip[0], ip[1], ip[2], ip[3]}, 0);
  // An IPv4 peer seen by a socket that takes both families (::ffff:a.b.c.d) is that IPv4
  // address, not one /64 shared by every IPv4 peer.
  constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), ip.begin())) {
    return SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, 0);
  }
  std::array<std::uint8_t, 16> network{};
  std::copy_n(addr.ip_bytes().begin(), 8, network.begin());
  return SocketAddr::v6(network, 0);
}

std::string address_holder_text(const SocketAddr& holder) {
  // The text form without its port: "1.2.3.4:0" or "[2001:db8::]:0".
  const SocketAddr own = address_holder(holder);
  std::string text = own.to_string();
  text.erase(text.rfind(':'));
  if (own.is_v4()) return text;
  return text.substr(1, text.size() - 2) + "/64";
}

bool JoinRate::take(const SocketAddr& from, std::uint64_t now_us) {
  const SocketAddr key = address_holder(from);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= CAPACITY) make_room(now_us);
    found = buckets_.emplace(key, TokenBucket(BURST)).first;
  }
  return found->second.take(now_us, PER_SECOND, BURST);
}

void JoinRate::make_room(std::uint64_t now_us) {
  // A bucket untouched for this long has refilled: forgetting it changes nothing.
  constexpr auto refill_us = static_cast<std::uint64_t>(BURST / PER_SECOND * 1'000'000);
  std::erase_if(buckets_, [&](const auto& entry) {
    return now_us > entry.second.last_us && now_us - entry.second.last_us >= refill_us;
  });
  // Every address busy at once: start afresh rather than grow; each then has one burst.
  if (buckets_.size() >= CAPACITY) buckets_.clear();
}

}  // namespace orvane
