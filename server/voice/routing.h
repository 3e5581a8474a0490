// What a signed-in voice user's messages do to the shared state: audio routed by distance
// to the users whose players stand within the speaker's range, under a per-session budget,
// and the client's own mute and deafen switches. Plain code over the state; the caller holds
// the state mutex and does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane-voice/messages.h"
#include "server/voice/state.h"

namespace orvane {

// Largest UDPTunnel payload that is routed; larger ones are dropped unread.
inline constexpr std::size_t MAX_TUNNEL_BYTES = 1020;
// Voice packets a session earns back per second, up to VOICE_BUDGET_MAX.
inline constexpr double BUDGET_PER_SECOND = 60.0;
// The speech target that sends a packet back to its speaker.
inline constexpr std::uint8_t LOOPBACK_TARGET = 31;

// Routes one UDPTunnel payload from `sender`: a voice ping comes back unchanged; audio is
// stamped with the sender's session id and goes to every other listener in the speaker's
// range (target 0) or back to the sender (target 31), while the budget allows.
void route_voice_tunnel(VoiceState& state, std::uint32_t sender, std::span<const std::uint8_t> payload,
                        VoiceInstant now);

// Applies a client's own UserState (only self_mute and self_deaf, to its own session) and
// announces the result to every session.
void apply_self_state(VoiceState& state, std::uint32_t sender, const mumble::UserState& asked);

}  // namespace orvane
