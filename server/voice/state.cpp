/*
 * Keeps the players, tickets and sessions consistent with each other and delivers messages to
 * session queues. The VoiceServer methods lock the state mutex and then call the free functions,
 * which expect it held; that mutex is not recursive, so those functions must not call the methods
 * back. queue_to_session and kick_voice_session call each other: a full queue kicks its session,
 * and a kick queues a notice to the others. Functions that pick sessions return copied ids, so
 * that callers can kick while looping.
 */
#include "server/voice/state.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "orvane-base/text.h"

namespace orvane {

namespace {

class SteadyVoiceClock final : public VoiceClock {
 public:
  VoiceInstant now() const override { return std::chrono::steady_clock::now(); }
};

// Differences of instants are taken as 0 when they would be negative.
std::chrono::steady_clock::duration age(VoiceInstant then, VoiceInstant now) {
  // Callers read the clock before taking the state mutex, so a stamp written by another thread can
  // be later than `now`.
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

}  // namespace

std::shared_ptr<const VoiceClock> steady_voice_clock() {
  // One instance for the whole process, created on the first call.
  static const auto clock = std::make_shared<const SteadyVoiceClock>();
  return clock;
}

bool queue_mumble_message(VoiceQueue& queue, MumbleMessage message) {
  std::scoped_lock lock(queue.mutex);
  if (queue.closed) return false;
  // Tested before the append: with 401 waiting, 390 of them audio, 11 stay and the new message
  // makes 12. Audio is given up first because late speech is worthless, while a lost UserState or
  // UserRemove would leave the client with a wrong user list.
  if (queue.messages.size() >= QUEUE_AUDIO_TRIM) {
    std::erase_if(queue.messages,
                  [](const MumbleMessage& waiting) { return std::holds_alternative<mumble::UDPTunnel>(waiting); });
  }
  // Measured again after the trim, so only messages other than audio can close a queue.
  if (queue.messages.size() >= MAX_QUEUED_MESSAGES) {
    queue.messages.clear();
    queue.closed = true;
    return false;
  }
  queue.messages.push_back(std::move(message));
  return true;
}

std::deque<MumbleMessage> take_mumble_messages(VoiceQueue& queue) {
  std::scoped_lock lock(queue.mutex);
  // Swaps the whole queue out under the lock, so the slow writing happens without blocking those
  // who queue.
  return std::exchange(queue.messages, {});
}

void queue_to_session(VoiceState& state, std::uint32_t session, MumbleMessage message) {
  const auto found = state.sessions.find(session);
  if (found == state.sessions.end()) return;
  // The queue's mutex is free again by now, which matters because the kick locks the same queue
  // for its UserRemove.
  if (!queue_mumble_message(*found->second.queue, std::move(message))) {
    // Its client stopped reading: the session goes, and the others are told.
    kick_voice_session(state, session, "disconnected");
  }
}

void kick_voice_session(VoiceState& state, std::uint32_t session, std::string_view reason) {
  const auto found = state.sessions.find(session);
  if (found == state.sessions.end()) return;
  // Keeps the queue alive past the erase, which destroys the session's own pointer to it.
  const std::shared_ptr<VoiceQueue> queue = found->second.queue;
  // Erased before anyone is told, which bounds the recursion: each nested kick works on a smaller
  // map, and an id already removed is ignored. If kicking 1 overflows 2, the nested kick tells 3
  // about 2, and the outer loop then still tells 3 about 1.
  state.sessions.erase(found);
  // The result is ignored: a queue closed by overflow takes no farewell, and its client gets none.
  queue_mumble_message(*queue, mumble::UserRemove{session, std::string(reason)});
  // Ids first: a queue overflowing below kicks its session out of the map being walked.
  std::vector<std::uint32_t> others;
  others.reserve(state.sessions.size());
  for (const auto& [id, other] : state.sessions) others.push_back(id);
  for (std::uint32_t id : others) queue_to_session(state, id, mumble::UserRemove{session, {}});
}

void forget_player_tickets(VoiceState& state, std::uint8_t player) {
  std::erase_if(state.tickets, [&](const auto& entry) { return entry.second.player == player; });
}

void expire_voice_tickets(VoiceState& state, VoiceInstant now) {
  // A ticket aged exactly 180 s goes here, although take_voice_ticket would still accept it if it
  // came before this sweep.
  std::erase_if(state.tickets, [&](const auto& entry) { return age(entry.second.issued, now) >= TICKET_LIFETIME; });
}

std::vector<std::uint32_t> sessions_of_player(const VoiceState& state, std::uint8_t player) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, session] : state.sessions) {
    if (session.player == player) ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint32_t> sessions_without_player(const VoiceState& state) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, session] : state.sessions) {
    if (!state.players.contains(session.player)) ids.push_back(id);
  }
  return ids;
}

std::expected<std::uint8_t, TicketRefusal> take_voice_ticket(VoiceState& state, std::string_view password,
                                                             VoiceInstant now) {
  const auto found = state.tickets.find(std::string(trim_white_space(password)));
  if (found == state.tickets.end()) return std::unexpected(TicketRefusal::NotFound);
  const VoiceTicket ticket = found->second;
  // Erased before the age check, so an expired ticket is used up as well; trying it again gives
  // NotFound. The copy above is needed because the erase ends the life of the entry.
  state.tickets.erase(found);
  if (age(ticket.issued, now) > TICKET_LIFETIME) return std::unexpected(TicketRefusal::Expired);
  return ticket.player;
}

std::uint16_t voice_listen_port(std::uint16_t voice_port, std::uint16_t udp_bound_port) {
  return voice_port != 0 ? voice_port : udp_bound_port;
}

std::string VoiceServer::issue_voice_ticket(std::uint8_t player) {
  // Drawn before the lock: the voice threads never wait on the random source.
  std::array<std::uint8_t, TICKET_BYTES> bytes{};
  // Two draws fill the 16 bytes, lowest byte first: a value of 0x0102 gives 02, 01 and six zeros.
  // TICKET_BYTES must stay a multiple of 8, or the inner loop would write past the array.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t value = random->next_u64();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  std::string ticket = hex_lower(bytes);
  const VoiceInstant now = clock->now();
  std::scoped_lock lock(state->mutex);
  forget_player_tickets(state->state, player);
  state->state.tickets.insert_or_assign(ticket, VoiceTicket{player, now});
  return ticket;
}

float VoiceServer::player_voice_range(std::uint8_t player) {
  std::scoped_lock lock(state->mutex);
  const auto found = state->state.players.find(player);
  return found != state->state.players.end() ? found->second.range : default_range;
}

float VoiceServer::set_player_voice_range(std::uint8_t player, float range) {
  // The finite check comes first because clamp would let a NaN through. 500 is stored as 200 and
  // 0.1 as 0.5.
  const float stored = std::isfinite(range) ? std::clamp(range, MIN_VOICE_RANGE, MAX_VOICE_RANGE) : default_range;
  std::scoped_lock lock(state->mutex);
  // An entry made here has no position, so its player neither hears nor is heard until a report
  // brings one. The next report drops the entry if it does not list the player.
  state->state.players[player].range = stored;
  return stored;
}

void VoiceServer::update_voice_players(const std::vector<PlayerPosition>& positions) {
  const VoiceInstant now = clock->now();
  std::scoped_lock lock(state->mutex);
  VoiceState& voice = state->state;
  std::unordered_map<std::uint8_t, VoicePlayer> players;
  players.reserve(positions.size());
  for (const PlayerPosition& reported : positions) {
    const auto old = voice.players.find(reported.id);
    const float range = old != voice.players.end() ? old->second.range : default_range;
    // If an id is reported twice, the later entry wins.
    players.insert_or_assign(reported.id, VoicePlayer{reported.position, reported.name, range});
  }
  voice.players = std::move(players);
  // Runs after the new map is in place, since it looks for sessions whose player is missing from
  // it. An empty report therefore ends every session.
  for (std::uint32_t id : sessions_without_player(voice)) kick_voice_session(voice, id, "left the game");
  expire_voice_tickets(voice, now);
}

void VoiceServer::disconnect_voice_player(std::uint8_t player) {
  std::scoped_lock lock(state->mutex);
  // The player's entry stays, so its range survives switching voice off and on.
  forget_player_tickets(state->state, player);
  for (std::uint32_t id : sessions_of_player(state->state, player)) kick_voice_session(state->state, id, "voice off");
}

std::vector<std::uint8_t> VoiceServer::voice_connected_players() {
  std::scoped_lock lock(state->mutex);
  std::vector<std::uint8_t> players;
  players.reserve(state->state.sessions.size());
  for (const auto& [id, session] : state->state.sessions) players.push_back(session.player);
  return players;
}

void VoiceServer::forget_voice_player(std::uint8_t player) {
  std::scoped_lock lock(state->mutex);
  forget_player_tickets(state->state, player);
  // Without this, the next report would carry the old range over to whoever holds the id.
  state->state.players.erase(player);
  for (std::uint32_t id : sessions_of_player(state->state, player)) {
    kick_voice_session(state->state, id, "left the game");
  }
}

}  // namespace orvane
