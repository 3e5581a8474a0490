/*
 * Turns a client's voice packets and mute switches into messages on session queues.
 * route_voice_tunnel decodes a payload, charges the speaker's budget and lets the packet's target
 * decide whether the sender or the sessions picked by listeners_in_range get it. apply_self_state
 * changes the flags that later routing reads: self_mute stops a speaker, self_deaf takes out a
 * listener. Sending can remove sessions whose queues overflow, so ids are collected before sending
 * starts.
 */
#include "server/voice/routing.h"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "orvane-voice/voice_packet.h"

namespace orvane {

namespace {

// A copy of the keys, because queue_to_session may erase sessions from the map, which would break
// a loop walking it directly.
std::vector<std::uint32_t> session_ids(const VoiceState& state) {
  std::vector<std::uint32_t> ids;
  ids.reserve(state.sessions.size());
  for (const auto& [id, session] : state.sessions) ids.push_back(id);
  return ids;
}

// The sessions that hear `speaker`'s player: every other session not deafened whose player
// has a position within the speaker's range (the edge counts as inside).
std::vector<std::uint32_t> listeners_in_range(const VoiceState& state, std::uint32_t sender,
                                              const VoiceSession& speaker) {
  std::vector<std::uint32_t> listeners;
  const auto talker = state.players.find(speaker.player);
  if (talker == state.players.end() || !talker->second.position) return listeners;
  const auto& from = *talker->second.position;
  const double range = static_cast<double>(talker->second.range);
  // Comparing squares avoids a root per listener: with range 20, an offset of (12, 16, 0) gives
  // 144 + 256 = 400 <= 400 and is heard.
  const double range_squared = range * range;
  for (const auto& [id, session] : state.sessions) {
    if (id == sender || session.self_deaf) continue;
    const auto listener = state.players.find(session.player);
    if (listener == state.players.end() || !listener->second.position) continue;
    const auto& to = *listener->second.position;
    const double dx = to[0] - from[0];
    const double dy = to[1] - from[1];
    const double dz = to[2] - from[2];
    if (dx * dx + dy * dy + dz * dz <= range_squared) listeners.push_back(id);
  }
  return listeners;
}

}  // namespace

void route_voice_tunnel(VoiceState& state, std::uint32_t sender, std::span<const std::uint8_t> payload,
                        VoiceInstant now) {
  if (payload.size() > MAX_TUNNEL_BYTES) return;
  const auto found = state.sessions.find(sender);
  if (found == state.sessions.end()) return;
  VoiceSession& speaker = found->second;

  const DecodedVoicePacket decoded = decode_voice_packet(payload, false);
  // Answered ahead of the budget code, so a ping costs nothing and also works for a muted session.
  if (std::holds_alternative<decoded_voice::Ping>(decoded)) {
    queue_to_session(state, sender, mumble::UDPTunnel{{payload.begin(), payload.end()}});
    return;
  }
  const auto* audio = std::get_if<decoded_voice::Audio>(&decoded);
  if (audio == nullptr) return;

  const double elapsed =
      now > speaker.last_refill ? std::chrono::duration<double>(now - speaker.last_refill).count() : 0.0;
  // With 0.5 left and 10 ms passed, the budget becomes 0.5 + 0.6 = 1.1, so one packet passes and
  // 0.1 remains. The cap equals two seconds of refill.
  speaker.budget = std::min(speaker.budget + BUDGET_PER_SECOND * elapsed, VOICE_BUDGET_MAX);
  speaker.last_refill = now;
  if (speaker.budget < 1.0 || speaker.self_mute) return;
  speaker.budget -= 1.0;

  const auto target = audio->packet.target;
  if (target == LOOPBACK_TARGET) {
    queue_to_session(state, sender, mumble::UDPTunnel{encode_voice_packet(audio->packet, sender)});
    return;
  }
  if (target != 0) return;
  const std::vector<std::uint32_t> listeners = listeners_in_range(state, sender, speaker);
  if (listeners.empty()) return;
  // Encoded once, since the bytes are the same for each listener; the loop only copies them.
  const std::vector<std::uint8_t> stamped = encode_voice_packet(audio->packet, sender);
  for (std::uint32_t id : listeners) queue_to_session(state, id, mumble::UDPTunnel{stamped});
}

void apply_self_state(VoiceState& state, std::uint32_t sender, const mumble::UserState& asked) {
  const auto found = state.sessions.find(sender);
  if (found == state.sessions.end()) return;
  if (!asked.self_mute && !asked.self_deaf) return;
  VoiceSession& session = found->second;
  if (asked.self_deaf) {
    if (*asked.self_deaf) {
      session.self_mute = true;
      session.self_deaf = true;
    } else {
      // Undeafening alone leaves the mute that deafening set: after a deafen, a message with only
      // self_deaf = false ends with self_mute still true.
      if (asked.self_mute) session.self_mute = *asked.self_mute;
      session.self_deaf = false;
    }
  } else {
    // self_mute holds a value here, because the early return above took the case where both fields
    // are absent.
    session.self_mute = *asked.self_mute;
  }
  mumble::UserState announcement;
  announcement.session = sender;
  announcement.self_mute = session.self_mute;
  announcement.self_deaf = session.self_deaf;
  for (std::uint32_t id : session_ids(state)) queue_to_session(state, id, announcement);
}

}  // namespace orvane
