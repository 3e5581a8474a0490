/*
 * Takes a connection from its first byte to its removal from the state. serve_voice_connection
 * sends the Version, then polls for an Authenticate while answering pings; authenticate_voice_user
 * trades the ticket for a session under the state mutex and fills its queue with the welcome. The
 * same thread then runs the session loop, which writes that queue out. Before sign-in there is no
 * queue, so replies go straight to the stream.
 */
#include "server/voice/signin.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "orvane/version.h"
#include "server/voice/listener.h"
#include "server/voice/session.h"
#include "server/voice/stream.h"

namespace orvane {

namespace {

constexpr char NOT_FOUND_TEXT[] = "This voice server takes OrvaneMP players only: type /voice on in the game.";
constexpr char EXPIRED_TEXT[] = "That voice ticket ran out: type /voice on again.";
constexpr char FULL_TEXT[] = "The voice server is full.";
// The codec version that says "Opus".
constexpr std::int32_t OPUS_CODEC_ALPHA = static_cast<std::int32_t>(0x8000000Bu);

// Describes newcomers and existing users alike; for player 7 the comment field reads "orvane:7",
// which ties the voice user to the game player.
mumble::UserState user_state_of(std::uint32_t id, const VoiceSession& session) {
  mumble::UserState state;
  state.session = id;
  state.name = session.name;
  state.channel_id = 0;
  state.self_mute = session.self_mute;
  state.self_deaf = session.self_deaf;
  state.comment = fmt::format("orvane:{}", session.player);
  return state;
}

}  // namespace

mumble::Version voice_server_version() {
  return {VOICE_PROTOCOL_VERSION, fmt::format("OrvaneMP {}", PROGRAM_VERSION), "windows", ""};
}

std::variant<VoiceSignIn, mumble::Reject> authenticate_voice_user(const VoiceServer& server,
                                                                  std::string_view password) {
  const VoiceInstant now = server.clock->now();
  // Held to the end, so the ticket, the user count, the list of others and the new session all
  // belong to one unchanging view of the state.
  std::scoped_lock lock(server.state->mutex);
  VoiceState& state = server.state->state;
  const auto player = take_voice_ticket(state, password, now);
  if (!player) {
    return mumble::Reject{REJECT_WRONG_USER_PW,
                          player.error() == TicketRefusal::NotFound ? NOT_FOUND_TEXT : EXPIRED_TEXT};
  }
  // The ticket is already used up at this point, so a client turned away here needs a new one.
  // With max_users 16, the seventeenth session is refused.
  if (state.sessions.size() >= server.max_users) return mumble::Reject{REJECT_SERVER_FULL, FULL_TEXT};

  VoiceSession session;
  const auto known = state.players.find(*player);
  // A player that voice does not know, or knows without a name, is shown by id, such as "player7".
  session.name = known != state.players.end() && !known->second.name.empty() ? known->second.name
                                                                             : fmt::format("player{}", *player);
  session.player = *player;
  session.last_refill = now;
  // Done before the welcome is built, so that it does not list the player's own old sessions.
  for (std::uint32_t old : sessions_of_player(state, *player)) kick_voice_session(state, old, "signed in again");

  const std::uint32_t id = server.next_session->fetch_add(1);
  std::vector<MumbleMessage> welcome;
  // The order matters to the client: the channel comes before the users placed in it, and
  // ServerSync, which marks the end of the initial state, comes after them all.
  welcome.push_back(mumble::CodecVersion{OPUS_CODEC_ALPHA, 0, true, true});
  welcome.push_back(mumble::ChannelState{0, std::nullopt, "OrvaneMP", "Proximity voice: hold V to talk."});
  std::vector<std::uint32_t> others;
  for (const auto& [other_id, other] : state.sessions) {
    welcome.push_back(user_state_of(other_id, other));
    others.push_back(other_id);
  }
  // Added by hand, because the new session is not in the map that the loop above walked.
  const mumble::UserState own = user_state_of(id, session);
  welcome.push_back(own);
  welcome.push_back(
      mumble::ServerSync{id, VOICE_MAX_BANDWIDTH, "OrvaneMP proximity voice. Hold V to talk.", VOICE_PERMISSIONS});
  welcome.push_back(mumble::ServerConfig{VOICE_MAX_BANDWIDTH, "", false, 0, server.max_users});
  welcome.push_back(mumble::PermissionQuery{0, VOICE_PERMISSIONS, false});

  for (std::uint32_t other_id : others) queue_to_session(state, other_id, own);
  // Filled before the session enters the map: until then queue_to_session cannot find the id, so
  // no speech or announcement can get ahead of the welcome.
  for (MumbleMessage& message : welcome) queue_mumble_message(*session.queue, std::move(message));
  // Copied before the session is moved away. This share also keeps the queue alive for the
  // connection thread after a kick erases the session, so the final UserRemove can still be read.
  std::shared_ptr<VoiceQueue> queue = session.queue;
  state.sessions.emplace(id, std::move(session));
  return VoiceSignIn{id, std::move(queue)};
}

std::expected<void, VoiceError> serve_voice_connection(const VoiceServer& server, int socket, SSL_CTX* context,
                                                       VoiceAdmission* admission) {
  auto made = VoiceStream::make(socket, context, server.clock->now());
  if (!made) return std::unexpected(std::move(made.error()));
  VoiceStream& stream = **made;
  if (auto sent = stream.send_message(voice_server_version()); !sent) return sent;

  // Both limits below count from this one instant, so pings do not extend the wait.
  const VoiceInstant start = server.clock->now();
  std::optional<VoiceSignIn> signed_in;
  const auto evicted = [&] { return admission != nullptr && admission->evicted(); };
  while (!signed_in) {
    if (server.stop->load() || evicted()) return {};
    if (server.clock->now() - start > SIGN_IN_WAIT) return {};
    // A client that holds a connection without finishing TLS costs a thread and a place.
    if (!stream.handshake_done() && server.clock->now() - start > TLS_HANDSHAKE_LIMIT) return {};
    auto received = stream.read_messages(server.clock->now());
    if (!received) return std::unexpected(std::move(received.error()));
    for (const MumbleMessage& message : *received) {
      if (const auto* ping = std::get_if<mumble::Ping>(&message)) {
        if (auto sent = stream.send_message(mumble::Ping{ping->timestamp}); !sent) return sent;
      } else if (const auto* authenticate = std::get_if<mumble::Authenticate>(&message)) {
        // Claimed first, so that a connection is never evicted once it holds a session.
        if (admission != nullptr && !admission->begin_sign_in()) return {};
        auto outcome = authenticate_voice_user(server, authenticate->password);
        if (auto* reject = std::get_if<mumble::Reject>(&outcome)) {
          // Told before the Reject is sent, so the place can be given up during a slow flush;
          // `evicted` goes to the flush for the same reason.
          if (admission != nullptr) admission->sign_in_refused();
          if (auto sent = stream.send_message(*reject); !sent) return sent;
          return stream.flush_before_close(evicted);
        }
        // What followed the Authenticate in the same read is dropped.
        signed_in = std::get<VoiceSignIn>(std::move(outcome));
        break;
      }
    }
    if (!signed_in) std::this_thread::sleep_for(SIGN_IN_POLL);
  }

  // The result is kept rather than returned at once, so the removal below runs whichever way the
  // loop ended. After a kick the session is already gone and the call does nothing.
  auto ended = run_voice_session(server, stream, signed_in->session, *signed_in->queue);
  {
    std::scoped_lock lock(server.state->mutex);
    kick_voice_session(server.state->state, signed_in->session, "disconnected");
  }
  return ended;
}

}  // namespace orvane
