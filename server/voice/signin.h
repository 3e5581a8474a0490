// Sign-in of one voice connection: the server's Version, pings answered while it waits for
// the client's Authenticate, the one-time ticket taken from its password, a Reject with a
// fixed text or the welcome of the one proximity channel; then the session, and at its end
// the session's removal and the socket's close.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane-voice/messages.h"
#include "server/voice/io_error.h"
#include "server/voice/state.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane {

// The longest wait for the client's Authenticate, and the pause between looks.
inline constexpr std::chrono::seconds SIGN_IN_WAIT{15};
inline constexpr std::chrono::milliseconds SIGN_IN_POLL{10};
inline constexpr std::uint32_t VOICE_PROTOCOL_VERSION = 0x10400;
inline constexpr std::uint32_t VOICE_MAX_BANDWIDTH = 72000;
// Traverse, enter and speak.
inline constexpr std::uint32_t VOICE_PERMISSIONS = 14;
inline constexpr std::uint32_t REJECT_WRONG_USER_PW = 3;
inline constexpr std::uint32_t REJECT_SERVER_FULL = 6;

// A client that signed in: its session id and the queue its session loop writes from.
struct VoiceSignIn {
  std::uint32_t session = 0;
  std::shared_ptr<VoiceQueue> queue;
};

// Takes the state mutex: the ticket in `password` (white space around it trimmed) signs its
// player in, ending the player's older sessions, or the Reject to send.
std::variant<VoiceSignIn, mumble::Reject> authenticate_voice_user(const VoiceServer& server, std::string_view password);

// The server's greeting.
mumble::Version voice_server_version();

// What the listener asks of a connection that has not signed in yet.
class VoiceAdmission {
 public:
  virtual ~VoiceAdmission() = default;
  // Its place went to a newcomer: it ends at once, without a message.
  virtual bool evicted() const = 0;
  // Just before its ticket is checked: from then on it keeps its place. False when it already
  // lost it.
  virtual bool begin_sign_in() = 0;
  // Its ticket was refused: it may lose its place again while the Reject goes out.
  virtual void sign_in_refused() = 0;
};

// The body of a connection thread: owns and always closes `socket`; tells `admission` (when
// given) as the client signs in. No error for a client that was refused (once the Reject went
// out), did not finish its TLS handshake within TLS_HANDSHAKE_LIMIT, gave up signing in, lost
// its place to a newcomer, was kicked, or for `stop`.
std::expected<void, VoiceError> serve_voice_connection(const VoiceServer& server, int socket, SSL_CTX* context,
                                                       VoiceAdmission* admission = nullptr);

}  // namespace orvane
