/*
 * Alternates between writing a session's queue to its client and handling what the client sent.
 * The state mutex is held only to look up the session or apply one message, not while the stream
 * is used. Speech and mute changes go to the routing functions, while pings are answered straight
 * on the stream.
 */
#include "server/voice/session.h"

#include <mutex>
#include <thread>
#include <variant>

#include "server/voice/routing.h"

namespace orvane {

std::expected<void, VoiceError> run_voice_session(const VoiceServer& server, VoiceStream& stream, std::uint32_t session,
                                                  VoiceQueue& queue) {
  SharedVoiceState& shared = *server.state;
  while (!server.stop->load()) {
    bool present = false;
    {
      // Looked up before the queue is emptied: a kick erases the session and queues its UserRemove
      // under this same mutex, so once the session is seen gone, that message is already in the
      // batch taken below. The other order could miss it.
      std::scoped_lock lock(shared.mutex);
      present = shared.state.sessions.contains(session);
    }
    const auto taken = take_mumble_messages(queue);
    for (const MumbleMessage& message : taken) {
      if (auto sent = stream.send_message(message); !sent) return sent;
    }
    if (!present) return stream.flush_before_close();

    auto received = stream.read_messages(server.clock->now());
    if (!received) return std::unexpected(std::move(received.error()));
    for (const MumbleMessage& message : *received) {
      if (const auto* tunnel = std::get_if<mumble::UDPTunnel>(&message)) {
        // Checked here too, so an oversized payload does not take the shared mutex.
        if (tunnel->bytes.size() > MAX_TUNNEL_BYTES) continue;
        const VoiceInstant now = server.clock->now();
        std::scoped_lock lock(shared.mutex);
        route_voice_tunnel(shared.state, session, tunnel->bytes, now);
      } else if (const auto* ping = std::get_if<mumble::Ping>(&message)) {
        if (auto sent = stream.send_message(mumble::Ping{ping->timestamp}); !sent) return sent;
      } else if (const auto* user_state = std::get_if<mumble::UserState>(&message)) {
        std::scoped_lock lock(shared.mutex);
        apply_self_state(shared.state, session, *user_state);
      }
    }

    const VoiceInstant now = server.clock->now();
    if (now > stream.last_received() && now - stream.last_received() > SILENCE_LIMIT) {
      return std::unexpected(VoiceError{VoiceError::Kind::TimedOut, "silent for 30 s"});
    }
    if (received->empty() && taken.empty()) std::this_thread::sleep_for(IDLE_PAUSE);
  }
  return {};
}

}  // namespace orvane
