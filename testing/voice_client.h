// A voice client for tests and load programs: TLS over a blocking TCP socket, frames written
// and read with the voice codec, every read under a deadline. It can also send what an
// ordinary client never would (raw bytes, oversize frames) and stop reading altogether.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane-net/socket_addr.h"
#include "orvane-voice/messages.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace orvane {

class VoiceTestClient {
 public:
  // Connects and finishes the TLS handshake within `timeout`. A `receive_buffer` above 0 sets
  // the socket's receive buffer before connecting (a client that never reads fills it soon).
  static std::expected<std::unique_ptr<VoiceTestClient>, std::string> connect(const SocketAddr& server,
                                                                              std::chrono::milliseconds timeout,
                                                                              int receive_buffer = 0);
  VoiceTestClient(const VoiceTestClient&) = delete;
  VoiceTestClient& operator=(const VoiceTestClient&) = delete;
  ~VoiceTestClient();

  // SHA-256 of the server's certificate, lowercase hexadecimal.
  const std::string& fingerprint() const { return fingerprint_; }

  bool send(const MumbleMessage& message);
  // Plain bytes into the TLS stream, framed or not.
  bool send_bytes(std::span<const std::uint8_t> bytes);

  // The next message; none at the deadline or once the server closed the connection.
  std::optional<MumbleMessage> next(std::chrono::milliseconds timeout);
  // The next message of type T, skipping others.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = next(left);
      if (!message) return std::nullopt;
      if (auto* wanted = std::get_if<T>(&*message)) return std::move(*wanted);
    }
  }
  // Reads (and drops) until the server closes the connection; false at the deadline.
  bool wait_closed(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }

  // Sends the TLS closing alert and shuts the socket's sending side.
  void close_cleanly();
  // Ends the connection with a reset.
  void reset();

 private:
  VoiceTestClient() = default;

  int socket_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string fingerprint_;
  std::vector<std::uint8_t> plain_;
  std::deque<MumbleMessage> parsed_;
  bool closed_ = false;
};

}  // namespace orvane
