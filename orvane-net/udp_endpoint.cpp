#include "orvane-net/udp_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "orvane-net/bind_address.h"

namespace orvane {

namespace {

template <typename Query>
void push_bounded(std::deque<Query>& queue, Query query) {
  if (queue.size() >= UdpEndpoint::MAX_QUEUED_QUERIES) {
    queue.pop_front();
  }
  queue.push_back(std::move(query));
}

}  // namespace

// Every buffer is one byte more than the largest packet, so an oversize datagram is seen
// as too big rather than cut to a valid size.
struct UdpEndpoint::RecvBatch {
  std::array<std::array<std::uint8_t, BUFFER_BYTES>, RECV_BATCH> buffers{};
  std::array<sockaddr_storage, RECV_BATCH> senders{};
  std::array<iovec, RECV_BATCH> parts{};
  std::array<mmsghdr, RECV_BATCH> messages{};
  std::size_t count = 0;  // datagrams read by the last call
  std::size_t next = 0;   // the next of them to hand out
  // The last call read fewer than it could: the socket was empty then, so once these are
  // handed out the drain is over without asking the system again.
  bool emptied = false;

  RecvBatch() {
    for (std::size_t i = 0; i < RECV_BATCH; ++i) {
      parts[i] = iovec{buffers[i].data(), buffers[i].size()};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
    }
  }

  // Reads up to RECV_BATCH datagrams: how many, or the system's error (none read).
  int fill(int fd) {
    for (std::size_t i = 0; i < RECV_BATCH; ++i) {
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_flags = 0;
      messages[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(RECV_BATCH), 0, nullptr);
    count = n > 0 ? static_cast<std::size_t>(n) : 0;
    next = 0;
    emptied = n > 0 && count < RECV_BATCH;
    return n;
  }
};

struct UdpEndpoint::SendScratch {
  std::vector<std::vector<std::uint8_t>> encoded;  // packets no connection built
  std::vector<iovec> parts;
  std::vector<sockaddr_storage> addresses;
  std::vector<mmsghdr> messages;
  std::vector<std::size_t> result_of;  // message -> index in the batch

  void clear(std::size_t size) {
    encoded.clear();
    parts.clear();
    addresses.clear();
    messages.clear();
    result_of.clear();
    // Reserved up front: the iovecs point into `encoded`, whose entries must not move.
    encoded.reserve(size);
  }
};

UdpEndpoint::UdpEndpoint(int fd)
    : fd_(fd), received_(std::make_unique<RecvBatch>()), sending_(std::make_unique<SendScratch>()) {}

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      received_(std::move(other.received_)),
      sending_(std::move(other.sending_)),
      info_queries_(std::move(other.info_queries_)),
      feed_queries_(std::move(other.feed_queries_)),
      bad_datagrams_(other.bad_datagrams_) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    received_ = std::move(other.received_);
    sending_ = std::move(other.sending_);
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
  const auto resolved = resolve_bind_address(address, SocketKind::Udp);
  if (!resolved) {
    return std::unexpected(resolved.error());
  }

  std::optional<IoError> last_error;
  for (const SocketAddr& candidate : *resolved) {
    sockaddr_storage storage{};
    const auto length = static_cast<socklen_t>(candidate.to_sockaddr(storage));
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
      last_error = IoError::os(errno);
      continue;
    }
    if (candidate.is_v6()) {
      // An IPv6 socket takes IPv6 only, so "[::]" and "0.0.0.0" are separate ports and
      // IPv4 peers never show up as mapped IPv6 addresses.
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        last_error = IoError::os(errno);
        ::close(fd);
        continue;
      }
    }
    // Best effort: a smaller buffer only means a burst may be dropped sooner.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
      last_error = IoError::os(errno);
      ::close(fd);
      continue;
    }
    return UdpEndpoint(fd);
  }
  return std::unexpected(last_error.value_or(IoError::invalid_input("could not resolve to any addresses")));
}

std::expected<std::optional<Incoming>, IoError> UdpEndpoint::recv() {
  RecvBatch& batch = *received_;
  for (;;) {
    if (batch.next == batch.count) {
      if (batch.emptied) {
        // One system call fewer a pass; what arrives meanwhile waits for the next drain.
        batch.emptied = false;
        return std::optional<Incoming>{};
      }
      if (batch.fill(fd_) < 0) {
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
      continue;
    }
    const std::size_t i = batch.next++;
    const msghdr& header = batch.messages[i].msg_hdr;
    const auto sender = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&batch.senders[i]),
                                                  static_cast<std::size_t>(header.msg_namelen));
    // A datagram longer than the buffer arrives cut to its size and fails to decode as too big.
    const std::span<const std::uint8_t> datagram(batch.buffers[i].data(),
                                                 std::min<std::size_t>(batch.messages[i].msg_len, BUFFER_BYTES));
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
  if (packet.built) {
    return send_raw_to(*packet.built, to);
  }
  auto bytes = encode_packet(packet);
  if (!bytes) {
    return std::unexpected(IoError::invalid_input(bytes.error()));
  }
  return send_raw_to(*bytes, to);
}

std::vector<std::expected<std::size_t, IoError>> UdpEndpoint::send_batch(std::span<const PacketTo> batch) {
  std::vector<std::expected<std::size_t, IoError>> results(batch.size(), std::size_t{0});
  SendScratch& scratch = *sending_;
  scratch.clear(batch.size());
  auto& [encoded, parts, addresses, messages, result_of] = scratch;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Packet& packet = *batch[i].packet;
    std::span<const std::uint8_t> bytes;
    if (packet.built) {
      bytes = *packet.built;
    } else {
      auto fresh = encode_packet(packet);
      if (!fresh) {
        results[i] = std::unexpected(IoError::invalid_input(fresh.error()));
        continue;
      }
      encoded.push_back(std::move(*fresh));
      bytes = encoded.back();
    }
    parts.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    addresses.emplace_back();
    const auto length = static_cast<socklen_t>(batch[i].to.to_sockaddr(addresses.back()));
    mmsghdr message{};
    message.msg_hdr.msg_namelen = length;
    messages.push_back(message);
    result_of.push_back(i);
  }
  // The vectors are complete, so the pointers into them stay put from here.
  for (std::size_t m = 0; m < messages.size(); ++m) {
    messages[m].msg_hdr.msg_name = &addresses[m];
    messages[m].msg_hdr.msg_iov = &parts[m];
    messages[m].msg_hdr.msg_iovlen = 1;
  }
  std::size_t m = 0;
  while (m < messages.size()) {
    const std::size_t count = std::min(messages.size() - m, SEND_BATCH);
    const int sent = ::sendmmsg(fd_, &messages[m], static_cast<unsigned>(count), 0);
    if (sent > 0) {
      for (std::size_t k = m; k < m + static_cast<std::size_t>(sent); ++k) {
        results[result_of[k]] = std::size_t{messages[k].msg_len};
      }
      m += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // The first message of the call failed: it gets the error, the rest go on.
      results[result_of[m]] = std::unexpected(IoError::os(sent < 0 ? errno : EIO));
      ++m;
    }
  }
  return results;
}

std::expected<std::size_t, IoError> UdpEndpoint::send_raw_to(std::span<const std::uint8_t> bytes,
                                                             const SocketAddr& to) {
  sockaddr_storage storage{};
  const auto length = static_cast<socklen_t>(to.to_sockaddr(storage));
  const std::size_t count = std::min<std::size_t>(bytes.size(), INT_MAX);
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), count, 0, reinterpret_cast<const sockaddr*>(&storage), length);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(IoError::os(errno));
    }
  }
}

std::expected<SocketAddr, IoError> UdpEndpoint::local_addr() const { return socket_local_addr(fd_); }

std::expected<SocketAddr, IoError> socket_local_addr(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  const auto addr =
      SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), static_cast<std::size_t>(length));
  if (!addr) {
    return std::unexpected(IoError::invalid_input("socket has no IP address"));
  }
  return *addr;
}

std::expected<std::size_t, IoError> UdpEndpoint::receive_buffer_bytes() const {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return static_cast<std::size_t>(bytes);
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
