// A fake game client for tests: the codec and a Connection, no game. In-process it makes
// the packets a client would send and takes the server's packets back; with a UDP
// socket it talks to a running server over loopback, every wait with a deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-net/io_error.h"
#include "orvane-net/socket_addr.h"
#include "orvane-proto/events.h"
#include "orvane-proto/packet.h"
#include "orvane-proto/proof.h"
#include "orvane/version.h"

namespace orvane {

// The version of the programs under test, as a client of the same release says it.
inline constexpr Version OWN_VERSION{PROGRAM_VERSION_MAJOR, PROGRAM_VERSION_MINOR, PROGRAM_VERSION_PATCH};

// What a client says about itself when it joins.
struct ClientIdentity {
  std::string name;
  std::string password;  // empty: challenges are not answered, the proof stays zero
  Version version = OWN_VERSION;
  std::array<std::uint8_t, 32> exe_sha256{};
};

// A plain UDP socket on a loopback port chosen by the system: raw datagrams in and out.
class TestSocket {
 public:
  using Datagram = std::pair<std::vector<std::uint8_t>, SocketAddr>;

  // Binds port 0 of 127.0.0.1, or of ::1 for IPv6.
  static std::expected<TestSocket, IoError> open(SocketAddr::Family family = SocketAddr::Family::V4);

  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  ~TestSocket();

  std::expected<void, IoError> send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to);
  // The next datagram with its sender; none when the timeout passes first.
  std::expected<std::optional<Datagram>, IoError> recv(std::chrono::milliseconds timeout);
  std::expected<SocketAddr, IoError> local_addr() const;
  // The descriptor, for waiting on many sockets at once; the socket keeps owning it.
  int fd() const { return fd_; }

 private:
  explicit TestSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;  // one receive buffer for the socket's life
};

class FakeClient;

// A State at (x, 0, 30), stamped `client_time`: players placed along one line, as the relay's
// tests and load program place them.
State state_at(double x, std::uint64_t client_time);

// A client named `name` joined (no password) to the server on 127.0.0.1:`port`; none when it
// was not welcomed before the timeout.
std::unique_ptr<FakeClient> join_loopback(const std::string& name, std::uint16_t port,
                                          std::chrono::milliseconds timeout);

class FakeClient {
 public:
  explicit FakeClient(ClientIdentity identity);

  ClientIdentity& identity() { return identity_; }
  const ClientIdentity& identity() const { return identity_; }

  // ---- In-process ----

  // The address the client speaks from: a test hands it to the core with each packet.
  // 127.0.0.1:50000 until set; after connect() the socket's own address.
  const SocketAddr& addr() const { return addr_; }
  void set_addr(const SocketAddr& addr) { addr_ = addr; }

  // The Hello: the identity, with the proof for the last challenge when there is one and
  // a password to answer it with (else all zero).
  Hello hello_body() const;
  Packet hello() { return packet(hello_body()); }

  // The next packet to the server: through the connection once welcomed, otherwise with
  // an all-zero header and no events.
  Packet packet(Body body);
  // packet(), encoded; empty when it cannot be encoded.
  std::vector<std::uint8_t> datagram(Body body);

  // Queues a reliable event for the server; false before a Welcome gave a connection.
  bool queue_event(ReliableEvent event);

  // Takes one packet from the server. A Welcome with a token the client does not hold
  // starts a new connection; packets with the connection's token pass through it (false
  // for a duplicate or too old one); a Challenge's nonce is kept for the next Hello.
  bool take(Packet packet);
  // Decodes and takes one datagram; false when it is not a game packet or was dropped.
  bool take_datagram(std::span<const std::uint8_t> bytes);

  // Takes, in order, every entry of a list of addressed packets (anything with `packet`
  // and `to`, like the core's replies) that goes to addr(); returns how many were taken.
  template <typename List>
  std::size_t take_addressed(const List& outgoing) {
    std::size_t taken = 0;
    for (const auto& entry : outgoing) {
      if (entry.to == addr_ && take(entry.packet)) ++taken;
    }
    return taken;
  }

  // A Welcome has been taken.
  bool joined() const { return connection_.has_value(); }
  // The player id from the last Welcome; 0 before.
  std::uint8_t id() const;
  const std::optional<Connection>& connection() const { return connection_; }
  // The nonce of the last Challenge.
  const std::optional<std::array<std::uint8_t, 16>>& nonce() const { return nonce_; }

  // Every reliable event received, in delivery order.
  const std::vector<ReliableEvent>& events() const { return events_; }
  std::vector<ReliableEvent> take_events();
  // The received events of one kind, in order.
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  // The newest body of one kind taken so far (of the newest packet on the connection).
  template <typename T>
  const T* latest() const {
    const auto& body = latest_[T::kind];
    return body ? std::get_if<T>(&*body) : nullptr;
  }

  // ---- Over UDP ----

  // Opens a socket of the server's family and sends everything to `server` from then on.
  std::expected<void, IoError> connect(const SocketAddr& server);
  const std::optional<TestSocket>& socket() const { return socket_; }

  // Sends packet(body) to the server.
  std::expected<void, IoError> send(Body body);
  std::expected<void, IoError> send_raw(std::span<const std::uint8_t> bytes);

  // Takes and returns the next game packet from the server; none at the deadline.
  // Other datagrams from the server are kept for receive_raw.
  std::expected<std::optional<Packet>, IoError> receive(std::chrono::milliseconds timeout);
  // The next datagram from the server that is not a game packet (an info or feed reply);
  // game packets met on the way are taken. None at the deadline.
  std::expected<std::optional<std::vector<std::uint8_t>>, IoError> receive_raw(std::chrono::milliseconds timeout);

  // Receives until a packet with a body of kind T arrives; none at the deadline.
  template <typename T>
  std::expected<std::optional<T>, IoError> wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<T>{};
      auto got = receive(left);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::optional<T>{};
      if (const T* body = std::get_if<T>(&(*got)->body)) return std::optional<T>(*body);
    }
  }

  // Sends a Hello and answers challenges (while there is a password) until a Welcome or
  // a Refuse comes back; returns that body, the Challenge when there is no password to
  // answer it with, or none at the deadline.
  std::expected<std::optional<Body>, IoError> join(std::chrono::milliseconds timeout);

 private:
  // The next datagram from the server, none at the deadline.
  std::expected<std::optional<std::vector<std::uint8_t>>, IoError> next_from_server(
      std::chrono::steady_clock::time_point deadline);

  ClientIdentity identity_;
  SocketAddr addr_ = SocketAddr::v4({127, 0, 0, 1}, 50000);
  std::optional<Connection> connection_;
  std::optional<std::array<std::uint8_t, 16>> nonce_;
  std::vector<ReliableEvent> events_;
  std::array<std::optional<Body>, 12> latest_;  // by kind byte
  std::optional<TestSocket> socket_;
  std::optional<SocketAddr> server_;
  std::deque<std::vector<std::uint8_t>> raw_inbox_;
};

}  // namespace orvane
