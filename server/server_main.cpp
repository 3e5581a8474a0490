#include "server/server_main.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane-base/fs.h"
#include "orvane-base/platform.h"
#include "orvane-base/text.h"
#include "orvane-net/udp_endpoint.h"
#include "orvane-proto/info.h"
#include "server/commands.h"
#include "server/config.h"
#include "server/console.h"
#include "server/heartbeat.h"
#include "server/loop.h"
#include "server/packets.h"
#include "server/players_file.h"
#include "server/plugins/plugin_host.h"
#include "server/record_files.h"
#include "server/roles_file.h"
#include "server/server.h"
#include "server/startup.h"
#include "server/tick.h"
#include "server/voice/certificate.h"
#include "server/voice/listener.h"

namespace orvane {

namespace {

constexpr std::uint64_t SECOND_US = 1'000'000;
constexpr std::uint64_t STATUS_INTERVAL_US = 60'000'000;
// Longer than a closing connection's last flush.
constexpr std::chrono::seconds VOICE_STOP_WAIT{3};

// What tells one version of the roles file from the next: its modification time, and also the
// file itself and its size, since a file replaced within one tick of the file system's clock
// keeps the same time.
struct FileStamp {
  timespec mtime{};
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;

  bool operator==(const FileStamp& other) const {
    return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           device == other.device && inode == other.inode && size == other.size;
  }
};

// The stamp of the file a path names (through links); none when there is no such file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileStamp{info.st_mtim, info.st_dev, info.st_ino, info.st_size};
}

// Everything the main loop owns once start-up has bound the port and built the server.
class ServerRun {
 public:
  ServerRun(Config config, UdpEndpoint endpoint, std::filesystem::path folder)
      : endpoint_(std::move(endpoint)),
        server_(std::move(config), pack_version(parse_version_text(SERVER_VERSION))),
        roles_path_(folder / ROLES_FILE_NAME),
        players_path_(folder / PLAYERS_FILE_NAME),
        plugins_path_(folder / "plugins"),
        database_path_(folder / "orvane-server.db"),
        players_file_(players_path_),
        ticks_(0) {}

  // Reads and applies the roles file at start. A missing file is no error; one that can't be
  // read (not a regular file, too large, not UTF-8) is said in one line and read again only
  // once it changes.
  void read_roles_at_start() {
    const auto stamp = file_stamp(roles_path_);
    if (!stamp) {
      return;
    }
    auto text = read_text_file(roles_path_, MAX_ROLES_FILE_BYTES);
    if (!text) {
      roles_stamp_ = stamp;
      log_line(fmt::format("can't read {}: {}", roles_path_.string(), text.error()));
      return;
    }
    auto skipped = apply_roles_file(server_.perms, *text);
    // Nobody has joined yet, so there is nobody to send the kicks to.
    (void)kick_banned(server_, server_now_us());
    for (const auto& line : skipped) {
      log_line(fmt::format("orvane-roles.toml: skipped {}", debug_quote(line)));
    }
    roles_stamp_ = file_stamp(roles_path_);
    log_line(fmt::format("roles from {}", roles_path_.string()));
  }

  // Starts the voice server on `port`; a failure is logged and the game runs without voice.
  void start_voice(const Config& config, const std::filesystem::path& folder, std::uint16_t port) {
    auto started = start_configured_voice(config, folder, port);
    if (!started) {
      log_line(fmt::format("voice: can't start on tcp port {}: {}; voice off", port, started.error()));
      return;
    }
    log_line(fmt::format("voice: Mumble-protocol voice on tcp {}:{} (range {} m, certificate sha256 {}) (B150)",
                         config.bind, started->port, shortest(config.voice_range), started->fingerprint_hex));
    if (!server_.plugins_enabled) log_line("voice: no plugin loaded, so nobody can turn voice on (add plugins/voice)");
    server_.voice = std::move(*started);
  }

  // Loads the plugins; the core queues events for plugins only when at least one loaded.
  void load_plugins_at_start() {
    auto [host, lines] = load_plugins(plugins_path_, database_path_);
    for (const std::string& line : lines) {
      log_line(line);
    }
    plugins_ = std::move(host);
    server_.plugins_enabled = !plugins_.plugins.empty();
  }

  void record_into(std::optional<Recording> recording) { recording_ = std::move(recording); }
  void refresh_heartbeat(std::shared_ptr<SharedHeartbeatStatus> status) { heartbeat_ = std::move(status); }

  int run() {
    seen_generation_ = server_.perms.generation;
    ticks_ = TickSchedule(server_now_us());
    next_second_ = 0;
    next_status_ = STATUS_INTERVAL_US;

    while (!stop_requested.load()) {
      pass();
      // A drain that gave way to the tick goes on at once.
      if (!drain_yielded_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return shutdown();
  }

 private:
  void pass() {
    drain();
    answer_info_queries();
    answer_feed_queries();

    std::uint64_t now = server_now_us();
    if (ticks_.due(now)) {
      pump_plugins_if_queued();
      flush(tick(server_, now));
      if (server_.voice) {
        server_.voice->update_voice_players(voice_positions(server_));
      }
      record_tick();
      ticks_.advance(now);
    }

    print_events();

    if (now >= next_second_) {
      watch_roles_file(now);
      if (heartbeat_) heartbeat_->set(heartbeat_status_of(info_snapshot(server_, now)));
      write_players_file();
      next_second_ = now + SECOND_US;
    }

    if (now >= next_status_) {
      log_line(status_line(status_roster(server_), endpoint_.bad_datagrams(),
                           server_.unrelayed_events));
      next_status_ = now + STATUS_INTERVAL_US;
    }
  }

  // The first file error ends recording for the rest of the run; the game goes on.
  void record_tick() {
    if (!recording_) return;
    if (auto done = recording_->tick(server_); !done) {
      log_line(fmt::format("recording stopped: {}", done.error()));
      recording_.reset();
    }
  }

  // Sends a list of packets in order, as one batch.
  void flush(const std::vector<Outgoing>& outgoing) {
    if (outgoing.empty()) {
      return;
    }
    batch_.clear();
    for (const Outgoing& out : outgoing) {
      batch_.push_back(UdpEndpoint::PacketTo{&out.packet, out.to});
    }
    const auto results = endpoint_.send_batch(batch_);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) {
        log_line(fmt::format("send to {} failed: {}", outgoing[i].to, results[i].error()));
      }
    }
  }

  void drain() {
    drain_yielded_ = false;
    while (true) {
      auto received = endpoint_.recv();
      if (!received) {
        log_line(fmt::format("recv error: {}", received.error()));
        return;
      }
      if (!received->has_value()) {
        return;
      }
      Incoming& incoming = **received;
      std::uint64_t now = server_now_us();
      flush(handle_packet(server_, incoming.from, std::move(incoming.packet), now));
      pump_plugins_if_queued();
      if (ticks_.due(now)) {
        // A flood must not starve the tick: the rest waits in the socket for the next pass.
        drain_yielded_ = true;
        return;
      }
    }
  }

  void pump_plugins_if_queued() {
    if (server_.plugin_events.empty()) {
      return;
    }
    for (const std::string& line : pump_plugins(plugins_, server_)) {
      log_line(line);
    }
  }

  void answer_info_queries() {
    if (endpoint_.info_queries().empty()) {
      return;
    }
    std::uint64_t now = server_now_us();
    budget_.begin_batch(now);
    ServerInfo info = info_snapshot(server_, now);
    for (const InfoQuery& query : endpoint_.take_info_queries()) {
      auto verdict = budget_.info(query.addr);
      if (verdict == ReplyBudget::Verdict::Drop) {
        break;
      }
      if (verdict == ReplyBudget::Verdict::Send) {
        // A lost reply is the asker's to retry.
        (void)endpoint_.send_raw_to(encode_info_reply(info, query.nonce), query.addr);
      }
    }
  }

  void answer_feed_queries() {
    if (endpoint_.feed_queries().empty()) {
      return;
    }
    std::uint64_t now = server_now_us();
    budget_.begin_batch(now);
    bool private_lobby = server_.config.lobby == Lobby::Private;
    for (const FeedQuery& query : endpoint_.take_feed_queries()) {
      auto verdict = budget_.feed(private_lobby);
      if (verdict == ReplyBudget::Verdict::Drop) {
        break;
      }
      if (verdict == ReplyBudget::Verdict::Send) {
        auto items = feed_since(server_, query.after_id, now);
        (void)endpoint_.send_raw_to(encode_feed_reply(query.nonce, items), query.addr);
      }
    }
  }

  void print_events() {
    std::vector<ServerEvent> events;
    events.swap(server_.events);
    for (const ServerEvent& event : events) {
      log_line(event_line(event));
    }
  }

  // Reads the roles file again when it changed on disk; otherwise writes it when roles
  // changed inside the server. Our own write is remembered by its stamp, so it is not read
  // back. A file that can't be read (a FIFO, a huge or endless file, not UTF-8) is said in one
  // line and the server keeps the roles it has; the read never blocks.
  void watch_roles_file(std::uint64_t now) {
    if (auto stamp = file_stamp(roles_path_); stamp && stamp != roles_stamp_) {
      auto text = read_text_file(roles_path_, MAX_ROLES_FILE_BYTES);
      roles_stamp_ = stamp;
      if (!text) {
        log_line(fmt::format("can't read {}: {}", roles_path_.string(), text.error()));
        return;
      }
      auto skipped = apply_roles_file(server_.perms, *text);
      flush(kick_banned(server_, now));
      for (const auto& line : skipped) {
        log_line(fmt::format("orvane-roles.toml: skipped {}", debug_quote(line)));
      }
      log_line("roles: orvane-roles.toml changed, read again");
      seen_generation_ = server_.perms.generation;
      return;
    }
    if (server_.perms.generation != seen_generation_) {
      auto written = write_roles_file(roles_path_, server_.perms);
      if (written) {
        roles_stamp_ = file_stamp(roles_path_);
      } else {
        log_line(fmt::format("can't write {}: {}", roles_path_.string(), written.error()));
      }
      seen_generation_ = server_.perms.generation;
    }
  }

  void write_players_file() {
    std::vector<std::string> entries;
    for (const PlayersFileEntry& entry : players_file_entries(server_)) {
      entries.push_back(player_json_entry(entry.name, entry.id, entry.role));
    }
    // A failed write is ignored here and tried again the next second.
    (void)players_file_.update(players_file_text(entries));
  }

  int shutdown() {
    std::vector<Outgoing> byes = shutdown_packets(server_);
    server_.players.clear();
    server_.addr_index.clear();
    flush(byes);
    // A role or ban given since the last once-a-second step would otherwise be lost; a change
    // of the file on disk still goes first, as in the loop.
    if (server_.perms.generation != seen_generation_) {
      watch_roles_file(server_now_us());
    }
    (void)replace_file(players_path_, players_file_text({}), Durability::NotSynced);
    log_line("stopped");
    // Live voice connections close without a message; their threads end before the exit.
    if (server_.voice) (void)stop_voice_server(*server_.voice, std::chrono::steady_clock::now() + VOICE_STOP_WAIT);
    return EXIT_STOPPED;
  }

  UdpEndpoint endpoint_;
  Server server_;
  std::filesystem::path roles_path_;
  std::filesystem::path players_path_;
  std::optional<FileStamp> roles_stamp_;
  std::filesystem::path plugins_path_;
  std::filesystem::path database_path_;
  PluginHost plugins_;
  std::uint64_t seen_generation_ = 0;
  PlayersFileWriter players_file_;
  ReplyBudget budget_;
  TickSchedule ticks_;
  std::vector<UdpEndpoint::PacketTo> batch_;  // reused by every flush
  bool drain_yielded_ = false;  // the last drain stopped for a due tick, not an empty socket
  std::uint64_t next_second_ = 0;
  std::uint64_t next_status_ = STATUS_INTERVAL_US;
  std::optional<Recording> recording_;
  std::shared_ptr<SharedHeartbeatStatus> heartbeat_;
};

}  // namespace

int server_main(std::span<const std::string> args) {
  ignore_sigpipe();
  init_openssl_without_exit_handler();

  auto command_line = parse_command_line(args);
  if (!command_line) {
    print_error(command_line.error());
    return EXIT_BAD_START;
  }
  auto config = load_config(*command_line);
  if (!config) {
    print_error(config.error());
    return EXIT_BAD_START;
  }

  std::string address = fmt::format("{}:{}", config->bind, config->port);
  auto endpoint = UdpEndpoint::open(address);
  if (!endpoint) {
    print_error(fmt::format("can't listen on udp {}: {}", address, endpoint.error()));
    return EXIT_CANT_LISTEN;
  }
  set_server_start(std::chrono::steady_clock::now());

  auto local = endpoint->local_addr();
  std::string display = local ? local->to_string() : address;
  const std::uint16_t bound_port = local ? local->port() : config->port;
  log_line(listening_line(display, *config));

  // Without a console the server still runs; it is then stopped from outside.
  (void)start_stdin_thread();

  std::optional<Recording> recording;
  if (!config->record.empty()) {
    auto started = start_recording(config->record, unix_seconds_now(), std::string(SERVER_VERSION), server_now_us());
    if (!started) {
      print_error(started.error());
      return EXIT_CANT_RECORD;
    }
    log_line(started->line);
    recording = std::move(started->recording);
  }
  // Dropped after the run: a wait or a request in flight is cut short, never waited out.
  std::optional<RunningHeartbeat> heartbeat = start_heartbeat(*config);

  ServerRun run(*config, std::move(*endpoint), config_folder(args));
  run.record_into(std::move(recording));
  if (heartbeat) run.refresh_heartbeat(heartbeat->status);
  run.read_roles_at_start();
  run.load_plugins_at_start();

  if (config->voice) run.start_voice(*config, config_folder(args), voice_listen_port(config->voice_port, bound_port));

  return run.run();
}

int server_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return server_main(args);
}

}  // namespace orvane
