// The running voice server: a TLS 1.2/1.3 configuration with the one certificate, a TCP
// listener, the "voice-accept" thread and one "voice-conn" thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
// Connection threads at most, as a multiple of that room: evicted connections end within a
// poll or two, and their threads may briefly outnumber the places.
inline constexpr std::uint32_t VOICE_THREADS_PER_PLACE = 2;
// The pause of the accept loop after an accept error (out of descriptors, of memory).
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// What one address (an IPv4 address or an IPv6 /64, as the game's join rate counts them) may
// hold of the listener, so that a few addresses cannot keep everyone else out. Its connections
// that have not signed in yet are at most the most voice users (signed-in sessions do not
// count): there are never more honest users than that, and they may all share one address.
// New connections from it: a burst (at least that share), then so many a second; beyond that
// they are closed at accept, before any TLS work,
inline constexpr double VOICE_CONNECT_BURST = 16;
inline constexpr double VOICE_CONNECTS_PER_SECOND = 2;
// and the time its TLS handshake may take (the sign-in wait then still counts from the
// connection's start).
inline constexpr std::chrono::seconds TLS_HANDSHAKE_LIMIT{5};
// Addresses remembered at once; idle ones are forgotten first.
inline constexpr std::size_t MAX_GUARDED_ADDRESSES = 4096;
// Refusals, closings for room and connections that ended badly are logged at most once per
// address in this time, and at most MAX_REFUSAL_LINES of such lines in it altogether.
inline constexpr std::chrono::seconds REFUSAL_LINE_INTERVAL{60};
inline constexpr std::size_t MAX_REFUSAL_LINES = 32;

// Why the listener closed a new connection at once.
enum class VoiceRefusal : std::uint8_t { TooFast, TooManyWaiting, RoomFull };

// One admitted connection as the guard follows it, from accept until it ends.
class VoiceHold : public std::enable_shared_from_this<VoiceHold> {
 public:
  // Its place went to a newcomer: the connection ends at once, without a message.
  bool evicted() const { return evicted_.load(); }

 private:
  friend class VoiceAddressGuard;
  enum class Stage : std::uint8_t { Waiting, SigningIn, Evicted, Ended };

  VoiceHold(const SocketAddr& holder, std::uint64_t order) : holder_(holder), order_(order) {}

  SocketAddr holder_;
  std::uint64_t order_;  // admission order: the lowest is the oldest
  std::atomic<bool> evicted_{false};
  Stage stage_ = Stage::Waiting;  // guarded by the guard's mutex
};

// The listener's room and per-address bookkeeping: each address's connect rate, its
// connections that have not signed in yet, and when a line about it was last logged. A full
// room takes a newcomer in place of the oldest connection not signed in of the address that
// holds the most of them, unless the newcomer's own address holds as many. Shared by the
// accept thread (which admits) and the connection threads; one mutex, never held with another.
class VoiceAddressGuard {
 public:
  struct Decision {
    std::optional<VoiceRefusal> refusal;  // none: admitted, and waiting until it signs in
    std::optional<std::string> line;      // a refusal's or a closing's log line, when one is due
    std::shared_ptr<VoiceHold> hold;      // the admitted connection's
  };

  // `share`: connections one address may have waiting; `room`: connections served at once,
  // signed in or not. An admitted hold must reach `ended` exactly once.
  VoiceAddressGuard(std::uint32_t share, std::uint32_t room);

  // A new connection from `peer` at `now_us`: admitted (counted as waiting, perhaps in the
  // place of another that is then evicted), or refused.
  Decision admit(const SocketAddr& peer, std::uint64_t now_us);
  // The connection is about to present its ticket: from now on it no longer waits and keeps its
  // place. False when it was already evicted.
  bool begin_sign_in(VoiceHold& hold);
  // Its ticket was refused: it waits again, in its old turn.
  void sign_in_refused(VoiceHold& hold);
  // The connection ended: its place is free (an evicted one's already was).
  void ended(VoiceHold& hold);
  // `line`, the ended-connection line of a connection from `peer`, when a line about its address
  // is due, with the count of such lines about it left out since its last one; else none, and it
  // counts as left out.
  std::optional<std::string> ended_line(const SocketAddr& peer, std::string line, std::uint64_t now_us);

  // Connections from the address of `peer` that wait.
  std::uint32_t waiting(const SocketAddr& peer) const;
  // Connections that hold a place.
  std::uint32_t in_room() const;
  std::size_t remembered() const;

 private:
  struct Entry {
    explicit Entry(double burst) : connects(burst) {}
    TokenBucket connects;
    std::map<std::uint64_t, std::shared_ptr<VoiceHold>> waiting;  // by admission order
    std::uint32_t signing_in = 0;  // signing in or signed in
    std::optional<std::uint64_t> line_us;  // when a line about it was last logged
    std::uint64_t unlogged = 0;            // refusals since then
    std::uint64_t unlogged_closed = 0;     // closings for room since then
    std::uint64_t unlogged_ended = 0;      // ended-connection lines left out since then
    VoiceRefusal last_refusal = VoiceRefusal::TooFast;
  };

  // Evicts the oldest waiting connection of the biggest holder, when `own` holds fewer.
  std::optional<SocketAddr> evict_for(const Entry& own);
  std::optional<std::string> due_line(const SocketAddr& holder, Entry& entry, std::uint64_t now_us);
  // Whether a line about `entry` may be logged now: none about it within the interval and fewer
  // than MAX_REFUSAL_LINES in all; when it may, the line counts as logged.
  bool take_line(Entry& entry, std::uint64_t now_us);
  std::string refusal_reason(VoiceRefusal refusal) const;
  // Makes room for one more address; false when every remembered one has connections.
  bool make_room(std::uint64_t now_us);

  const std::uint32_t share_;
  const std::uint32_t room_;
  const double burst_;
  mutable std::mutex mutex_;
  std::unordered_map<SocketAddr, Entry> entries_;  // by address holder; guarded by `mutex_`
  std::unordered_set<SocketAddr> holding_;         // holders with waiting connections
  std::uint32_t in_room_ = 0;
  std::uint64_t next_order_ = 0;
  std::deque<std::uint64_t> recent_lines_;  // times of the lines logged in the last interval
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

// Builds the TLS configuration, binds the listener (backlog 128) to the first of `addresses`
// that takes it and starts "voice-accept"; when none does, the last one's error. Any failure
// leaves nothing running.
std::expected<VoiceServer, std::string> start_voice_server(std::span<const SocketAddr> addresses,
                                                           const VoiceCertificate& certificate, float default_range,
                                                           std::uint32_t max_users, VoiceServerOptions options = {});
std::expected<VoiceServer, std::string> start_voice_server(const SocketAddr& address,
                                                           const VoiceCertificate& certificate, float default_range,
                                                           std::uint32_t max_users, VoiceServerOptions options = {});

// Start-up's voice server: the certificate from `folder`, the listener on "{bind}:{port}" read
// as the game's port reads its address, the configuration's range and player limit as the most
// users.
std::expected<VoiceServer, std::string> start_configured_voice(const Config& config,
                                                               const std::filesystem::path& folder, std::uint16_t port);

// Sets `stop` and waits until every voice thread has ended or `deadline` passed; true when
// they all ended. Connections close without a message.
bool stop_voice_server(const VoiceServer& server, std::chrono::steady_clock::time_point deadline);

// The standard-error line of a connection that ended with `error`, or none for the quiet
// ends (reset, aborted, broken pipe, the stream's end).
std::optional<std::string> ended_connection_notice(const std::optional<SocketAddr>& peer, const VoiceError& error);

}  // namespace orvane
