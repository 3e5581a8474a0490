/*
 * Plays a game client for tests, either by handing packets over in memory or by talking UDP to a
 * server through a loopback socket. Outgoing bodies become packets in one place, which stamps them
 * through the connection once there is one. Incoming packets from both routes end in take, which
 * keeps the nonce, the connection, the undelivered events and the latest body of each kind. Over
 * UDP, connect must come before any send or receive, and join then runs the handshake until the
 * server answers or time runs out.
 */
#include "testing/fake_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "orvane-net/udp_endpoint.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, rounded down, so with 0.4 ms to go this gives 0 and recv reports a
// timeout. The cap keeps the value within int without shortening longer waits, since recv loops
// after each poll: 150 s are waited as 60, 60 and 30.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

// ---- TestSocket ----

std::expected<TestSocket, IoError> TestSocket::open(SocketAddr::Family family) {
  const bool v6 = family == SocketAddr::Family::V6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(IoError::os(errno));
  }
  // The descriptor gets its owner before bind, so the error return below closes it too.
  TestSocket socket(fd);
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  // Port 0 lets the system choose a free port; local_addr reads the chosen one back.
  const SocketAddr local = v6 ? SocketAddr::v6(loopback6, 0) : SocketAddr::v4({127, 0, 0, 1}, 0);
  sockaddr_storage storage{};
  const auto length = static_cast<socklen_t>(local.to_sockaddr(storage));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return socket;
}

// The source is left with -1, which the destructor skips, so just one object closes the
// descriptor.
TestSocket::TestSocket(TestSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

TestSocket::~TestSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> TestSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  sockaddr_storage storage{};
  const auto length = static_cast<socklen_t>(to.to_sockaddr(storage));
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&storage), length);
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

std::expected<std::optional<TestSocket::Datagram>, IoError> TestSocket::recv(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Larger than any UDP payload, so no datagram is cut short. The size is set on each call because
  // a move may have taken the buffer away.
  buffer_.resize(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // Reading comes before waiting, so a timeout of zero still picks up a datagram that is already
    // queued.
    const ssize_t n =
        ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n >= 0) {
      const auto sender =
          SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), static_cast<std::size_t>(from_length));
      if (!sender) continue;
      std::vector<std::uint8_t> bytes(buffer_.begin(), buffer_.begin() + n);
      return std::optional<Datagram>(Datagram{std::move(bytes), *sender});
    }
    const int error = errno;
    // A refusal or reset here stems from an earlier send, not from this read. Reporting it clears
    // it, so the next pass can read on.
    if (error == EINTR || error == ECONNREFUSED || error == ECONNRESET) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(IoError::os(error));
    const int wait_ms = millis_until(deadline);
    if (wait_ms == 0) return std::optional<Datagram>{};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

std::expected<SocketAddr, IoError> TestSocket::local_addr() const { return socket_local_addr(fd_); }

// ---- FakeClient, in-process ----

FakeClient::FakeClient(ClientIdentity identity) : identity_(std::move(identity)) {}

// The proof needs both a password and a nonce, so a hello sent before any Challenge goes out
// without one. Calling this again after take has stored the nonce gives the full hello.
Hello FakeClient::hello_body() const {
  Hello hello;
  hello.name = identity_.name;
  if (nonce_ && !identity_.password.empty()) {
    hello.proof = password_proof(identity_.password, *nonce_);
  }
  hello.version = identity_.version;
  hello.exe_sha256 = identity_.exe_sha256;
  return hello;
}

Packet FakeClient::packet(Body body) {
  if (connection_) {
    return connection_->build_packet(std::move(body));
  }
  Packet p;  // before a connection: all-zero header
  p.body = std::move(body);
  return p;
}

// A body that cannot be encoded gives an empty vector, where send would return an error.
std::vector<std::uint8_t> FakeClient::datagram(Body body) {
  auto bytes = encode_packet(packet(std::move(body)));
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

bool FakeClient::queue_event(ReliableEvent event) {
  if (!connection_) return false;
  connection_->queue_event(std::move(event));
  return true;
}

bool FakeClient::take(Packet packet) {
  if (const auto* challenge = std::get_if<Challenge>(&packet.body)) {
    nonce_ = challenge->nonce;
  }
  // A repeated Welcome with the same token must not replace the connection, as that would throw
  // away its state; it goes through receive below like other packets.
  if (std::holds_alternative<Welcome>(packet.body) && (!connection_ || connection_->token() != packet.token)) {
    connection_.emplace(packet.token);
    // What the old connection had not delivered is gone with it.
  }
  // Read now, because the body is moved out on either path below.
  const std::size_t kind = body_kind(packet.body);
  // Packets outside the connection, such as a Challenge before the Welcome, skip its checks and
  // simply replace the latest body of their kind.
  if (!connection_ || packet.token != connection_->token()) {
    latest_[kind] = std::move(packet.body);
    return true;
  }
  auto received = connection_->receive(std::move(packet));
  if (!received) return false;
  // Events are kept even from a packet that is not the newest; only the latest body depends on
  // that.
  for (auto& e : received->events) events_.push_back(std::move(e));
  if (received->newest) latest_[kind] = std::move(received->body);
  return true;
}

bool FakeClient::take_datagram(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_packet(bytes);
  if (!decoded) return false;
  return take(std::move(*decoded));
}

// Gives 0 until a Welcome has been taken.
std::uint8_t FakeClient::id() const {
  const Welcome* welcome = latest<Welcome>();
  return welcome ? welcome->id : 0;
}

std::vector<ReliableEvent> FakeClient::take_events() { return std::exchange(events_, {}); }

// ---- FakeClient, over UDP ----

std::expected<void, IoError> FakeClient::connect(const SocketAddr& server) {
  auto socket = TestSocket::open(server.family());
  if (!socket) return std::unexpected(socket.error());
  auto local = socket->local_addr();
  if (!local) return std::unexpected(local.error());
  socket_.emplace(std::move(*socket));
  server_ = server;
  addr_ = *local;
  raw_inbox_.clear();
  return {};
}

std::expected<void, IoError> FakeClient::send(Body body) {
  const Packet p = packet(std::move(body));
  auto bytes = encode_packet(p);
  if (!bytes) return std::unexpected(IoError::invalid_input(bytes.error()));
  return send_raw(*bytes);
}

std::expected<void, IoError> FakeClient::send_raw(std::span<const std::uint8_t> bytes) {
  if (!socket_ || !server_) return std::unexpected(IoError::invalid_input("not connected"));
  return socket_->send_to(bytes, *server_);
}

// Datagrams from other senders are dropped. The deadline is a fixed point in time, so such strays
// cannot lengthen the wait. An empty optional means time ran out.
std::expected<std::optional<std::vector<std::uint8_t>>, IoError> FakeClient::next_from_server(
    Clock::time_point deadline) {
  if (!socket_ || !server_) return std::unexpected(IoError::invalid_input("not connected"));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto got = socket_->recv(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<std::vector<std::uint8_t>>{};
    auto& [bytes, from] = **got;
    if (from == *server_) return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
  }
}

std::expected<std::optional<Packet>, IoError> FakeClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = next_from_server(deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<Packet>{};
    auto decoded = decode_packet(**got);
    if (!decoded) {
      // Kept for receive_raw, which hands these out first, in order of arrival.
      raw_inbox_.push_back(std::move(**got));
      continue;
    }
    // take moves the body away, so the caller's packet is copied first. It is returned even when
    // take rejects it.
    Packet copy = *decoded;
    take(std::move(*decoded));
    return std::optional<Packet>(std::move(copy));
  }
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> FakeClient::receive_raw(
    std::chrono::milliseconds timeout) {
  if (!raw_inbox_.empty()) {
    auto front = std::move(raw_inbox_.front());
    raw_inbox_.pop_front();
    return std::optional<std::vector<std::uint8_t>>(std::move(front));
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = next_from_server(deadline);
    if (!got || !*got) return got;
    auto decoded = decode_packet(**got);
    if (!decoded) return got;
    // Packets that decode are not returned but still update the client, so waiting for raw bytes
    // loses no events.
    take(std::move(*decoded));
  }
}

std::expected<std::optional<Body>, IoError> FakeClient::join(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto sent = send(hello_body()); !sent) return std::unexpected(sent.error());
  for (;;) {
    // One deadline covers the whole handshake: with a timeout of 1000 ms, a Challenge after 300 ms
    // leaves at most 700 for the rest.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<Body>{};
    auto got = receive(left);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<Body>{};
    const Body& body = (*got)->body;
    if (std::holds_alternative<Welcome>(body) || std::holds_alternative<Refuse>(body)) {
      return std::optional<Body>(body);
    }
    if (std::holds_alternative<Challenge>(body)) {
      // Without a password no proof can be made, so the Challenge itself is the result.
      if (identity_.password.empty()) return std::optional<Body>(body);
      // receive has already passed the Challenge to take, so this hello carries the proof for its
      // nonce.
      if (auto sent = send(hello_body()); !sent) return std::unexpected(sent.error());
    }
  }
}

State state_at(double x, std::uint64_t client_time) {
  State state;
  state.client_time = client_time;
  state.state.x = x;
  state.state.z = 30;
  return state;
}

// Null stands for every outcome but a Welcome, be it a socket error, a timeout or a Refuse; a test
// that needs the reason calls connect and join itself.
std::unique_ptr<FakeClient> join_loopback(const std::string& name, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
  ClientIdentity identity;
  identity.name = name;
  auto client = std::make_unique<FakeClient>(identity);
  if (!client->connect(SocketAddr::v4({127, 0, 0, 1}, port))) return nullptr;
  auto reply = client->join(timeout);
  if (!reply || !*reply || !std::holds_alternative<Welcome>(**reply)) return nullptr;
  return client;
}

}  // namespace orvane
