// The main loop: once start-up is done it owns the game port, the server and its subsystems,
// runs one pass after another until the stop request, then stops in order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-net/udp_endpoint.h"
#include "server/heartbeat.h"
#include "server/players_file.h"
#include "server/plugins/plugin_host.h"
#include "server/record_files.h"
#include "server/reply_budget.h"
#include "server/server.h"
#include "server/tick.h"

namespace orvane {

// What tells one version of a file from the next: its modification time, and also the file
// itself and its size, since a file replaced within one tick of the file system's clock keeps
// the same time.
struct FileStamp {
  timespec mtime{};
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;

  bool operator==(const FileStamp& other) const {
    return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec && device == other.device &&
           inode == other.inode && size == other.size;
  }
};

// The stamp of the file a path names (through links); none when there is no such file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// How many of the operator's roles files the server keeps at most before it stops writing over
// the file.
inline constexpr int KEPT_ROLES_FILES = 9;

// The name of the n-th kept roles file (from 1): orvane-roles.toml.old, then .old.2 and on.
std::filesystem::path kept_roles_path(const std::filesystem::path& path, int n);

// The roles file beside the running server: read at start, read again when it changes on
// disk, written when roles change inside the server. Our own write is remembered by its
// stamp, so it is not read back. A file that can't be read (a FIFO, a huge or endless file)
// is said in one line and read again only once it changes; the read never blocks. A write
// that fails is tried again every second and at stop, and said once until one succeeds.
// Before the server writes over a file it did not read whole (the read failed or skipped
// lines), the operator's file is kept beside it under the first free name of
// orvane-roles.toml.old, .old.2 up to .old.KEPT_ROLES_FILES; an earlier keep is never replaced,
// and when every name is taken the file is not written over.
class RolesFile {
 public:
  explicit RolesFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads and applies the file at start; a missing file is no error.
  void read_at_start(Server& server);

  // From now on a change of roles inside the server is one to write.
  void watch_from(const Server& server) { seen_generation_ = server.perms.generation; }

  // What a watch gives the loop: the kicks of newly read bans, to be sent before the lines
  // are logged.
  struct Outcome {
    std::vector<Outgoing> kicks;
    std::vector<std::string> lines;
  };

  // Reads the file again when it changed on disk; otherwise writes it when roles changed
  // inside the server since it was last read or written.
  Outcome watch(Server& server, std::uint64_t now_us);

  // Whether roles changed inside the server since the file was last read or written.
  bool unsaved(const Server& server) const { return server.perms.generation != seen_generation_; }

 private:
  // Applies a read's text; the skipped lines go to `lines`.
  void apply(Server& server, std::string_view text, std::vector<std::string>& lines);
  // Writes the file, keeping the operator's first when it was not read whole.
  std::expected<void, std::string> write(const Perms& perms, std::vector<std::string>& lines);

  std::filesystem::path path_;
  std::optional<FileStamp> stamp_;
  std::uint64_t seen_generation_ = 0;
  bool keep_before_write_ = false;  // the file on disk was not read whole
  bool write_failing_ = false;      // the last write failed and was said
};

// Everything start-up hands over to the main loop.
struct LoopParts {
  UdpEndpoint endpoint;
  Server server;
  PluginHost plugins;
  RolesFile roles;
  std::filesystem::path players_path;
  std::optional<Recording> recording;                // while recording
  std::shared_ptr<SharedHeartbeatStatus> heartbeat;  // while the heartbeat thread runs
};

class MainLoop {
 public:
  explicit MainLoop(LoopParts parts);

  // Runs passes until the stop request (none when it came before), then stops in order and
  // returns the exit code.
  int run();

 private:
  void pass();
  void drain();
  void answer_info_queries();
  void answer_feed_queries();
  void run_tick(std::uint64_t now);
  void pump_plugins_if_queued();
  void share_voice_positions();
  void record_tick();
  void print_events();
  void once_a_second(std::uint64_t now);
  void watch_roles_file(std::uint64_t now);
  void refresh_heartbeat(std::uint64_t now);
  void write_players_file();
  void once_a_minute(std::uint64_t now);
  void flush(const std::vector<Outgoing>& outgoing);
  int shutdown();

  UdpEndpoint endpoint_;
  Server server_;
  PluginHost plugins_;
  RolesFile roles_;
  std::filesystem::path players_path_;
  std::optional<Recording> recording_;
  std::shared_ptr<SharedHeartbeatStatus> heartbeat_;
  PlayersFileWriter players_file_;
  ReplyBudget budget_;
  TickSchedule ticks_{0};
  std::vector<UdpEndpoint::PacketTo> batch_;  // reused by every flush
  bool drain_yielded_ = false;                // the last drain stopped for a due tick, not an empty socket
  std::uint64_t next_second_ = 0;
  std::uint64_t next_status_ = 0;
};

}  // namespace orvane
