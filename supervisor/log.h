// The supervisor's one log: its own lines behind "supervisor: " and the server's lines as they
// come. With a file every line is stamped with the UTC date and time and the file rotates past
// 10 MiB; without one the lines go to standard output unstamped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::supervisor {

// A file past this many bytes is renamed aside and a new one begun.
inline constexpr std::uint64_t log_rotate_bytes = 10 * 1024 * 1024;

// Where the log's stamps come from; the system clock unless a test puts in its own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Shared by the main thread and every server output thread; one mutex covers the clock
// reading, the write and any rotation, so lines never interleave.
class SupervisorLog {
 public:
  // Takes over `fd`: the open log file with `path`, or an output descriptor (kept open) without.
  SupervisorLog(std::optional<std::filesystem::path> path, int fd, std::uint64_t written, WallClock clock);
  ~SupervisorLog();
  SupervisorLog(const SupervisorLog&) = delete;
  SupervisorLog& operator=(const SupervisorLog&) = delete;

  // Writes one whole line; every error is swallowed (the line is lost).
  void write_line(std::string_view text);

  // The log file, or none for standard output.
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  int fd_ = -1;                // the open file, or the output descriptor without a path
  std::uint64_t written_ = 0;  // bytes in the current file
  WallClock clock_;
};

// Opens (creating its folder and the file when missing, rotating a file already past the
// limit) a log file for appending. The error is a short system text.
std::expected<std::shared_ptr<SupervisorLog>, std::string> open_log(const std::filesystem::path& path,
                                                                    WallClock clock = std::chrono::system_clock::now);

// A log without a file: unstamped lines to `fd` (standard output unless a test says otherwise).
std::shared_ptr<SupervisorLog> stdout_log(int fd = 1);

// The file of a log and its size, after a rotation when it was already past the limit.
struct OpenedLogFile {
  int fd = -1;
  std::uint64_t size = 0;
};
std::expected<OpenedLogFile, std::string> open_log_file(const std::filesystem::path& path);

// The name a full log file is renamed to: its extension replaced by "log.1".
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// "YYYY-MM-DD HH:MM:SS" in UTC; a time before 1970 counts as 1970-01-01 00:00:00.
std::string utc_stamp(std::chrono::system_clock::time_point time);

// One line as it is, for the server's output.
void write_log_line(SupervisorLog& log, std::string_view text);

// One line of the supervisor's own: "supervisor: " and the text.
void log_supervisor(SupervisorLog& log, std::string_view text);

// Writes the text (as log_supervisor) unless it equals `memory`, which then becomes the text;
// the caller clears its memory to let the same text through again.
void log_if_changed(SupervisorLog& log, std::string& memory, std::string_view text);

}  // namespace orvane::supervisor
