#include "server/operations.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/builds.h"

namespace orvane {

namespace {

std::string range_payload(std::uint8_t id, float range) { return fmt::format("id={};m={}", id, shortest(range)); }

}  // namespace

bool send_net_event(Server& server, std::uint8_t id, std::string_view name, std::string_view payload) {
  const auto found = server.players.find(id);
  if (found == server.players.end() || !build_at_least(found->second.build, NET_EVENT_BUILD)) return false;
  found->second.connection.queue_event(NetEvent{std::string(name), std::string(payload)});
  return true;
}

bool set_character(Server& server, std::uint8_t id, std::string_view text) {
  std::string character = clean_character(text, CHARACTER_BYTES);
  const auto found = server.players.find(id);
  if (found == server.players.end()) return false;
  Player& player = found->second;
  player.has_character = !character.empty();
  if (character == player.character) return true;
  player.character = character;
  for (auto& [other_id, other] : server.players) {
    if (other_id != id && build_at_least(other.build, CHARACTER_NAME_BUILD)) {
      other.connection.queue_event(CharacterName{id, character});
    }
  }
  return true;
}

bool voice_connect(Server& server, std::uint8_t id) {
  if (!server.voice) return false;
  const auto found = server.players.find(id);
  if (found == server.players.end() || !build_at_least(found->second.build, NET_EVENT_BUILD)) return false;
  VoiceServer& voice = *server.voice;
  const std::string ticket = voice.issue_voice_ticket(id);
  // Port 0 tells the client that voice shares the game port's number.
  const std::uint16_t port = server.config.voice_port == 0 ? 0 : voice.port;
  const std::string payload = fmt::format("port={};cert={};token={};range={}", port, voice.fingerprint_hex, ticket,
                                          shortest(voice.player_voice_range(id)));
  const bool sent = send_net_event(server, id, "voice:connect", payload);
  std::vector<std::uint8_t> others;
  for (const auto& [other_id, other] : server.players) {
    if (other_id != id) others.push_back(other_id);
  }
  for (std::uint8_t other_id : others) {
    send_net_event(server, id, "voice:range", range_payload(other_id, voice.player_voice_range(other_id)));
  }
  return sent;
}

std::optional<float> set_voice_range(Server& server, std::uint8_t id, float range) {
  if (!server.voice) return std::nullopt;
  const float stored = server.voice->set_player_voice_range(id, range);
  const std::string payload = range_payload(id, stored);
  for (auto& [other_id, other] : server.players) send_net_event(server, other_id, "voice:range", payload);
  return stored;
}

}  // namespace orvane
