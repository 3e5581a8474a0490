// The running voice server: a TLS 1.2/1.3 configuration with the one certificate, a TCP
// listener, the "voice-accept" thread and one "voice-conn" thread per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvane-net/socket_addr.h"
#include "server/config.h"
#include "server/token_bucket.h"
#include "server/voice/certificate.h"
#include "server/voice/io_error.h"
#include "server/voice/state.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane {

// Connections served at once beyond the most voice users: room for sign-ins under way.
inline constexpr std::uint32_t EXTRA_VOICE_CONNECTIONS = 64;
// The pause of the accept loop after an accept error (out of descriptors, of memory).
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// What one address (an IPv4 address or an IPv6 /64, as the game's join rate counts them) may
// hold of the listener, so that a few addresses cannot keep everyone else out:
// connections from it that have not signed in yet (signed-in sessions do not count),
inline constexpr std::uint32_t MAX_WAITING_PER_ADDRESS = 8;
// new connections from it: a burst, then so many a second; beyond that they are closed at
// accept, before any TLS work,
inline constexpr double VOICE_CONNECT_BURST = 16;
inline constexpr double VOICE_CONNECTS_PER_SECOND = 2;
// and the time its TLS handshake may take (the sign-in wait then still counts from the
// connection's start).
inline constexpr std::chrono::seconds TLS_HANDSHAKE_LIMIT{5};
// Addresses remembered at once; idle ones are forgotten first.
inline constexpr std::size_t MAX_GUARDED_ADDRESSES = 4096;
// Refusals are logged at most once per address in this time, and at most
// MAX_REFUSAL_LINES of such lines in it altogether.
inline constexpr std::chrono::seconds REFUSAL_LINE_INTERVAL{60};
inline constexpr std::size_t MAX_REFUSAL_LINES = 32;

// Why the listener closed a new connection at once.
enum class VoiceRefusal : std::uint8_t { TooFast, TooManyWaiting };

// The listener's per-address bookkeeping: its connect rate, its connections that have not
// signed in yet, and when a refusal of it was last logged. Shared by the accept thread (which
// admits) and the connection threads (which release); one mutex, never held with another.
class VoiceAddressGuard {
 public:
  struct Decision {
    std::optional<VoiceRefusal> refusal;  // none: admitted, and waiting until released
    std::optional<std::string> line;      // the refusal's log line, when one is due
  };

  // A new connection from `peer` at `now_us`: admitted (counted as waiting), or refused.
  Decision admit(const SocketAddr& peer, std::uint64_t now_us);
  // An admitted connection signed in or ended: it no longer waits.
  void release(const SocketAddr& peer);

  // Connections from the address of `peer` admitted and not released.
  std::uint32_t waiting(const SocketAddr& peer) const;
  std::size_t remembered() const;

 private:
  struct Entry {
    TokenBucket connects{VOICE_CONNECT_BURST};
    std::uint32_t waiting = 0;
    std::optional<std::uint64_t> line_us;  // when a refusal of it was last logged
    std::uint64_t unlogged = 0;            // refusals since then
  };

  std::optional<std::string> refusal_line(const SocketAddr& holder, Entry& entry, VoiceRefusal refusal,
                                          std::uint64_t now_us);
  // Makes room for one more address; false when every remembered one has waiting connections.
  bool make_room(std::uint64_t now_us);

  mutable std::mutex mutex_;
  std::unordered_map<SocketAddr, Entry> entries_;  // by address holder; guarded by `mutex_`
  std::deque<std::uint64_t> recent_lines_;         // times of the lines logged in the last interval
};

// What a test or the load program puts in place of the defaults.
struct VoiceServerOptions {
  std::shared_ptr<const VoiceClock> clock;         // none: the steady clock
  std::function<void(const std::string&)> notice;  // none: standard error
  std::optional<std::uint32_t> max_connections;    // none: max_users + EXTRA_VOICE_CONNECTIONS
};

// The TLS server configuration: TLS 1.2 and 1.3, forward-secret AEAD suites, no client
// certificate, the certificate and its PKCS#8 key (a key that does not load or match fails).
std::expected<std::shared_ptr<SSL_CTX>, std::string> make_voice_tls_context(const VoiceCertificate& certificate);

// Builds the TLS configuration, binds the listener (backlog 128) and starts "voice-accept".
// Any failure leaves nothing running.
std::expected<VoiceServer, std::string> start_voice_server(const SocketAddr& address,
                                                           const VoiceCertificate& certificate, float default_range,
                                                           std::uint32_t max_users, VoiceServerOptions options = {});

// Start-up's voice server: the certificate from `folder`, the listener on "{bind}:{port}",
// the configuration's range and player limit as the most users.
std::expected<VoiceServer, std::string> start_configured_voice(const Config& config,
                                                               const std::filesystem::path& folder, std::uint16_t port);

// Sets `stop` and waits until every voice thread has ended or `deadline` passed; true when
// they all ended. Connections close without a message.
bool stop_voice_server(const VoiceServer& server, std::chrono::steady_clock::time_point deadline);

// The standard-error line of a connection that ended with `error`, or none for the quiet
// ends (reset, aborted, broken pipe, the stream's end).
std::optional<std::string> ended_connection_notice(const std::optional<SocketAddr>& peer, const VoiceError& error);

}  // namespace orvane
