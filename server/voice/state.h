// The voice server's shared record: the game players voice knows of (name, position,
// hearing range), the one-time sign-in tickets and the signed-in sessions, guarded as a
// whole by one mutex that the main thread and the voice connection threads share. Each
// session's outgoing messages wait in their own queue behind their own mutex.
//
// Lock order: the state mutex, then a session's queue mutex; a session's own thread takes
// its queue mutex alone to empty it. Nothing here does I/O, so no lock is held across any.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane-voice/messages.h"
#include "server/random.h"

namespace orvane {

using VoiceInstant = std::chrono::steady_clock::time_point;

class VoiceAddressGuard;

// Where the voice state reads the monotonic time; tests put in their own.
class VoiceClock {
 public:
  virtual ~VoiceClock() = default;
  virtual VoiceInstant now() const = 0;
};

// The steady clock.
std::shared_ptr<const VoiceClock> steady_voice_clock();

inline constexpr std::size_t TICKET_BYTES = 16;
inline constexpr std::chrono::seconds TICKET_LIFETIME{180};
inline constexpr float MIN_VOICE_RANGE = 0.5f;
inline constexpr float MAX_VOICE_RANGE = 200.0f;
inline constexpr double VOICE_BUDGET_MAX = 120.0;
// Waiting audio is dropped from a queue that already holds this many messages.
inline constexpr std::size_t QUEUE_AUDIO_TRIM = 401;
// A queue that holds this many messages even without audio belongs to a client that does
// not read: the next message empties and closes it, and its session is removed.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 1024;

// A player's name, id and position, as the core reports it on every tick.
struct PlayerPosition {
  std::string name;
  std::uint8_t id = 0;
  std::optional<std::array<double, 3>> position;  // none while the player sent no state
  bool operator==(const PlayerPosition&) const = default;
};

struct VoicePlayer {
  std::optional<std::array<double, 3>> position;  // none until the game reports one
  std::string name;                               // shown to voice users
  float range = 0;                                // metres within which its speech is heard
};

// A sign-in ticket, keyed by its text (32 lowercase hexadecimal digits).
struct VoiceTicket {
  std::uint8_t player = 0;
  VoiceInstant issued;
};

// Messages waiting to be written to one session's client.
struct VoiceQueue {
  std::mutex mutex;
  std::deque<MumbleMessage> messages;  // guarded by `mutex`
  bool closed = false;                 // guarded by `mutex`: overflowed; takes nothing more
};

struct VoiceSession {
  std::string name;  // what other voice users see
  VoiceInstant last_refill;
  std::shared_ptr<VoiceQueue> queue = std::make_shared<VoiceQueue>();
  double budget = VOICE_BUDGET_MAX;  // voice packets the session may still send
  bool self_mute = false;
  bool self_deaf = false;
  std::uint8_t player = 0;
};

struct VoiceState {
  std::unordered_map<std::uint8_t, VoicePlayer> players;
  std::unordered_map<std::string, VoiceTicket> tickets;
  std::unordered_map<std::uint32_t, VoiceSession> sessions;
};

// The state with the one mutex that guards it.
struct SharedVoiceState {
  std::mutex mutex;
  VoiceState state;  // guarded by `mutex`
};

// Appends a message to a queue (takes the queue's mutex). At QUEUE_AUDIO_TRIM or more
// waiting messages, the waiting UDPTunnel messages go first; the others keep their order.
// False, and nothing queued, when the queue is closed or overflows now (it is then emptied
// and closed).
bool queue_mumble_message(VoiceQueue& queue, MumbleMessage message);

// Takes every waiting message at once (the session's own thread, queue mutex alone).
std::deque<MumbleMessage> take_mumble_messages(VoiceQueue& queue);

// With the state mutex held: queues a message to a session; a session whose queue
// overflows is kicked with "disconnected". Nothing for a session that is gone.
void queue_to_session(VoiceState& state, std::uint32_t session, MumbleMessage message);

// With the state mutex held: removes a session, queues it UserRemove with the reason and
// tells every remaining session (UserRemove without a reason). Nothing for an unknown id.
void kick_voice_session(VoiceState& state, std::uint32_t session, std::string_view reason);

// Inner operations, all with the state mutex held.
void forget_player_tickets(VoiceState& state, std::uint8_t player);
// Removes the tickets whose age in whole seconds is 180 or more.
void expire_voice_tickets(VoiceState& state, VoiceInstant now);
std::vector<std::uint32_t> sessions_of_player(const VoiceState& state, std::uint8_t player);
// Sessions whose player has no VoicePlayer.
std::vector<std::uint32_t> sessions_without_player(const VoiceState& state);

// Why a presented ticket does not sign in.
enum class TicketRefusal : std::uint8_t { NotFound, Expired };

// With the state mutex held: takes the ticket that `password` (white space around it
// trimmed) names out of the table, whatever the outcome, and gives its player; a ticket
// older than 180 s (any fraction counts) is refused as expired.
std::expected<std::uint8_t, TicketRefusal> take_voice_ticket(VoiceState& state, std::string_view password,
                                                             VoiceInstant now);

// The TCP port the voice listener binds: the configured voice port, or, when that is 0,
// the port number the game's UDP endpoint actually bound (not the configured one, which is
// 0 when the system picked the port).
std::uint16_t voice_listen_port(std::uint16_t voice_port, std::uint16_t udp_bound_port);

// The handle of the voice server. Clones share the state, the session counter and the stop
// flag. The core keeps one while voice runs.
struct VoiceServer {
  std::string fingerprint_hex;  // the certificate's SHA-256, lowercase hexadecimal
  std::shared_ptr<SharedVoiceState> state = std::make_shared<SharedVoiceState>();
  std::shared_ptr<std::atomic<std::uint32_t>> next_session = std::make_shared<std::atomic<std::uint32_t>>(1);
  // Asks every voice thread to end; set by the orderly stop of the server.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  float default_range = 20.0f;   // range of a player without one of its own
  std::uint32_t max_users = 16;  // most sessions at once
  std::uint16_t port = 0;        // the TCP port actually bound
  std::shared_ptr<const VoiceClock> clock = steady_voice_clock();
  // Draws the tickets; only the main thread issues them.
  std::shared_ptr<RandomSource> random = make_os_random();
  // Most connections, signed in or not, served at once: beyond it a newcomer takes the place
  // of a connection that has not signed in, or is closed at once instead of costing a thread.
  std::uint32_t max_connections = 64;
  // Voice threads still running: the accept thread and one per connection.
  std::shared_ptr<std::atomic<std::uint32_t>> live_threads = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Connection threads now running.
  std::shared_ptr<std::atomic<std::uint32_t>> live_connections = std::make_shared<std::atomic<std::uint32_t>>(0);
  // What each address holds of the listener; made when the listener starts.
  std::shared_ptr<VoiceAddressGuard> guard;
  // Takes the line of a connection that ended badly; empty: standard error.
  std::function<void(const std::string&)> notice;

  // A fresh ticket for the player; its older tickets stop working at once.
  std::string issue_voice_ticket(std::uint8_t player);
  // The player's range, or `default_range` when voice does not know the player.
  float player_voice_range(std::uint8_t player);
  // Stores a finite range clamped to 0.5..200 (a NaN or infinite one becomes
  // `default_range`), making an entry for a player voice does not know; returns it.
  float set_player_voice_range(std::uint8_t player, float range);
  // The tick's report: rebuilds the players (keeping known ranges), kicks the sessions of
  // players no longer reported ("left the game") and expires old tickets.
  void update_voice_players(const std::vector<PlayerPosition>& positions);
  // Drops the player's tickets and kicks its sessions with "voice off".
  void disconnect_voice_player(std::uint8_t player);
  // The player of every session, in no particular order.
  std::vector<std::uint8_t> voice_connected_players();
  // The player left the game: its tickets, sessions ("left the game") and range go, so that
  // the next holder of its id inherits none of them.
  void forget_voice_player(std::uint8_t player);
};

}  // namespace orvane
