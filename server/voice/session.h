// The session loop of one signed-in voice user, on its connection's own thread: writes what
// waits in the session's queue, reads and handles what the client sends, and ends when the
// session is kicked, the client falls silent or breaks the connection, or `stop` is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "server/voice/io_error.h"
#include "server/voice/state.h"
#include "server/voice/stream.h"

namespace orvane {

// The longest time without anything received from the client.
inline constexpr std::chrono::seconds SILENCE_LIMIT{30};
// The pause of a pass that neither received nor wrote anything.
inline constexpr std::chrono::milliseconds IDLE_PAUSE{5};

// Runs until the end; no error when kicked (after flushing what was queued, the kick's
// UserRemove last) or stopped.
std::expected<void, VoiceError> run_voice_session(const VoiceServer& server, VoiceStream& stream, std::uint32_t session,
                                                  VoiceQueue& queue);

}  // namespace orvane
