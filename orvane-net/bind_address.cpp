/*
 * Turns a "host:port" text into socket addresses by checking the port first and then asking the
 * system resolver, which may block on a host name.
 */
#include "orvane-net/bind_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "orvane-base/text.h"

namespace orvane {

namespace {

// Digits only, at most five of them.
bool is_port_number(std::string_view text) {
  // The length cap also refuses zero-padded text such as "000080", whose value would fit.
  return text.size() <= 5 && parse_digits_as<std::uint16_t>(text).has_value();
}

}  // namespace

std::expected<std::vector<SocketAddr>, IoError> resolve_bind_address(std::string_view text, SocketKind kind) {
  const auto parts = split_host_port(text);
  if (!parts) {
    return std::unexpected(IoError::invalid_input("invalid socket address"));
  }
  if (!is_port_number(parts->port)) {
    return std::unexpected(IoError::invalid_input("invalid port value"));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = kind == SocketKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_protocol = kind == SocketKind::Udp ? IPPROTO_UDP : IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // getaddrinfo needs null-terminated strings, which a string_view does not promise.
  const std::string host(parts->host);
  const std::string port(parts->port);
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(IoError::resolve(rc));
  }
  std::vector<SocketAddr> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (auto address = SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) {
      addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(found);
  // Entries that from_sockaddr cannot convert were skipped, so a successful lookup can still leave
  // nothing; the resolver's list is already freed on both paths.
  if (addresses.empty()) {
    return std::unexpected(IoError::invalid_input("could not resolve to any addresses"));
  }
  return addresses;
}

}  // namespace orvane
