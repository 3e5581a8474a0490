// The game server's one UDP socket: non-blocking receive of game packets with their
// senders, the info and feed side queries set aside in two bounded queues, and sends. It
// only moves bytes: what a datagram is, the protocol library decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvane-net/io_error.h"
#include "orvane-net/socket_addr.h"
#include "orvane-proto/info.h"
#include "orvane-proto/packet.h"

namespace orvane {

// An info query and who asked it.
struct InfoQuery {
  std::uint32_t nonce = 0;
  SocketAddr addr;
  bool operator==(const InfoQuery&) const = default;
};

// A feed query and who asked it; `after_id` is the highest feed entry id the asker has.
struct FeedQuery {
  std::uint32_t nonce = 0;
  std::uint32_t after_id = 0;
  SocketAddr addr;
  bool operator==(const FeedQuery&) const = default;
};

// A decoded game packet and the address it came from.
struct Incoming {
  Packet packet;
  SocketAddr from;
};

class UdpEndpoint {
 public:
  // Receive buffer: one byte more than the largest packet, so that an oversize datagram
  // is seen as too big rather than cut to a valid size.
  static constexpr std::size_t BUFFER_BYTES = MAX_PACKET_BYTES + 1;
  // Each side-query queue keeps at most this many, the newest.
  static constexpr std::size_t MAX_QUEUED_QUERIES = 64;
  // Datagrams taken from the system in one call at most; they are handed out one by one,
  // in the order they arrived.
  static constexpr std::size_t RECV_BATCH = 32;
  // Datagrams given to the system in one call at most when sending a batch.
  static constexpr std::size_t SEND_BATCH = 64;
  // The socket's receive buffer asked for at open: room for a burst from every player
  // while the loop ticks or sleeps. The system may grant less.
  static constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

  // Binds "host:port" (IPv4 "0.0.0.0:7777", IPv6 "[::]:7777" or a host name), trying the
  // resolved addresses in order; the first bind that succeeds is kept.
  static std::expected<UdpEndpoint, IoError> open(std::string_view address);

  UdpEndpoint(UdpEndpoint&& other) noexcept;
  UdpEndpoint& operator=(UdpEndpoint&& other) noexcept;
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  ~UdpEndpoint();

  // The next game packet with its sender; none when the socket would block, or when the
  // last read from the system found it emptied. Side queries are queued and other
  // undecodable datagrams counted on the way.
  std::expected<std::optional<Incoming>, IoError> recv();

  // Encodes and sends one packet; a packet that cannot be encoded sends nothing and is an
  // InvalidInput error carrying the codec's error. Returns the bytes sent. A packet that its
  // connection built is sent as the bytes it was built from.
  std::expected<std::size_t, IoError> send_to(const Packet& packet, const SocketAddr& to);

  // A packet to send (not owned) and where to.
  struct PacketTo {
    const Packet* packet = nullptr;
    SocketAddr to;
  };
  // Sends every packet as send_to does, in order, in as few system calls as the platform
  // allows; for each, the bytes sent or its error. A packet that fails does not hold back
  // the ones behind it.
  std::vector<std::expected<std::size_t, IoError>> send_batch(std::span<const PacketTo> batch);

  // Sends ready-made bytes as one datagram (info and feed replies).
  std::expected<std::size_t, IoError> send_raw_to(std::span<const std::uint8_t> bytes, const SocketAddr& to);

  // The address the socket is bound to (with the port the system chose for port 0).
  std::expected<SocketAddr, IoError> local_addr() const;
  // What the system granted for the socket's receive buffer, in bytes.
  std::expected<std::size_t, IoError> receive_buffer_bytes() const;

  // Takes every queued query, oldest first, leaving the queue empty.
  std::vector<InfoQuery> take_info_queries();
  std::vector<FeedQuery> take_feed_queries();

  const std::deque<InfoQuery>& info_queries() const { return info_queries_; }
  const std::deque<FeedQuery>& feed_queries() const { return feed_queries_; }

  // Datagrams that were neither a game packet nor a side query.
  std::uint64_t bad_datagrams() const { return bad_datagrams_; }

 private:
  struct RecvBatch;
  struct SendScratch;

  explicit UdpEndpoint(int fd);
  void set_aside(const Datagram& datagram, const SocketAddr& from);

  int fd_ = -1;
  // Buffers of the datagrams read in one call and the next to hand out; behind a pointer so
  // the system's message headers keep pointing into it when the endpoint moves.
  std::unique_ptr<RecvBatch> received_;
  // What a batch send fills, kept for the next so that a send allocates nothing new.
  std::unique_ptr<SendScratch> sending_;
  std::deque<InfoQuery> info_queries_;
  std::deque<FeedQuery> feed_queries_;
  std::uint64_t bad_datagrams_ = 0;
};

// The address a UDP socket is bound to (with the port the system chose for port 0).
std::expected<SocketAddr, IoError> socket_local_addr(int fd);

}  // namespace orvane
