#include "orvane-net/udp_endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace orvane {

namespace {

template <typename Query>
void push_bounded(std::deque<Query>& queue, Query query) {
  if (queue.size() >= UdpEndpoint::MAX_QUEUED_QUERIES) {
    queue.pop_front();
  }
  queue.push_back(std::move(query));
}

// Splits "host:port" at its last colon; the host may stand in square brackets.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

bool is_port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

UdpEndpoint::UdpEndpoint(int fd) : fd_(fd), buffer_(BUFFER_BYTES, 0) {}

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      info_queries_(std::move(other.info_queries_)),
      feed_queries_(std::move(other.feed_queries_)),
      bad_datagrams_(other.bad_datagrams_) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    info_queries_ = std::move(other.info_queries_);
    feed_queries_ = std::move(other.feed_queries_);
    bad_datagrams_ = other.bad_datagrams_;
  }
  return *this;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<UdpEndpoint, IoError> UdpEndpoint::open(std::string_view address) {
  const auto parts = split_host_port(address);
  if (!parts) {
    return std::unexpected(IoError::invalid_input("invalid socket address"));
  }
  if (!is_port_number(parts->port)) {
    return std::unexpected(IoError::invalid_input("invalid port value"));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(IoError::resolve(rc));
  }

  std::optional<IoError> last_error;
  int bound = -1;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
      continue;
    }
    const int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
      last_error = IoError::os(errno);
      continue;
    }
    if (ai->ai_family == AF_INET6) {
      // An IPv6 socket takes IPv6 only, so "[::]" and "0.0.0.0" are separate ports and
      // IPv4 peers never show up as mapped IPv6 addresses.
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        last_error = IoError::os(errno);
        ::close(fd);
        continue;
      }
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = IoError::os(errno);
      ::close(fd);
      continue;
    }
    bound = fd;
    break;
  }
  ::freeaddrinfo(found);

  if (bound < 0) {
    if (last_error) {
      return std::unexpected(*last_error);
    }
    return std::unexpected(IoError::invalid_input("could not resolve to any addresses"));
  }
  return UdpEndpoint(bound);
}

std::expected<std::optional<Incoming>, IoError> UdpEndpoint::recv() {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return std::optional<Incoming>{};
      }
      // EINTR: nothing was read. A refused or reset "connection" is the system passing
      // on an unreachable port for an earlier send: it says nothing about this socket.
      if (error == EINTR || error == ECONNREFUSED || error == ECONNRESET) {
        continue;
      }
      return std::unexpected(IoError::os(error));
    }
    const auto sender = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from),
                                                  static_cast<std::size_t>(from_length));
    const std::span<const std::uint8_t> datagram(buffer_.data(), static_cast<std::size_t>(n));
    if (!sender) {
      ++bad_datagrams_;
      continue;
    }
    Datagram classified = classify_datagram(datagram);
    if (auto* packet = std::get_if<Packet>(&classified)) {
      return std::optional<Incoming>(Incoming{std::move(*packet), *sender});
    }
    set_aside(classified, *sender);
  }
}

void UdpEndpoint::set_aside(const Datagram& datagram, const SocketAddr& from) {
  if (const auto* feed = std::get_if<FeedRequest>(&datagram)) {
    push_bounded(feed_queries_, FeedQuery{feed->nonce, feed->after_id, from});
  } else if (const auto* info = std::get_if<InfoRequest>(&datagram)) {
    push_bounded(info_queries_, InfoQuery{info->nonce, from});
  } else {
    ++bad_datagrams_;
  }
}

std::expected<std::size_t, IoError> UdpEndpoint::send_to(const Packet& packet, const SocketAddr& to) {
  auto bytes = encode_packet(packet);
  if (!bytes) {
    return std::unexpected(IoError::invalid_input(bytes.error()));
  }
  return send_raw_to(*bytes, to);
}

std::expected<std::size_t, IoError> UdpEndpoint::send_raw_to(std::span<const std::uint8_t> bytes,
                                                             const SocketAddr& to) {
  sockaddr_storage storage{};
  const auto length = static_cast<socklen_t>(to.to_sockaddr(storage));
  const std::size_t count = std::min<std::size_t>(bytes.size(), INT_MAX);
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), count, 0,
                               reinterpret_cast<const sockaddr*>(&storage), length);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(IoError::os(errno));
    }
  }
}

std::expected<SocketAddr, IoError> UdpEndpoint::local_addr() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  const auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage),
                                              static_cast<std::size_t>(length));
  if (!addr) {
    return std::unexpected(IoError::invalid_input("socket has no IP address"));
  }
  return *addr;
}

std::vector<InfoQuery> UdpEndpoint::take_info_queries() {
  std::vector<InfoQuery> taken(std::make_move_iterator(info_queries_.begin()),
                               std::make_move_iterator(info_queries_.end()));
  info_queries_.clear();
  return taken;
}

std::vector<FeedQuery> UdpEndpoint::take_feed_queries() {
  std::vector<FeedQuery> taken(std::make_move_iterator(feed_queries_.begin()),
                               std::make_move_iterator(feed_queries_.end()));
  feed_queries_.clear();
  return taken;
}

}  // namespace orvane
