/*
 * Carries framed voice messages over TLS, with OpenSSL working on two memory buffers and only
 * `recv` and `send` touching the socket. Received bytes go through take_tls_input into `unread_`,
 * from which read_messages cuts whole messages. Outgoing frames are encrypted by write_plain,
 * moved by take_tls_output into `out_`, and leave in flush; frames written during the handshake
 * wait in `early_` first. The handshake advances only inside read_messages, so that must be called
 * even by an owner that only wants to send.
 */
#include "server/voice/stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace orvane {

namespace {

VoiceError tls_error(std::string_view what) { return {VoiceError::Kind::Other, openssl_error_text(what)}; }

// The text spells out MAX_UNSENT, so change the two together.
VoiceError unsent_limit_error() {
  return {VoiceError::Kind::WriteZero, "the client does not read: 64 KiB wait to be sent"};
}

}  // namespace

// Owns `socket` from the call on: each error return closes it too, so the caller must not.
std::expected<std::unique_ptr<VoiceStream>, VoiceError> VoiceStream::make(int socket, SSL_CTX* context,
                                                                          VoiceInstant now) {
  const int on = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    // Saved first because `close` may overwrite errno.
    const int error = errno;
    ::close(socket);
    return std::unexpected(os_voice_error(error));
  }
  // The loops in read_messages and flush end on EAGAIN; a blocking socket would hang them.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(socket);
    return std::unexpected(os_voice_error(error));
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    VoiceError error = tls_error("can't make a TLS connection");
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    ::close(socket);
    return std::unexpected(std::move(error));
  }
  // An empty input buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  // From here `ssl` owns both buffers, so SSL_free alone releases them; the error path above had
  // to free each one itself.
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<VoiceStream>(new VoiceStream(socket, ssl, now));
}

VoiceStream::VoiceStream(int socket, SSL* ssl, VoiceInstant now) : socket_(socket), ssl_(ssl), last_received_(now) {}

VoiceStream::~VoiceStream() {
  SSL_free(ssl_);
  ::close(socket_);
}

bool VoiceStream::handshake_done() const { return SSL_is_init_finished(ssl_) == 1; }

std::size_t VoiceStream::unsent() const { return out_.size() - out_sent_ + early_.size(); }

void VoiceStream::take_tls_output() {
  BIO* out = SSL_get_wbio(ssl_);
  std::array<std::uint8_t, READ_CHUNK> chunk;
  while (BIO_ctrl_pending(out) > 0) {
    const int n = BIO_read(out, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    out_.insert(out_.end(), chunk.begin(), chunk.begin() + n);
  }
}

std::expected<void, VoiceError> VoiceStream::write_plain(const std::vector<std::uint8_t>& frame) {
  // SSL_write has no defined result for zero bytes, and `early_` is often empty when the handshake
  // ends.
  if (frame.empty()) return {};
  ERR_clear_error();
  // The engine writes into memory, so a write takes the whole frame or fails.
  const int n = SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
  take_tls_output();
  if (n <= 0) return std::unexpected(tls_error("TLS write failed"));
  return {};
}

std::expected<void, VoiceError> VoiceStream::write_message(const MumbleMessage& message) {
  return write_mumble_message(
      [&](std::span<const std::uint8_t> frame) -> std::expected<void, VoiceError> {
        // Reaching the limit is allowed: with 65,000 bytes waiting, a frame of 536 passes and one
        // of 537 fails.
        if (unsent() + frame.size() > MAX_UNSENT) return std::unexpected(unsent_limit_error());
        if (!SSL_is_init_finished(ssl_)) {
          early_.insert(early_.end(), frame.begin(), frame.end());
          return {};
        }
        return write_plain(std::vector<std::uint8_t>(frame.begin(), frame.end()));
      },
      message);
}

std::expected<void, VoiceError> VoiceStream::send_message(const MumbleMessage& message) {
  if (auto written = write_message(message); !written) return written;
  return flush();
}

std::expected<void, VoiceError> VoiceStream::flush() {
  while (out_sent_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(socket_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Success here can leave bytes waiting; a later flush resumes at `out_sent_`.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(os_voice_error(errno));
    }
    out_sent_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  out_sent_ = 0;
  return {};
}

std::expected<void, VoiceError> VoiceStream::flush_before_close(const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + CLOSE_FLUSH;
  while (true) {
    if (auto flushed = flush(); !flushed) return flushed;
    // Running out of time also counts as success, so only unsent() tells whether everything left.
    if (out_sent_ >= out_.size() || std::chrono::steady_clock::now() >= deadline) return {};
    if (give_up && give_up()) return {};
    std::this_thread::sleep_for(FLUSH_PAUSE);
  }
}

std::expected<void, VoiceError> VoiceStream::take_tls_input(const std::uint8_t* data, std::size_t size) {
  // SSL_get_error also looks at the thread's error queue, where a stale entry would turn a
  // harmless WANT_READ into a failure.
  ERR_clear_error();
  BIO_write(SSL_get_rbio(ssl_), data, static_cast<int>(size));
  if (!SSL_is_init_finished(ssl_)) {
    const int done = SSL_do_handshake(ssl_);
    // Taken before the result is checked, since an unfinished handshake has a reply to send and a
    // failed one may have an alert. After a failure read_messages returns before its own flush, so
    // the alert needs another flush.
    take_tls_output();
    if (done <= 0) {
      const int reason = SSL_get_error(ssl_, done);
      if (reason == SSL_ERROR_WANT_READ) return {};
      return std::unexpected(tls_error("TLS handshake failed"));
    }
    // Emptying `early_` keeps unsent() from counting these bytes twice. They are encrypted before
    // any later frame, which keeps the order of writing.
    std::vector<std::uint8_t> early = std::exchange(early_, {});
    if (auto written = write_plain(early); !written) return written;
  }
  std::array<std::uint8_t, READ_CHUNK> chunk;
  // One received chunk can hold several TLS records, or the handshake's end plus data, so reading
  // goes on until the engine wants more.
  while (!close_alert_) {
    const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
    if (n > 0) {
      unread_.insert(unread_.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    const int reason = SSL_get_error(ssl_, n);
    if (reason == SSL_ERROR_WANT_READ) break;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      close_alert_ = true;
      break;
    }
    take_tls_output();
    return std::unexpected(tls_error("TLS error"));
  }
  // Reading can answer (key updates, alerts).
  take_tls_output();
  return {};
}

std::expected<std::vector<MumbleMessage>, VoiceError> VoiceStream::read_messages(VoiceInstant now) {
  std::array<std::uint8_t, READ_CHUNK> chunk;
  while (!eof_) {
    const ssize_t n = ::recv(socket_, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(os_voice_error(errno));
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (auto taken = take_tls_input(chunk.data(), static_cast<std::size_t>(n)); !taken) {
      return std::unexpected(taken.error());
    }
    last_received_ = now;
    // Parsing starts only after the loop, so a whole burst counts here, together with any partial
    // frame left from the last call.
    if (unread_.size() > MAX_UNREAD) {
      return std::unexpected(VoiceError{VoiceError::Kind::InvalidData, "too much unread data"});
    }
    // Nothing after the client's closing alert counts: its side has ended.
    if (close_alert_) eof_ = true;
  }
  // Sends handshake replies as well; without this the client would wait for them forever.
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  auto parsed = parse_mumble_frames(unread_);
  if (!parsed) return std::unexpected(VoiceError{VoiceError::Kind::InvalidData, to_string(parsed.error())});
  // An incomplete frame stays at the front for the next bytes to complete.
  unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
  // Messages that arrive together with the end are returned first; the next call then skips
  // receiving and reports "closed", even if part of a frame remains.
  if (parsed->messages.empty() && eof_) return std::unexpected(VoiceError{VoiceError::Kind::UnexpectedEof, "closed"});
  return std::move(parsed->messages);
}

}  // namespace orvane
