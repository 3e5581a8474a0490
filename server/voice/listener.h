// The running voice server: a TLS 1.2/1.3 configuration with the one certificate, a TCP
// listener, the "voice-accept" thread and one "voice-conn" thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvane-net/socket_addr.h"
#include "server/config.h"
#include "server/voice/certificate.h"
#include "server/voice/io_error.h"
#include "server/voice/state.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane {

// Connections served at once beyond the most voice users: room for sign-ins under way.
inline constexpr std::uint32_t EXTRA_VOICE_CONNECTIONS = 64;
// The pause of the accept loop after an accept error (out of descriptors, of memory).
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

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
