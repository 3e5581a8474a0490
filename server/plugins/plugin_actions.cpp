// What the server does with each action a plugin queued.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvane-proto/text.h"
#include "server/operations.h"
#include "server/plugins/plugin_host.h"

namespace orvane {

namespace {

constexpr std::size_t PLUGIN_CHAT_CHARS = 200;

}  // namespace

VoiceSnapshot voice_snapshot(Server& server) {
  if (!server.voice) return VoiceSnapshot{};
  return VoiceSnapshot{true, server.voice->voice_connected_players()};
}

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
          if (!server.voice) {
            lines.emplace_back("voiceConnect: this server has no voice (set voice = true in orvane-server.toml)");
          } else if (!voice_connect(server, act.id)) {
            lines.push_back(fmt::format("voiceConnect: player #{} is gone or their build is too old", act.id));
          }
        } else if constexpr (std::is_same_v<A, plugin_action::VoiceDisconnect>) {
          if (!server.voice) return;
          server.voice->disconnect_voice_player(act.id);
          (void)send_net_event(server, act.id, "voice:disconnect", "");
        } else if constexpr (std::is_same_v<A, plugin_action::SetVoiceRange>) {
          (void)set_voice_range(server, act.id, act.range);
        }
      },
      action);
}

}  // namespace orvane
