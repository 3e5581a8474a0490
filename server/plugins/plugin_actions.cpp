// What the server does with each action a plugin queued.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/operations.h"
#include "server/plugins/plugin_host.h"

namespace orvane {

namespace {

// Passed to clip_text for every chat action, whether it goes to one player or to all.
constexpr std::size_t PLUGIN_CHAT_CHARS = 200;

// One plugin's actions of one event that players had no room for, by what they send; an
// action counts once however many players missed it.
struct Dropped {
  std::string plugin;
  std::size_t chat_lines = 0;
  // Also counts voice actions that were dropped, since count_dropped has no separate tally for
  // them.
  std::size_t net_events = 0;
  std::size_t character_names = 0;
};

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Kinds with a zero count are left out. For plugin "shop" with 2 chat lines, 1 net event and 3
// character names: "[shop] 2 chat lines, 1 net event and 3 character names dropped: ...".
std::string dropped_line(const Dropped& dropped) {
  std::vector<std::string> parts;
  if (dropped.chat_lines > 0) parts.push_back(counted(dropped.chat_lines, "chat line", "chat lines"));
  if (dropped.net_events > 0) parts.push_back(counted(dropped.net_events, "net event", "net events"));
  if (dropped.character_names > 0) {
    parts.push_back(counted(dropped.character_names, "character name", "character names"));
  }
  std::string list;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // With three parts, i = 1 gets ", " and i = 2, the last, gets " and "; with two parts only "
    // and " is used.
    if (i > 0) list += i + 1 == parts.size() ? " and " : ", ";
    list += parts[i];
  }
  return fmt::format("[{}] {} dropped: players can't take more now", dropped.plugin, list);
}

// Applies one action; the number of events it had to drop for players without room.
std::size_t apply_action(Server& server, const PluginAction& action, std::vector<std::string>& lines) {
  std::size_t dropped = 0;
  std::visit(
      [&](const auto& act) {
        using A = std::decay_t<decltype(act)>;
        // This chain has no final else, so an action type added to the variant without a branch
        // here compiles and does nothing.
        if constexpr (std::is_same_v<A, plugin_action::EmitNet>) {
          (void)send_net_event(server, act.to, act.name, act.payload, &dropped);
        } else if constexpr (std::is_same_v<A, plugin_action::SetCharacter>) {
          (void)set_character(server, act.id, act.character, &dropped);
        } else if constexpr (std::is_same_v<A, plugin_action::Chat>) {
          // Clipped once, ahead of the branches, so a broadcast queues the same text for every
          // player. An id that is no longer in the player map is skipped without a line or a drop.
          const std::string text = clip_text(act.text, PLUGIN_CHAT_CHARS);
          if (act.to == 0) {
            for (auto& [id, player] : server.players) (void)queue_plugin_event(player, ChatLine{0, text}, &dropped);
          } else if (auto found = server.players.find(act.to); found != server.players.end()) {
            (void)queue_plugin_event(found->second, ChatLine{0, text}, &dropped);
          }
        } else if constexpr (std::is_same_v<A, plugin_action::Log>) {
          lines.push_back(act.text);
        } else if constexpr (std::is_same_v<A, plugin_action::VoiceConnect>) {
          // A failed connect gets its own line only when nothing was dropped; a drop is reported
          // in the plugin's summary line instead. voice_connect must run before `dropped` is
          // tested, because it is what updates the count.
          if (!server.voice) {
            lines.emplace_back("voiceConnect: this server has no voice (set voice = true in orvane-server.toml)");
          } else if (!voice_connect(server, act.id, &dropped) && dropped == 0) {
            lines.push_back(fmt::format("voiceConnect: player #{} is gone or their build is too old", act.id));
          }
        } else if constexpr (std::is_same_v<A, plugin_action::VoiceDisconnect>) {
          // Leaves only the visitor; apply_action still returns its count, here 0.
          if (!server.voice) return;
          // Done before the event is queued, so it happens even when the player has no room for
          // the event.
          server.voice->disconnect_voice_player(act.id);
          (void)send_net_event(server, act.id, "voice:disconnect", "", &dropped);
        } else if constexpr (std::is_same_v<A, plugin_action::SetVoiceRange>) {
          (void)set_voice_range(server, act.id, act.range, &dropped);
        }
      },
      action);
  return dropped;
}

void count_dropped(Dropped& dropped, const PluginAction& action) {
  if (std::holds_alternative<plugin_action::Chat>(action)) {
    ++dropped.chat_lines;
  } else if (std::holds_alternative<plugin_action::SetCharacter>(action)) {
    ++dropped.character_names;
  } else {
    ++dropped.net_events;
  }
}

}  // namespace

VoiceSnapshot voice_snapshot(Server& server) {
  if (!server.voice) return VoiceSnapshot{};
  return VoiceSnapshot{true, server.voice->voice_connected_players()};
}

// The drop count is discarded, so a caller of this single-action form gets no line about dropped
// events.
void apply_plugin_action(Server& server, const PluginAction& action, std::vector<std::string>& lines) {
  (void)apply_action(server, action, lines);
}

void apply_plugin_actions(Server& server, const std::vector<PluginAction>& actions, const std::vector<OutboxRun>& runs,
                          std::vector<std::string>& lines) {
  // In order of each plugin's first drop; a plugin with two runs in one outbox (its load and
  // its handler) still gets one line.
  std::vector<Dropped> dropped;
  // Moves only forward, which relies on `runs` being ordered by `first`. A run that queued nothing
  // shares its `first` with the next and is passed over: with firsts 0, 3, 3, action 3 belongs to
  // run 2.
  std::size_t run = 0;
  for (std::size_t index = 0; index < actions.size(); ++index) {
    while (run + 1 < runs.size() && runs[run + 1].first <= index) ++run;
    if (apply_action(server, actions[index], lines) == 0) continue;
    // Actions ahead of the first run, or with no runs at all, are reported under the name
    // "plugins".
    const std::string_view plugin =
        run < runs.size() && runs[run].first <= index ? std::string_view(runs[run].plugin) : "plugins";
    auto entry = std::find_if(dropped.begin(), dropped.end(), [&](const Dropped& d) { return d.plugin == plugin; });
    // The insertion may move the vector's storage, so `entry` is taken from its result.
    if (entry == dropped.end()) entry = dropped.insert(dropped.end(), Dropped{std::string(plugin)});
    count_dropped(*entry, actions[index]);
  }
  // Added after the loop, so these summaries follow every line the actions themselves produced.
  for (const Dropped& entry : dropped) lines.push_back(dropped_line(entry));
}

}  // namespace orvane
