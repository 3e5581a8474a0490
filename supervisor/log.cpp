/*
 * Appends lines to a log, which is either a file with stamps and rotation or a plain descriptor.
 * open_log gets its descriptor and starting size from open_log_file, which renames a file over the
 * limit aside, so write_line rotates by opening the same path again and swapping descriptors. The
 * helpers at the end write through write_line, where the mutex is taken.
 */
#include "supervisor/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "orvane-base/fs.h"

namespace orvane::supervisor {

SupervisorLog::SupervisorLog(std::optional<std::filesystem::path> path, int fd, std::uint64_t written, WallClock clock)
    : path_(std::move(path)), fd_(fd), written_(written), clock_(std::move(clock)) {}

SupervisorLog::~SupervisorLog() {
  // Without a path the descriptor was only lent to the log, so it stays open.
  if (path_ && fd_ >= 0) ::close(fd_);
}

void SupervisorLog::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!path_) {
    // Standard output is line-complete: one write of the text with its line feed.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    (void)write_all(fd_, line);
    return;
  }
  const std::string line = fmt::format("{} {}\n", utc_stamp(clock_()), text);
  if (write_all(fd_, line) == 0) written_ += line.size();
  // Tested after the write, so a line is not split between two files: at 10485760 bytes the file
  // still stays, and the line that takes it to 10485761 or more is the last before the rename.
  if (written_ > log_rotate_bytes) {
    // A failed rotation keeps the old file, and the next line tries again.
    if (auto fresh = open_log_file(*path_)) {
      ::close(fd_);
      fd_ = fresh->fd;
      written_ = fresh->size;
    }
  }
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  // server.log becomes server.log.1, and the rename replaces an earlier file of that name, so one
  // old log is kept.
  rotated.replace_extension("log.1");
  return rotated;
}

std::expected<OpenedLogFile, std::string> open_log_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::uint64_t size = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  if (size > log_rotate_bytes) {
    ::rename(path.c_str(), rotated_log_path(path).c_str());
    size = 0;
  }
  // O_APPEND puts each write at the file's end, and O_CLOEXEC keeps the descriptor out of programs
  // started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return OpenedLogFile{fd, size};
}

std::expected<std::shared_ptr<SupervisorLog>, std::string> open_log(const std::filesystem::path& path,
                                                                    WallClock clock) {
  auto opened = open_log_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::make_shared<SupervisorLog>(path, opened->fd, opened->size, std::move(clock));
}

std::shared_ptr<SupervisorLog> stdout_log(int fd) {
  // The empty clock is never called, as write_line returns before stamping when there is no path.
  return std::make_shared<SupervisorLog>(std::nullopt, fd, 0, WallClock{});
}

std::string utc_stamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time).time_since_epoch().count();
  if (seconds < 0) seconds = 0;
  const sys_seconds whole{std::chrono::seconds{seconds}};
  // For example, 90061 s splits into day 1 and 3661 s, which gives 1970-01-02 01:01:01.
  const sys_days day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

void write_log_line(SupervisorLog& log, std::string_view text) { log.write_line(text); }

void log_supervisor(SupervisorLog& log, std::string_view text) { log.write_line(fmt::format("supervisor: {}", text)); }

void log_if_changed(SupervisorLog& log, std::string& memory, std::string_view text) {
  if (text == memory) return;
  log_supervisor(log, text);
  memory.assign(text);
}

}  // namespace orvane::supervisor
