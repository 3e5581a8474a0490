/*
 * Carries out changes that end as reliable events on players' connections, with one backlog rule
 * for them all. Each operation looks its player up or goes through all players, checks the build
 * of the receiving client, and hands the event to queue_plugin_event, which asks has_plugin_room
 * first. Player and voice state changes before the announcements go out, so a dropped event does
 * not undo it.
 */
#include "server/operations.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/builds.h"
#include "server/relay_events.h"

namespace orvane {

namespace {

std::string range_payload(std::uint8_t id, float range) { return fmt::format("id={};m={}", id, shortest(range)); }

}  // namespace

// Strictly below the limit: a connection that already holds exactly PLUGIN_BACKLOG_LIMIT events is
// full.
bool has_plugin_room(const Player& player) { return player.connection.held_events() < PLUGIN_BACKLOG_LIMIT; }

bool queue_plugin_event(Player& player, ReliableEvent event, std::size_t* dropped) {
  if (!has_plugin_room(player)) {
    if (dropped != nullptr) ++*dropped;
    return false;
  }
  player.connection.queue_event(std::move(event));
  return true;
}

bool send_net_event(Server& server, std::uint8_t id, std::string_view name, std::string_view payload,
                    std::size_t* dropped) {
  const auto found = server.players.find(id);
  if (found == server.players.end() || !build_at_least(found->second.build, NET_EVENT_BUILD)) return false;
  return queue_plugin_event(found->second, NetEvent{std::string(name), std::string(payload)}, dropped);
}

bool set_character(Server& server, std::uint8_t id, std::string_view text, std::size_t* dropped) {
  std::string character = clean_character(text, CHARACTER_BYTES);
  const auto found = server.players.find(id);
  if (found == server.players.end()) return false;
  Player& player = found->second;
  // Set before the equality check, so a plugin that repeats the current name still claims it.
  // While the flag is on, on_character_name ignores names from the client; a text that cleans to
  // nothing turns it off again.
  player.has_character = !character.empty();
  if (character == player.character) return true;
  player.character = character;
  for (auto& [other_id, other] : server.players) {
    if (other_id != id && build_at_least(other.build, CHARACTER_NAME_BUILD)) {
      (void)queue_plugin_event(other, CharacterName{id, character}, dropped);
    }
  }
  return true;
}

bool voice_connect(Server& server, std::uint8_t id, std::size_t* dropped) {
  if (!server.voice) return false;
  const auto found = server.players.find(id);
  if (found == server.players.end() || !build_at_least(found->second.build, NET_EVENT_BUILD)) return false;
  // No ticket that the client would never hear of.
  if (!has_plugin_room(found->second)) {
    if (dropped != nullptr) ++*dropped;
    return false;
  }
  VoiceServer& voice = *server.voice;
  const std::string ticket = voice.issue_voice_ticket(id);
  // Port 0 tells the client that voice shares the game port's number.
  const std::uint16_t port = server.config.voice_port == 0 ? 0 : voice.port;
  const std::string payload = fmt::format("port={};cert={};token={};range={}", port, voice.fingerprint_hex, ticket,
                                          shortest(voice.player_voice_range(id)));
  // Only this event decides the return value. With room for one event left, voice:connect is
  // queued, each voice:range after it is dropped and counted, and the result is still true.
  const bool sent = send_net_event(server, id, "voice:connect", payload, dropped);
  std::vector<std::uint8_t> others;
  for (const auto& [other_id, other] : server.players) {
    if (other_id != id) others.push_back(other_id);
  }
  for (std::uint8_t other_id : others) {
    send_net_event(server, id, "voice:range", range_payload(other_id, voice.player_voice_range(other_id)), dropped);
  }
  return sent;
}

std::optional<float> set_voice_range(Server& server, std::uint8_t id, float range, std::size_t* dropped) {
  if (!server.voice) return std::nullopt;
  // The payload and the return value use what the voice server stored, not what was asked for, so
  // clients and caller agree with it.
  const float stored = server.voice->set_player_voice_range(id, range);
  const std::string payload = range_payload(id, stored);
  for (auto& [other_id, other] : server.players) send_net_event(server, other_id, "voice:range", payload, dropped);
  return stored;
}

}  // namespace orvane
