// A socket address as a value: IPv4 or IPv6 address with its port, comparable,
// ordered and hashable, with the standard text form ("127.0.0.1:7777", "[::1]:7777").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

struct sockaddr;
struct sockaddr_storage;

namespace orvane {

// "host:port" split at its last colon; a host standing in square brackets ("[::1]:5") is
// given without them. Nothing when there is no colon. Neither part is checked.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view text);
// The "host:port" text that split_host_port reads back: a host holding a colon (an IPv6
// address) stands in square brackets unless it already does.
std::string join_host_port(std::string_view host, std::uint16_t port);

class SocketAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0:0.
  SocketAddr() = default;

  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0);

  // Reads the numeric text form: "1.2.3.4:5" or "[::1]:5" (a "%scope" number may follow
  // the IPv6 address inside the brackets). Host names do not parse.
  static std::optional<SocketAddr> parse(std::string_view text);

  // From a system address; none when its family is neither IPv4 nor IPv6.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, std::size_t length);

  // Fills a system address; returns its length.
  std::size_t to_sockaddr(sockaddr_storage& out) const;

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // The address bytes: the first 4 for IPv4, all 16 for IPv6.
  const std::array<std::uint8_t, 16>& ip_bytes() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t flowinfo() const { return flowinfo_; }
  std::uint32_t scope_id() const { return scope_id_; }

  // Same family and the same IP address; the port and IPv6 flow and scope are ignored.
  bool same_ip(const SocketAddr& other) const;

  // The standard text form, e.g. "127.0.0.1:7777", "[::1]:7777", "[fe80::1%2]:7777".
  std::string to_string() const;

  // Whole-address comparison: family, address, port, and for IPv6 flow information and
  // scope id. IPv4 addresses order before IPv6 ones.
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;

  std::size_t hash() const;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

std::string to_string(const SocketAddr& addr);

}  // namespace orvane

template <>
struct std::hash<orvane::SocketAddr> {
  std::size_t operator()(const orvane::SocketAddr& addr) const noexcept { return addr.hash(); }
};

// Lets fmt print a socket address in its standard text form.
template <>
struct fmt::formatter<orvane::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const orvane::SocketAddr& addr, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(addr.to_string(), ctx);
  }
};
