// The server as a child of the supervisor: started with all three streams piped in a process
// group that dies with the supervisor, both outputs copied into the log line by line while the
// listening line is watched for the server's version, typed lines passed in, and a stop with
// "quit" and a kill after a grace period. Also the thread that reads the supervisor's own input.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/log.h"
#include "supervisor/version.h"

namespace orvane::supervisor {

// The programs the supervisor starts, named in one place.
inline constexpr std::string_view server_program_name = "orvane-server";
inline constexpr std::string_view supervisor_program_name = "orvane-supervisor";

// The version in a server's listening line: the line must begin with the program name (after
// the server's bracketed time stamp, when it has one), then a token holding the version and
// "listening on ". Text anywhere else in a line (a player's chat) never counts.
std::optional<ReleaseVersion> parse_listening_line(std::string_view line);

// Cuts a stream of bytes into log lines: at each line feed, the carriage returns at the end
// dropped and bytes that are not UTF-8 replaced. A line longer than `max_line` bytes is
// handed on in pieces of at most that size; only a line's first piece is a line start.
class LineAssembler {
 public:
  using Sink = std::function<void(std::string line, bool line_start)>;
  explicit LineAssembler(std::size_t max_line = 1024 * 1024) : max_line_(max_line) {}
  void feed(std::string_view bytes, const Sink& sink);
  // The end of the stream: a last line without a line feed is handed on too.
  void finish(const Sink& sink);

 private:
  void emit(std::string_view bytes, const Sink& sink);
  std::size_t max_line_;
  std::string pending_;
  bool continued_ = false;  // pending_ continues a line already handed on in part
};

// What a server's output threads learn, shared with the main loop: the version cell and the
// listening flag. Only the first listening line of a process counts; the version is stored
// before the flag is set, so whoever sees the flag finds the version.
class ServerReport {
 public:
  void take_line(std::string_view line, bool line_start);
  bool listening() const { return listening_.load(); }
  std::optional<ReleaseVersion> version() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ReleaseVersion> version_;
  std::atomic<bool> listening_{false};
};

// One running server. Dropping it closes its input and, when it still runs, kills it; the
// owner drops it once `try_wait_server` saw the end or after `stop_server`.
class ServerProcess {
 public:
  struct State;
  explicit ServerProcess(std::unique_ptr<State> state);
  ServerProcess(ServerProcess&&) noexcept;
  ServerProcess& operator=(ServerProcess&&) noexcept;
  ~ServerProcess();

  pid_t pid() const;
  // When the process was started (for the uptime rule of the restarts).
  std::chrono::steady_clock::time_point started() const;
  // Set once the server's listening line was read; never cleared for this process.
  bool listening() const;
  // The version of the listening line, none until then.
  std::optional<ReleaseVersion> version() const;

 private:
  friend std::optional<int> try_wait_server(ServerProcess& server);
  friend void send_line(ServerProcess& server, std::string_view text);
  friend std::optional<int> stop_server(ServerProcess& server, std::chrono::milliseconds grace);
  std::unique_ptr<State> state_;
};

// Starts `server_program` (an absolute path, not looked up) with "--config" and `config_path`,
// working in `install_folder`, with two threads copying its outputs into `log`. The server gets
// SIGKILL when the calling thread ends, so call it from the thread that lives as long as the
// supervisor (the main thread). The error is the system's text.
std::expected<ServerProcess, std::string> spawn_server(const std::filesystem::path& server_program,
                                                       const std::filesystem::path& config_path,
                                                       const std::filesystem::path& install_folder,
                                                       std::shared_ptr<SupervisorLog> log);

// `spawn_server`, logging "can't start {}: {}" behind the supervisor prefix when it fails.
std::optional<ServerProcess> start_server(const std::filesystem::path& server_program,
                                          const std::filesystem::path& config_path,
                                          const std::filesystem::path& install_folder,
                                          const std::shared_ptr<SupervisorLog>& log);

// None while the server runs; its exit code (128 + the signal that ended it) once it ended.
std::optional<int> try_wait_server(ServerProcess& server);

// Writes the text and a line feed to the server's input while it is open; errors are ignored.
void send_line(ServerProcess& server, std::string_view text);

// Writes "quit" and closes the server's input, waits up to `grace` for the end, then kills it
// (its whole process group). Returns the exit code; a server that had already ended is not
// written to.
std::optional<int> stop_server(ServerProcess& server, std::chrono::milliseconds grace);

// Lines typed into the supervisor, from the console thread to the main loop, which only polls.
// Holds at most `capacity` lines; more are dropped until the loop takes some.
class LineChannel {
 public:
  explicit LineChannel(std::size_t capacity = 256) : capacity_(capacity) {}
  void send(std::string line);
  // The next waiting line, without blocking.
  std::optional<std::string> try_receive();
  // True when a waiting line equals `line`; nothing is taken.
  bool holds(std::string_view line) const;
  // The sending side has ended (the supervisor's input closed).
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The body of the console thread: reads lines from `fd` (blocking), trims white space at both
// ends and sends them; ends at the end of input, a read error or a line that is not UTF-8, and
// closes the channel then. A line longer than 64 KiB is cut there.
void console_reader(int fd, LineChannel& channel);

}  // namespace orvane::supervisor
