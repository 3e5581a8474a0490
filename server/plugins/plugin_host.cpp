#include "server/plugins/plugin_host.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <lua.hpp>

#include "orvane-base/text.h"
#include "server/plugins/database.h"
#include "server/plugins/lua_api.h"
#include "server/server.h"
#include "server/startup.h"

namespace orvane {

namespace {

// A pump takes the queue again this often at most; later events wait for the next pump.
constexpr int PUMP_PASSES = 4;

// The plugin folders of `folder` (those holding a regular file server.lua), in byte order.
std::vector<std::filesystem::path> plugin_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::error_code file_ec;
    const std::filesystem::path path = entries->path();
    // A regular file only: anything else (a folder, a pipe that would block) is no plugin.
    if (std::filesystem::is_regular_file(path / "server.lua", file_ec) && !file_ec) found.push_back(path);
  }
  std::sort(found.begin(), found.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
  return found;
}

// Called by the prelude's dispatcher when a handler raised an error it caught.
int note_handler_failed(lua_State* lua) {
  static_cast<PluginContext*>(lua_touserdata(lua, lua_upvalueindex(1)))->handler_failed = true;
  return 0;
}

// Run in protected mode on a new state: the libraries and the API, then the prelude and the
// plugin's server.lua under one time budget.
int load_plugin_code(lua_State* lua) {
  const auto& source = *static_cast<const std::string*>(lua_touserdata(lua, 1));
  PluginContext& context = plugin_context(lua);
  lua_pushcfunction(lua, open_plugin_api);
  lua_call(lua, 0, 0);
  // For the prelude alone: it takes this into a local and removes the global.
  lua_pushlightuserdata(lua, &context);
  lua_pushcclosure(lua, note_handler_failed, 1);
  lua_setglobal(lua, "__handler_failed");
  start_budget(context, lua);
  if (luaL_loadbufferx(lua, PLUGIN_PRELUDE.data(), PLUGIN_PRELUDE.size(), "prelude", "t") != LUA_OK) {
    return lua_error(lua);
  }
  lua_call(lua, 0, 0);
  // Known by its address to the time-limit hook; the registry keeps it alive, so that no
  // other function can come to have that address.
  lua_getglobal(lua, "__fire");
  context.dispatcher = lua_topointer(lua, -1);
  lua_rawsetp(lua, LUA_REGISTRYINDEX, &context.dispatcher);
  lua_pushfstring(lua, "%s/server.lua", context.name.c_str());
  if (luaL_loadbufferx(lua, source.data(), source.size(), lua_tostring(lua, -1), "t") != LUA_OK) {
    return lua_error(lua);
  }
  lua_call(lua, 0, 0);
  return 0;
}

const PluginPlayer* snapshot_player(const std::vector<PluginPlayer>& players, std::uint8_t id) {
  for (const PluginPlayer& player : players) {
    if (player.id == id) return &player;
  }
  return nullptr;
}

void push_text(lua_State* lua, std::string_view text) { lua_pushlstring(lua, text.data(), text.size()); }

// A new table with id, name, character and scripts, set in that order.
void push_player_table(lua_State* lua, std::uint8_t id, std::string_view name, std::string_view character,
                       bool scripts) {
  lua_createtable(lua, 0, 4);
  lua_pushinteger(lua, id);
  lua_setfield(lua, -2, "id");
  push_text(lua, name);
  lua_setfield(lua, -2, "name");
  push_text(lua, character);
  lua_setfield(lua, -2, "character");
  lua_pushboolean(lua, scripts ? 1 : 0);
  lua_setfield(lua, -2, "scripts");
}

// Run in protected mode: hands one event to the plugin's current `__fire`.
int deliver_event(lua_State* lua) {
  const auto& event = *static_cast<const PluginEvent*>(lua_touserdata(lua, 1));
  const std::vector<PluginPlayer>& players = plugin_context(lua).cells->players;
  if (lua_getglobal(lua, "__fire") != LUA_TFUNCTION) return luaL_error(lua, "__fire is not a function");
  int args = 2;
  if (const auto* joined = std::get_if<plugin_event::PlayerJoined>(&event)) {
    const PluginPlayer* known = snapshot_player(players, joined->id);
    lua_pushliteral(lua, "playerJoined");
    push_player_table(lua, joined->id, joined->name, known ? std::string_view(known->character) : "", joined->scripts);
  } else if (const auto* left = std::get_if<plugin_event::PlayerLeft>(&event)) {
    lua_pushliteral(lua, "playerLeft");
    push_player_table(lua, left->id, left->name, "", false);
  } else if (const auto* net = std::get_if<plugin_event::Net>(&event)) {
    const PluginPlayer* known = snapshot_player(players, net->id);
    lua_pushliteral(lua, "net:");
    push_text(lua, net->name);
    lua_concat(lua, 2);
    push_player_table(lua, net->id, known ? std::string_view(known->name) : "",
                      known ? std::string_view(known->character) : "", true);
    push_text(lua, net->payload);
    args = 3;
  } else if (const auto* command = std::get_if<plugin_event::Command>(&event)) {
    const PluginPlayer* known = snapshot_player(players, command->id);
    lua_pushliteral(lua, "command");
    push_player_table(lua, command->id, command->name, known ? std::string_view(known->character) : "", true);
    push_text(lua, command->cmd);
    push_text(lua, command->args);
    args = 4;
  }
  lua_call(lua, args, 0);
  return 0;
}

// Why a run of plugin code failed: the first stop of the time limit when it struck (later
// stops of the same run point into whatever code had caught the first), else the error.
std::string run_error(const PluginContext& context, lua_State* lua) {
  if (context.expired && !context.stop_message.empty()) return context.stop_message;
  return error_text(lua);
}

// Whether anything went wrong in the run now ending, caught or not: then what it left of a
// transaction is rolled back rather than committed.
bool run_failed(const PluginContext& context, int status) {
  return status != LUA_OK || context.handler_failed || context.expired;
}

void end_database_call(PluginContext& context, bool failed) {
  if (auto note = context.db->end_call(failed)) queue_host_log(context, *note);
}

// After a run of plugin code: a failure becomes the plugin's log line, and what it left of
// the database is put in order.
void finish_run(PluginContext& context, lua_State* lua, int status) {
  end_run(context);
  if (status != LUA_OK) queue_host_log(context, to_valid_utf8(run_error(context, lua)));
  lua_settop(lua, 0);
  end_database_call(context, run_failed(context, status));
}

std::vector<PluginPlayer> players_snapshot(const Server& server) {
  std::vector<PluginPlayer> players;
  players.reserve(server.players.size());
  for (const auto& [id, player] : server.players) players.push_back(PluginPlayer{id, player.name, player.character});
  return players;
}

}  // namespace

Plugin::Plugin(std::unique_ptr<PluginContext> context, lua_State* lua) : context_(std::move(context)), lua_(lua) {}

Plugin::Plugin(Plugin&& other) noexcept
    : context_(std::move(other.context_)), lua_(std::exchange(other.lua_, nullptr)) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
  if (this != &other) {
    close();
    context_ = std::move(other.context_);
    lua_ = std::exchange(other.lua_, nullptr);
  }
  return *this;
}

Plugin::~Plugin() { close(); }

void Plugin::close() {
  if (lua_ != nullptr) lua_close(std::exchange(lua_, nullptr));
}

const std::string& Plugin::name() const { return context_->name; }

std::pair<PluginHost, std::vector<std::string>> load_plugins(const std::filesystem::path& plugins_folder,
                                                             const std::filesystem::path& database_path,
                                                             PluginHostOptions options) {
  std::pair<PluginHost, std::vector<std::string>> result;
  PluginHost& host = result.first;
  std::vector<std::string>& lines = result.second;
  host.options = std::make_shared<const PluginHostOptions>(std::move(options));

  const std::vector<std::filesystem::path> folders = plugin_folders(plugins_folder);
  if (folders.empty()) return result;

  auto db = PluginDatabase::open(database_path);
  if (!db) {
    lines.push_back(fmt::format("plugins: can't open {}: {}; no plugins loaded", database_path.string(), db.error()));
    return result;
  }

  for (const std::filesystem::path& folder : folders) {
    auto context = std::make_unique<PluginContext>();
    context->name = to_valid_utf8(folder.filename().native());
    context->cells = host.cells;
    context->db = *db;
    context->options = host.options;

    const auto source = read_text_file(folder / "server.lua");
    if (!source) {
      lines.push_back(fmt::format("plugin {}: can't read server.lua: {}", context->name, source.error()));
      continue;
    }
    lua_State* lua = new_plugin_state(*context);
    if (lua == nullptr) {
      lines.push_back(fmt::format("plugin {}: not loaded: not enough memory", context->name));
      continue;
    }
    host.cells->outbox_runs.push_back(OutboxRun{host.cells->outbox.size(), context->name});
    lua_pushcfunction(lua, load_plugin_code);
    lua_pushlightuserdata(lua, const_cast<std::string*>(&*source));
    const int status = lua_pcall(lua, 1, 0, 0);
    end_run(*context);
    if (status != LUA_OK) {
      lines.push_back(fmt::format("plugin {}: not loaded: {}", context->name, run_error(*context, lua)));
      lua_close(lua);
      end_database_call(*context, true);
      continue;
    }
    lua_settop(lua, 0);
    end_database_call(*context, run_failed(*context, status));
    lines.push_back(fmt::format("plugin {}: loaded", context->name));
    host.plugins.emplace_back(std::move(context), lua);
  }
  return result;
}

std::vector<PluginAction> dispatch_event(PluginHost& host, const PluginEvent& event,
                                         std::vector<PluginPlayer> players) {
  host.cells->players = std::move(players);
  for (Plugin& plugin : host.plugins) {
    host.cells->outbox_runs.push_back(OutboxRun{host.cells->outbox.size(), plugin.name()});
    lua_State* lua = plugin.lua();
    start_budget(plugin.context(), lua);
    lua_settop(lua, 0);
    lua_pushcfunction(lua, deliver_event);
    lua_pushlightuserdata(lua, const_cast<PluginEvent*>(&event));
    const int status = lua_pcall(lua, 1, 0, 0);
    finish_run(plugin.context(), lua, status);
  }
  host.cells->outbox_bytes = 0;
  host.cells->taken_runs = std::exchange(host.cells->outbox_runs, {});
  return std::exchange(host.cells->outbox, {});
}

std::vector<std::string> pump_plugins(PluginHost& host, Server& server) {
  std::vector<std::string> lines;
  host.cells->voice = voice_snapshot(server);
  for (int pass = 0; pass < PUMP_PASSES; ++pass) {
    std::vector<PluginEvent> events = std::exchange(server.plugin_events, {});
    if (events.empty()) break;
    for (const PluginEvent& event : events) {
      const std::vector<PluginAction> actions = dispatch_event(host, event, players_snapshot(server));
      apply_plugin_actions(server, actions, host.cells->taken_runs, lines);
    }
  }
  return lines;
}

std::vector<std::string> close_plugins(PluginHost& host) {
  for (Plugin& plugin : host.plugins) plugin.close();
  host.plugins.clear();
  std::vector<std::string> lines;
  for (const PluginAction& action : std::exchange(host.cells->outbox, {})) {
    if (const auto* log = std::get_if<plugin_action::Log>(&action)) lines.push_back(log->text);
  }
  host.cells->outbox_bytes = 0;
  return lines;
}

}  // namespace orvane
