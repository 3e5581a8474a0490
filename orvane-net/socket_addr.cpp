/*
 * Converts IPv4 and IPv6 socket addresses between three forms: the SocketAddr value, numeric text
 * and the system's sockaddr structs. The parsing and sockaddr readers build their results through
 * the v4 and v6 factories, so a value starts from default, zeroed fields and only the fields its
 * family uses are set. Inside the value the address bytes stay in network order, while port and
 * flow information are in host order and are swapped only at the sockaddr boundary.
 */
#include "orvane-net/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <concepts>
#include <cstring>

#include "orvane-base/text.h"

namespace orvane {

namespace {

// A decimal number that fits in T, digits only, at most ten of them.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  // Ten digits are enough for the largest 32-bit value, 4294967295; longer text is refused even
  // when it only has leading zeros.
  if (text.size() > 10) {
    return std::nullopt;
  }
  return parse_digits_as<T>(text);
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr addr;
  addr.family_ = Family::V4;
  // The other 12 bytes stay zero. Equality, ordering, same_ip and hash read the whole array, so
  // two equal IPv4 addresses depend on that zero tail to match.
  std::memcpy(addr.ip_.data(), ip.data(), 4);
  addr.port_ = port;
  return addr;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) {
  SocketAddr addr;
  addr.family_ = Family::V6;
  addr.ip_ = ip;
  addr.port_ = port;
  addr.flowinfo_ = flowinfo;
  addr.scope_id_ = scope_id;
  return addr;
}

std::optional<HostPort> split_host_port(std::string_view text) {
  // The last colon is the separator, so "[::1]:5" splits after the bracket. "[::1]" without a port
  // splits inside the brackets into "[:" and "1]", and parse then refuses the port.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  HostPort parts{text.substr(0, colon), text.substr(colon + 1)};
  // The size test keeps front() and back() off an empty host, as in ":80".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.bracketed = true;
  }
  return parts;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return fmt::format("{}:{}", host, port);
  return fmt::format("[{}]:{}", host, port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  const auto parts = split_host_port(text);
  if (!parts) {
    return std::nullopt;
  }
  const auto port = parse_decimal<std::uint16_t>(parts->port);
  if (!port) {
    return std::nullopt;
  }
  std::string_view host = parts->host;
  // Brackets alone select IPv6. "::1:5" splits into "::1" and "5" but is then tried as IPv4 and
  // refused.
  if (parts->bracketed) {
    std::uint32_t scope = 0;
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      // The scope has to be a number, so "[fe80::1%2]:5" gives scope 2 while an interface name
      // after the percent sign is refused.
      const auto parsed = parse_decimal<std::uint32_t>(host.substr(percent + 1));
      if (!parsed) {
        return std::nullopt;
      }
      scope = *parsed;
      host = host.substr(0, percent);
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string host_text(host);
    std::array<std::uint8_t, 16> ip{};
    if (inet_pton(AF_INET6, host_text.c_str(), ip.data()) != 1) {
      return std::nullopt;
    }
    return v6(ip, *port, 0, scope);
  }
  const std::string host_text(host);
  std::array<std::uint8_t, 4> ip{};
  if (inet_pton(AF_INET, host_text.c_str(), ip.data()) != 1) {
    return std::nullopt;
  }
  return v4(ip, *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, std::size_t length) {
  if (addr == nullptr) {
    return std::nullopt;
  }
  // The length must cover the family's whole struct before it is copied. Copying into a local also
  // avoids reading through a pointer that may not be aligned for that struct.
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return v4(ip, ntohs(in.sin_port));
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    return v6(ip, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

std::size_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the bytes beyond the smaller family struct too, so the caller gets no leftover data.
  std::memset(&out, 0, sizeof out);
  if (family_ == Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, ip_.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

bool SocketAddr::same_ip(const SocketAddr& other) const { return family_ == other.family_ && ip_ == other.ip_; }

std::string SocketAddr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family_ == Family::V4) {
    inet_ntop(AF_INET, ip_.data(), text, sizeof text);
    return join_host_port(text, port_);
  }
  inet_ntop(AF_INET6, ip_.data(), text, sizeof text);
  if (scope_id_ != 0) {
    return join_host_port(fmt::format("{}%{}", text, scope_id_), port_);
  }
  return join_host_port(text, port_);
}

std::size_t SocketAddr::hash() const {
  // FNV-1a over every compared field.
  std::uint64_t h = 1469598103934665603ULL;
  // Feeds the low bytes in, lowest first, so the result does not depend on the machine's byte
  // order: port 7777 (0x1E61) goes in as 0x61, then 0x1E. A field added to the comparison may be
  // left out here, but one that is not compared must not be mixed in, or equal addresses would
  // hash differently.
  const auto mix = [&h](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (value >> (8 * i)) & 0xFF;
      h *= 1099511628211ULL;
    }
  };
  mix(static_cast<std::uint64_t>(family_), 1);
  for (std::uint8_t b : ip_) {
    mix(b, 1);
  }
  mix(port_, 2);
  mix(flowinfo_, 4);
  mix(scope_id_, 4);
  return static_cast<std::size_t>(h);
}

std::string to_string(const SocketAddr& addr) { return addr.to_string(); }

}  // namespace orvane
