// Runs a built program as a child process for tests: its own temporary working folder, all
// three standard streams piped, line reads with deadlines, and a kill when the test ends early.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-base/process.h"
#include "testing/temp_dir.h"

namespace orvane {

class ServerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` with `args` (no shell) in a new temporary folder, or in `work_dir` when
  // one is given (it is then left in place). The error says why nothing was started.
  static std::expected<std::unique_ptr<ServerProcess>, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      std::optional<std::filesystem::path> work_dir = std::nullopt);

  // The port of a listening line ("... listening on udp ADDR:PORT (...)").
  static std::optional<std::uint16_t> port_of_listening_line(std::string_view line);

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills the child if it still runs and removes the temporary folder it made.
  ~ServerProcess();

  // The next line of standard output without its line end; none when the deadline passes or
  // the output ended first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Reads standard output until a line satisfies `match`; none at the deadline or the end.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds timeout);
  // Reads until a line contains `text`.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout);

  // Reads the listening line and returns its port.
  std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds timeout);

  // Every standard-output line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }

  // Writes bytes to the child's standard input; false when it can't (the child is gone).
  bool write_input(std::string_view bytes);
  // Writes `text` and a line feed.
  bool write_line(std::string_view text) { return write_input(std::string(text) + "\n"); }
  // Closes the child's standard input (end of input).
  void close_input();

  // Waits for the child to end, reading its output meanwhile; its exit code (128 + the signal
  // when a signal ended it), or none when the deadline passes first.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // True while the child has not been seen to end.
  bool running();

  // Standard error as read so far; after the child ended it is read to its end first.
  std::string stderr_text();

  // Standard output not yet taken as lines (a last line without a line end).
  const std::string& pending_output() const { return out_buffer_; }

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // The child's resident memory in KiB, from /proc; 0 when it can't be read.
  long resident_kib() const;

  // Ends the child at once (SIGKILL) and reaps it.
  void kill();

 private:
  ServerProcess() = default;
  // Reads whatever the child wrote, waiting at most until `deadline`; false when nothing
  // more can come (both output streams ended).
  bool pump(Clock::time_point deadline);

  // Declared before the child so that the child is reaped before its folder is removed.
  std::optional<TempDir> own_dir_;
  std::filesystem::path dir_;
  std::optional<Child> child_;
  std::string out_buffer_;
  std::string err_buffer_;
  std::vector<std::string> lines_;
};

}  // namespace orvane
