// What the server does with each action a plugin queued.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvane-proto/text.h"
#include "server/chat.h"
#include "server/plugins/plugin_host.h"

namespace orvane {

namespace {

constexpr std::size_t PLUGIN_CHAT_CHARS = 200;
constexpr std::uint16_t NET_EVENT_BUILD = 124;
constexpr std::uint16_t CHARACTER_NAME_BUILD = 123;

// Queues a net event on a player whose client runs scripts; false when there is none.
bool send_net_event(Server& server, std::uint8_t id, const std::string& name, const std::string& payload) {
  auto found = server.players.find(id);
  if (found == server.players.end() || !build_at_least(found->second.build, NET_EVENT_BUILD)) return false;
  found->second.connection.queue_event(NetEvent{name, payload});
  return true;
}

// A plugin's character for a player: told to the others only when it changed.
bool set_character(Server& server, std::uint8_t id, std::string_view text) {
  std::string character = clean_character(text);
  auto found = server.players.find(id);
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

}  // namespace

VoiceSnapshot voice_snapshot(const Server&) { return VoiceSnapshot{}; }

void apply_plugin_action(Server& server, const PluginAction& action, std::vector<std::string>& lines) {
  std::visit(
      [&](const auto& act) {
        using A = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<A, plugin_action::EmitNet>) {
          (void)send_net_event(server, act.to, act.name, act.payload);
        } else if constexpr (std::is_same_v<A, plugin_action::SetCharacter>) {
          (void)set_character(server, act.id, act.character);
        } else if constexpr (std::is_same_v<A, plugin_action::Chat>) {
          std::string text = clip_text(act.text, PLUGIN_CHAT_CHARS);
          if (act.to == 0) {
            broadcast_event(server, ChatLine{0, std::move(text)});
          } else if (auto found = server.players.find(act.to); found != server.players.end()) {
            found->second.connection.queue_event(ChatLine{0, std::move(text)});
          }
        } else if constexpr (std::is_same_v<A, plugin_action::Log>) {
          lines.push_back(act.text);
        } else if constexpr (std::is_same_v<A, plugin_action::VoiceConnect>) {
          lines.emplace_back("voiceConnect: this server has no voice (set voice = true in orvane-server.toml)");
        }
        // Without a voice server there is nothing to disconnect and no range to set.
      },
      action);
}

}  // namespace orvane
