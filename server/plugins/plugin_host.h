// The Lua plugin host: loads every plugin folder's server.lua into its own Lua state, hands
// the server's plugin events to every plugin and applies what the plugins asked for. It
// prints nothing itself: its operations return the lines for the main loop to print.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/core_events.h"

struct lua_State;

namespace orvane {

struct Server;

// One player as plugins see it.
struct PluginPlayer {
  std::uint8_t id = 0;
  std::string name;
  std::string character;  // empty when none
  bool operator==(const PluginPlayer&) const = default;
};

// What plugins see of the voice server.
struct VoiceSnapshot {
  bool enabled = false;
  std::vector<std::uint8_t> connected;  // ids with a voice session, in no particular order
  bool operator==(const VoiceSnapshot&) const = default;
};

// What a plugin asks of the server; applied after each event, in the order asked.
namespace plugin_action {
struct EmitNet {
  std::uint8_t to = 0;
  std::string name;
  std::string payload;
  bool operator==(const EmitNet&) const = default;
};
struct SetCharacter {
  std::uint8_t id = 0;
  std::string character;
  bool operator==(const SetCharacter&) const = default;
};
struct Chat {
  std::uint8_t to = 0;  // 0: every player
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct Log {
  std::string text;  // "[plugin] message"
  bool operator==(const Log&) const = default;
};
struct VoiceConnect {
  std::uint8_t id = 0;
  bool operator==(const VoiceConnect&) const = default;
};
struct VoiceDisconnect {
  std::uint8_t id = 0;
  bool operator==(const VoiceDisconnect&) const = default;
};
struct SetVoiceRange {
  std::uint8_t id = 0;
  float range = 0;  // metres
  bool operator==(const SetVoiceRange&) const = default;
};
}  // namespace plugin_action

using PluginAction =
    std::variant<plugin_action::EmitNet, plugin_action::SetCharacter, plugin_action::Chat, plugin_action::Log,
                 plugin_action::VoiceConnect, plugin_action::VoiceDisconnect, plugin_action::SetVoiceRange>;

// Which plugin queued a stretch of the outbox: the actions from index `first` up to the next
// run's first.
struct OutboxRun {
  std::size_t first = 0;
  std::string plugin;
  bool operator==(const OutboxRun&) const = default;
};

// The cells the host shares with the API functions of every plugin. Only the main thread
// touches them, and never while it holds a reference into one across Lua code.
struct PluginCells {
  std::vector<PluginAction> outbox;
  std::size_t outbox_bytes = 0;        // text held by the outbox
  std::vector<OutboxRun> outbox_runs;  // of the outbox being filled, one per run of plugin code
  std::vector<OutboxRun> taken_runs;   // of the outbox the last dispatch_event returned
  std::vector<PluginPlayer> players;
  VoiceSnapshot voice;
};

// The clocks and limits a host runs with; tests replace the clocks.
struct PluginHostOptions {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  // One run of plugin code (the load, one event for one plugin) may take this long.
  std::chrono::nanoseconds time_limit = std::chrono::milliseconds(500);
  // Memory one plugin's Lua state may hold.
  std::size_t memory_limit = std::size_t{64} << 20;
  // What the outbox may hold before queuing calls fail: actions, and bytes of their texts.
  std::size_t outbox_actions = 65536;
  std::size_t outbox_bytes = std::size_t{64} << 20;
};

class PluginDatabase;
struct PluginContext;

// One loaded plugin: its name and its own Lua state.
class Plugin {
 public:
  Plugin(std::unique_ptr<PluginContext> context, lua_State* lua);
  Plugin(Plugin&& other) noexcept;
  Plugin& operator=(Plugin&& other) noexcept;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  // Closes the state.
  ~Plugin();

  // Closes the state; plugins have no finalizers, so no plugin code runs.
  void close();

  const std::string& name() const;
  lua_State* lua() const { return lua_; }
  PluginContext& context() const { return *context_; }

 private:
  std::unique_ptr<PluginContext> context_;
  lua_State* lua_ = nullptr;
};

// Everything the main loop keeps of the plugins for the run.
struct PluginHost {
  std::vector<Plugin> plugins;  // in load order
  std::shared_ptr<PluginCells> cells = std::make_shared<PluginCells>();
  std::shared_ptr<const PluginHostOptions> options = std::make_shared<PluginHostOptions>();
};

// Loads every folder of `plugins_folder` that holds a server.lua, in byte order of the folder
// names, with the database at `database_path` shared by all. Never fails: problems become
// lines; a missing plugins folder gives an empty host and no line.
std::pair<PluginHost, std::vector<std::string>> load_plugins(const std::filesystem::path& plugins_folder,
                                                             const std::filesystem::path& database_path,
                                                             PluginHostOptions options = {});

// Delivers one event to every plugin (each with a fresh time budget) on the given players
// snapshot, and returns the whole outbox.
std::vector<PluginAction> dispatch_event(PluginHost& host, const PluginEvent& event, std::vector<PluginPlayer> players);

// What plugins see of the server's voice server; taken once at the start of every pump.
VoiceSnapshot voice_snapshot(Server& server);

// Applies one action to the server; a line to print is appended to `lines`.
void apply_plugin_action(Server& server, const PluginAction& action, std::vector<std::string>& lines);

// Applies one event's actions in order (`runs` tells which plugin queued which), appending the
// lines to print to `lines`; then one line per plugin whose actions were dropped for players
// whose connections had no room for more.
void apply_plugin_actions(Server& server, const std::vector<PluginAction>& actions, const std::vector<OutboxRun>& runs,
                          std::vector<std::string>& lines);

// Closes every plugin in load order (at quit) and returns the lines still in the outbox
// (what the plugins logged at load when no event came after).
std::vector<std::string> close_plugins(PluginHost& host);

// Takes the server's queued plugin events (at most four passes over the queue), delivers them
// and applies the plugins' actions after each event. Returns the lines to print, in order.
std::vector<std::string> pump_plugins(PluginHost& host, Server& server);

}  // namespace orvane
