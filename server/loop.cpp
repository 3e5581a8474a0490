#include "server/loop.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "orvane-base/fs.h"
#include "orvane-base/text.h"
#include "orvane-proto/info.h"
#include "server/commands.h"
#include "server/console.h"
#include "server/console_lines.h"
#include "server/packets.h"
#include "server/roles_file.h"
#include "server/startup.h"
#include "server/voice/listener.h"

namespace orvane {

namespace {

constexpr std::uint64_t SECOND_US = 1'000'000;
constexpr std::uint64_t STATUS_INTERVAL_US = 60'000'000;
// Longer than a closing connection's last flush.
constexpr std::chrono::seconds VOICE_STOP_WAIT{3};

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileStamp{info.st_mtim, info.st_dev, info.st_ino, info.st_size};
}

void RolesFile::read_at_start(Server& server) {
  const auto stamp = file_stamp(path_);
  if (!stamp) {
    return;
  }
  auto text = read_file(path_, MAX_ROLES_FILE_BYTES);
  if (!text) {
    stamp_ = stamp;
    keep_before_write_ = true;
    log_line(fmt::format("can't read {}: {}", path_.string(), text.error()));
    return;
  }
  std::vector<std::string> lines;
  apply(server, *text, lines);
  // Nobody has joined yet, so there is nobody to send the kicks to.
  (void)kick_banned(server, server_now_us());
  for (const auto& line : lines) {
    log_line(line);
  }
  stamp_ = file_stamp(path_);
  log_line(fmt::format("roles from {}", path_.string()));
}

void RolesFile::apply(Server& server, std::string_view text, std::vector<std::string>& lines) {
  const SkippedLines skipped = apply_roles_file(server.perms, text);
  for (const auto& line : skipped.shown) {
    lines.push_back(fmt::format("orvane-roles.toml: skipped {}", debug_quote(line)));
  }
  if (skipped.more > 0) {
    lines.push_back(fmt::format("orvane-roles.toml: skipped {} more lines", skipped.more));
  }
  keep_before_write_ = !skipped.empty();
}

std::filesystem::path kept_roles_path(const std::filesystem::path& path, int n) {
  return n == 1 ? path.string() + ".old" : fmt::format("{}.old.{}", path.string(), n);
}

std::expected<void, std::string> RolesFile::write(const Perms& perms, std::vector<std::string>& lines) {
  if (keep_before_write_) {
    // The lines the server could not read would be lost with the file: an operator's
    // hand-written text is kept, not thrown away for a /role, and so is every earlier keep.
    bool kept = false;
    for (int n = 1; n <= KEPT_ROLES_FILES && !kept; ++n) {
      const std::filesystem::path name = kept_roles_path(path_, n);
      auto keep = keep_copy(path_, name, MAX_ROLES_FILE_BYTES);
      if (!keep) {
        return std::unexpected(fmt::format("can't keep it as {} first: {}", name.string(), keep.error()));
      }
      if (*keep == Kept::Yes) {
        lines.push_back(
            fmt::format("roles: {} was not read whole, so it is kept as {}", path_.string(), name.string()));
      }
      kept = *keep != Kept::NameTaken;
    }
    if (!kept) {
      return std::unexpected(fmt::format(
          "it was not read whole and {} to {} already keep earlier files, so it is left as it is until one of "
          "them is moved away",
          kept_roles_path(path_, 1).string(), kept_roles_path(path_, KEPT_ROLES_FILES).string()));
    }
    keep_before_write_ = false;
  }
  return write_roles_file(path_, perms);
}

RolesFile::Outcome RolesFile::watch(Server& server, std::uint64_t now_us) {
  Outcome outcome;
  if (auto stamp = file_stamp(path_); stamp && stamp != stamp_) {
    auto text = read_file(path_, MAX_ROLES_FILE_BYTES);
    stamp_ = stamp;
    if (!text) {
      keep_before_write_ = true;
      outcome.lines.push_back(fmt::format("can't read {}: {}", path_.string(), text.error()));
      return outcome;
    }
    apply(server, *text, outcome.lines);
    outcome.kicks = kick_banned(server, now_us);
    outcome.lines.emplace_back("roles: orvane-roles.toml changed, read again");
    seen_generation_ = server.perms.generation;
    return outcome;
  }
  if (unsaved(server)) {
    // Until it succeeds, the same change is tried again each second; the roles stay unsaved.
    if (auto written = write(server.perms, outcome.lines); written) {
      stamp_ = file_stamp(path_);
      seen_generation_ = server.perms.generation;
      write_failing_ = false;
    } else if (!write_failing_) {
      outcome.lines.push_back(fmt::format("can't write {}: {}", path_.string(), written.error()));
      write_failing_ = true;
    }
  }
  return outcome;
}

MainLoop::MainLoop(LoopParts parts)
    : endpoint_(std::move(parts.endpoint)),
      server_(std::move(parts.server)),
      plugins_(std::move(parts.plugins)),
      roles_(std::move(parts.roles)),
      players_path_(std::move(parts.players_path)),
      recording_(std::move(parts.recording)),
      heartbeat_(std::move(parts.heartbeat)),
      players_file_(players_path_) {}

int MainLoop::run() {
  roles_.watch_from(server_);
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

void MainLoop::pass() {
  drain();
  answer_info_queries();
  answer_feed_queries();

  const std::uint64_t now = server_now_us();
  if (ticks_.due(now)) run_tick(now);
  print_events();
  if (now >= next_second_) once_a_second(now);
  if (now >= next_status_) once_a_minute(now);
}

void MainLoop::drain() {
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

void MainLoop::answer_info_queries() {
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

void MainLoop::answer_feed_queries() {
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

void MainLoop::run_tick(std::uint64_t now) {
  pump_plugins_if_queued();
  flush(tick(server_, now));
  share_voice_positions();
  record_tick();
  ticks_.advance(now);
}

// The core queues events for plugins only when at least one loaded.
void MainLoop::pump_plugins_if_queued() {
  if (server_.plugin_events.empty()) {
    return;
  }
  for (const std::string& line : pump_plugins(plugins_, server_)) {
    log_line(line);
  }
}

void MainLoop::share_voice_positions() {
  if (server_.voice) server_.voice->update_voice_players(voice_positions(server_));
}

// The first file error ends recording for the rest of the run; the game goes on.
void MainLoop::record_tick() {
  if (!recording_) return;
  if (auto done = recording_->tick(server_); !done) {
    log_line(fmt::format("recording stopped: {}", done.error()));
    recording_.reset();
  }
}

void MainLoop::print_events() {
  std::vector<ServerEvent> events;
  events.swap(server_.events);
  for (const ServerEvent& event : events) {
    log_line(event_line(event));
  }
}

void MainLoop::watch_roles_file(std::uint64_t now) {
  RolesFile::Outcome outcome = roles_.watch(server_, now);
  flush(outcome.kicks);
  for (const std::string& line : outcome.lines) {
    log_line(line);
  }
}

void MainLoop::once_a_second(std::uint64_t now) {
  watch_roles_file(now);
  refresh_heartbeat(now);
  write_players_file();
  next_second_ = now + SECOND_US;
}

void MainLoop::refresh_heartbeat(std::uint64_t now) {
  if (heartbeat_) heartbeat_->set(heartbeat_status_of(info_snapshot(server_, now)));
}

void MainLoop::write_players_file() {
  std::vector<std::string> entries;
  for (const PlayersFileEntry& entry : players_file_entries(server_)) {
    entries.push_back(player_json_entry(entry.name, entry.id, entry.role));
  }
  // A failed write is ignored here and tried again the next second.
  (void)players_file_.update(players_file_text(entries));
}

void MainLoop::once_a_minute(std::uint64_t now) {
  log_line(status_line(status_roster(server_), endpoint_.bad_datagrams(), server_.unrelayed_events));
  next_status_ = now + STATUS_INTERVAL_US;
}

// Sends a list of packets in order, as one batch.
void MainLoop::flush(const std::vector<Outgoing>& outgoing) {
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

int MainLoop::shutdown() {
  std::vector<Outgoing> byes = shutdown_packets(server_);
  server_.players.clear();
  server_.addr_index.clear();
  flush(byes);
  // A role or ban given since the last once-a-second step would otherwise be lost; a change
  // of the file on disk still goes first, as in the loop.
  if (roles_.unsaved(server_)) {
    watch_roles_file(server_now_us());
  }
  (void)replace_file(players_path_, players_file_text({}), Durability::NotSynced);
  // What plugins logged at load is still waiting when no event came after it.
  for (const std::string& line : close_plugins(plugins_)) {
    log_line(line);
  }
  log_line("stopped");
  // Live voice connections close without a message; their threads end before the exit.
  if (server_.voice) (void)stop_voice_server(*server_.voice, std::chrono::steady_clock::now() + VOICE_STOP_WAIT);
  return EXIT_STOPPED;
}

}  // namespace orvane
