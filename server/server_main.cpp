#include "server/server_main.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane-base/platform.h"
#include "orvane-base/text.h"
#include "orvane-net/socket_addr.h"
#include "orvane-net/udp_endpoint.h"
#include "server/config.h"
#include "server/console.h"
#include "server/heartbeat.h"
#include "server/loop.h"
#include "server/plugins/plugin_host.h"
#include "server/record_files.h"
#include "server/server.h"
#include "server/startup.h"
#include "server/voice/certificate.h"
#include "server/voice/listener.h"

namespace orvane {

namespace {

// Start-up, one step after the other in the order the run method gives: each step either
// goes on or ends the program with an exit code.
class ServerStartup {
 public:
  ServerStartup(std::span<const std::string> args, RecordingBound recording_bound)
      : args_(args), folder_(config_folder(args)), recording_bound_(recording_bound) {}

  int run() {
    if (auto code = read_configuration()) return *code;
    if (auto code = bind_game_port()) return *code;
    print_listening_line();
    start_console();
    if (auto code = start_recording_if_asked()) return *code;
    start_heartbeat_if_listed();
    build_server();
    read_roles();
    load_plugins_from_folder();
    start_voice_if_on();
    return MainLoop(LoopParts{std::move(*endpoint_), std::move(*server_), std::move(plugins_), std::move(roles_),
                              folder_ / PLAYERS_FILE_NAME, std::move(recording_),
                              heartbeat_ ? heartbeat_->status : nullptr})
        .run();
  }

 private:
  using Exit = std::optional<int>;

  // The command line, then the configuration file with the command line's overrides.
  Exit read_configuration() {
    auto command_line = parse_command_line(args_);
    if (!command_line) {
      print_error(command_line.error());
      return EXIT_BAD_START;
    }
    auto config = load_config(*command_line);
    if (!config) {
      print_error(config.error());
      return EXIT_BAD_START;
    }
    config_ = std::move(*config);
    return std::nullopt;
  }

  // Server time and console stamps count from the moment the game port is bound.
  Exit bind_game_port() {
    address_ = join_host_port(config_.bind, config_.port);
    auto endpoint = UdpEndpoint::open(address_);
    if (!endpoint) {
      print_error(fmt::format("can't listen on udp {}: {}", address_, endpoint.error()));
      return EXIT_CANT_LISTEN;
    }
    set_server_start(std::chrono::steady_clock::now());
    endpoint_ = std::move(*endpoint);
    return std::nullopt;
  }

  // The line the supervisor waits for, with the address the socket really has.
  void print_listening_line() {
    auto local = endpoint_->local_addr();
    const std::string display = local ? local->to_string() : address_;
    bound_port_ = local ? local->port() : config_.port;
    log_line(listening_line(display, config_));
  }

  // Without a console the server still runs; it is then stopped from outside.
  void start_console() { (void)start_stdin_thread(); }

  Exit start_recording_if_asked() {
    if (config_.record.empty()) return std::nullopt;
    auto started = start_recording(config_.record, unix_seconds_now(), std::string(SERVER_VERSION), server_now_us(),
                                   recording_bound_);
    if (!started) {
      print_error(started.error());
      return EXIT_CANT_RECORD;
    }
    log_line(started->line);
    recording_ = std::move(started->recording);
    return std::nullopt;
  }

  // Kept until the program ends: a wait or a request in flight is then cut short, never waited
  // out.
  void start_heartbeat_if_listed() { heartbeat_ = start_heartbeat(config_); }

  void build_server() { server_.emplace(config_, pack_version(parse_version_text(SERVER_VERSION))); }

  void read_roles() { roles_.read_at_start(*server_); }

  // The core queues events for plugins only when at least one loaded.
  void load_plugins_from_folder() {
    auto [host, lines] = load_plugins(folder_ / "plugins", folder_ / "orvane-server.db");
    for (const std::string& line : lines) {
      log_line(line);
    }
    plugins_ = std::move(host);
    server_->plugins_enabled = !plugins_.plugins.empty();
  }

  // A voice server that can't start is said in one line and the game runs without voice.
  void start_voice_if_on() {
    if (!config_.voice) return;
    const std::uint16_t port = voice_listen_port(config_.voice_port, bound_port_);
    auto started = start_configured_voice(config_, folder_, port);
    if (!started) {
      log_line(fmt::format("voice: can't start on tcp port {}: {}; voice off", port, started.error()));
      return;
    }
    log_line(fmt::format("voice: Mumble-protocol voice on tcp {} (range {} m, certificate sha256 {}) (B150)",
                         join_host_port(config_.bind, started->port), shortest(config_.voice_range),
                         started->fingerprint_hex));
    if (!server_->plugins_enabled) log_line("voice: no plugin loaded, so nobody can turn voice on (add plugins/voice)");
    server_->voice = std::move(*started);
  }

  std::span<const std::string> args_;
  // Holds the roles file, the players file, the plugins and the voice certificates.
  std::filesystem::path folder_;
  RecordingBound recording_bound_;
  Config config_;
  std::string address_;
  std::optional<UdpEndpoint> endpoint_;
  std::uint16_t bound_port_ = 0;
  std::optional<Recording> recording_;
  std::optional<RunningHeartbeat> heartbeat_;
  std::optional<Server> server_;
  RolesFile roles_{folder_ / ROLES_FILE_NAME};
  PluginHost plugins_;
};

}  // namespace

int server_main(std::span<const std::string> args, RecordingBound recording_bound) {
  ignore_sigpipe();
  // SIGTERM and SIGINT stop the server the way a typed "quit" does; before any other thread
  // starts, so that none of them takes the signals.
  (void)watch_stop_signals([](int) { stop_requested.store(true); });
  init_openssl_without_exit_handler();
  return ServerStartup(args, recording_bound).run();
}

int server_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return server_main(args);
}

}  // namespace orvane
