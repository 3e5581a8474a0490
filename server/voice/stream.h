// One voice connection's byte stream: TLS over an accepted, non-blocking TCP socket. The TLS
// engine runs on memory buffers, so every read and write here returns at once; encrypted
// bytes wait in `out` until the socket takes them, and never more than MAX_UNSENT of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "orvane-voice/messages.h"
#include "server/voice/io_error.h"
#include "server/voice/state.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace orvane {

// The most decrypted bytes held before they are split into frames.
inline constexpr std::size_t MAX_UNREAD = 524'288;
// The piece size in which bytes are received and decrypted.
inline constexpr std::size_t READ_CHUNK = 16'384;
// The most bytes that may wait to be sent to one client: a client that does not read fills
// this and its connection ends, instead of the server's memory growing.
inline constexpr std::size_t MAX_UNSENT = 65'536;
// The longest flush before closing, and the pause between its tries.
inline constexpr std::chrono::seconds CLOSE_FLUSH{2};
inline constexpr std::chrono::milliseconds FLUSH_PAUSE{5};

class VoiceStream {
 public:
  // Takes the socket (closed with the stream): no-delay, non-blocking, and a TLS server
  // connection made from `context`. `now` starts the silence count.
  static std::expected<std::unique_ptr<VoiceStream>, VoiceError> make(int socket, SSL_CTX* context, VoiceInstant now);
  VoiceStream(const VoiceStream&) = delete;
  VoiceStream& operator=(const VoiceStream&) = delete;
  // Closes the socket without a closing alert.
  ~VoiceStream();

  // Everything available without blocking, as complete messages (possibly none). Errors: the
  // socket's, TLS ("kind other"), frames ("message of N bytes", "malformed protobuf"), "too
  // much unread data", and "closed" once the client ended its side and no message is left.
  std::expected<std::vector<MumbleMessage>, VoiceError> read_messages(VoiceInstant now);

  // Puts the whole frame into the TLS connection (before the handshake has finished it waits
  // in plain form); fails, writing nothing, when the unsent bytes would pass MAX_UNSENT.
  std::expected<void, VoiceError> write_message(const MumbleMessage& message);
  // write_message, then flush.
  std::expected<void, VoiceError> send_message(const MumbleMessage& message);
  // Hands waiting bytes to the socket until none wait or it would block.
  std::expected<void, VoiceError> flush();
  // Flushes while bytes wait, pausing between tries, for at most CLOSE_FLUSH, or until
  // `give_up` (when given) says so.
  std::expected<void, VoiceError> flush_before_close(const std::function<bool()>& give_up = {});

  // Bytes waiting to be sent, encrypted or (before the handshake) plain.
  std::size_t unsent() const;
  VoiceInstant last_received() const { return last_received_; }
  bool handshake_done() const;
  bool eof() const { return eof_; }

 private:
  VoiceStream(int socket, SSL* ssl, VoiceInstant now);
  // Moves what the TLS engine produced into `out_`.
  void take_tls_output();
  // Feeds received bytes to the TLS engine and decrypts what it can.
  std::expected<void, VoiceError> take_tls_input(const std::uint8_t* data, std::size_t size);
  // Once the handshake is done, encrypts what was written before it.
  std::expected<void, VoiceError> write_plain(const std::vector<std::uint8_t>& frame);

  int socket_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> unread_;  // decrypted bytes not yet split into frames
  std::vector<std::uint8_t> early_;   // plain frames written before the handshake finished
  std::vector<std::uint8_t> out_;     // encrypted bytes; out_[out_sent_..] wait for the socket
  std::size_t out_sent_ = 0;
  VoiceInstant last_received_;
  bool eof_ = false;
  bool close_alert_ = false;
};

}  // namespace orvane
