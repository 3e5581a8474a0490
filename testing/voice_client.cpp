#include "testing/voice_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "orvane-base/platform.h"

namespace orvane {

namespace {

// Reads wake up this often to look at their deadline.
constexpr int READ_SLICE_MS = 20;

std::string hex_of(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::expected<std::unique_ptr<VoiceTestClient>, std::string> VoiceTestClient::connect(const SocketAddr& server,
                                                                                      std::chrono::milliseconds timeout,
                                                                                      int receive_buffer) {
  // TLS writes to a connection the server closed must fail, not end the program.
  ignore_sigpipe();
  std::unique_ptr<VoiceTestClient> client(new VoiceTestClient());
  sockaddr_storage storage{};
  const auto length = static_cast<socklen_t>(server.to_sockaddr(storage));
  client->socket_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->socket_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (receive_buffer > 0) {
    ::setsockopt(client->socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  timeval slice{0, READ_SLICE_MS * 1000};
  ::setsockopt(client->socket_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  timeval send_limit{10, 0};
  ::setsockopt(client->socket_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  if (::connect(client->socket_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  }
  client->context_ = SSL_CTX_new(TLS_client_method());
  if (client->context_ == nullptr) return std::unexpected("no TLS client context");
  SSL_CTX_set_verify(client->context_, SSL_VERIFY_NONE, nullptr);
  client->ssl_ = SSL_new(client->context_);
  SSL_set_fd(client->ssl_, client->socket_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ERR_clear_error();
    const int done = SSL_connect(client->ssl_);
    if (done == 1) break;
    const int reason = SSL_get_error(client->ssl_, done);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      return std::unexpected("TLS handshake failed");
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("TLS handshake timed out");
  }
  X509* cert = SSL_get1_peer_certificate(client->ssl_);
  if (cert != nullptr) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned digest_length = 0;
    X509_digest(cert, EVP_sha256(), digest.data(), &digest_length);
    client->fingerprint_ = hex_of(digest.data(), digest_length);
    X509_free(cert);
  }
  return client;
}

VoiceTestClient::~VoiceTestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  if (socket_ >= 0) ::close(socket_);
}

bool VoiceTestClient::send_bytes(std::span<const std::uint8_t> bytes) {
  if (closed_) return false;
  ERR_clear_error();
  return bytes.empty() ||
         SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool VoiceTestClient::send(const MumbleMessage& message) { return send_bytes(encode_mumble_frame(message)); }

std::optional<MumbleMessage> VoiceTestClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 16384> chunk;
  while (parsed_.empty()) {
    auto parsed = parse_mumble_frames(plain_);
    if (!parsed) {
      closed_ = true;
      return std::nullopt;
    }
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
    for (auto& message : parsed->messages) parsed_.push_back(std::move(message));
    if (!parsed_.empty() || closed_) break;
    ERR_clear_error();
    const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
    if (n > 0) {
      plain_.insert(plain_.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    const int reason = SSL_get_error(ssl_, n);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      closed_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (parsed_.empty()) return std::nullopt;
  MumbleMessage message = std::move(parsed_.front());
  parsed_.pop_front();
  return message;
}

bool VoiceTestClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)next(left);
  }
  return true;
}

void VoiceTestClient::close_cleanly() {
  SSL_shutdown(ssl_);
  ::shutdown(socket_, SHUT_WR);
}

void VoiceTestClient::reset() {
  linger abort{1, 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(socket_);
  socket_ = -1;
  closed_ = true;
}

}  // namespace orvane
