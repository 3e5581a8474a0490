/*
 * Console output from all threads passes through one mutex, and log stamps and server time count
 * from one shared start instant. A detached thread reads standard input and raises an atomic flag
 * on "quit"; it stops nothing itself. The start instant has to be set before other threads run.
 */
#include "server/console.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "orvane-base/fs.h"
#include "orvane-base/platform.h"
#include "orvane-base/text.h"

namespace orvane {

std::atomic<bool> stop_requested{false};

namespace {

// These two are plain variables without a lock, so writing them while another thread reads the
// time would be a data race.
std::chrono::steady_clock::time_point g_start{};
bool g_start_set = false;

std::mutex& console_mutex() {
  // A local static is built on first use, and the language makes that safe between threads.
  static std::mutex mutex;
  return mutex;
}

double seconds_since_start() {
  if (!g_start_set) {
    return 0.0;
  }
  auto elapsed = std::chrono::steady_clock::now() - g_start;
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

void set_server_start(std::chrono::steady_clock::time_point start) {
  g_start = start;
  g_start_set = true;
}

std::uint64_t server_now_us() {
  if (!g_start_set) {
    return 0;
  }
  auto elapsed = std::chrono::steady_clock::now() - g_start;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::string stamped_line(double seconds, std::string_view message) {
  std::string line = stamp(seconds);
  line += ' ';
  line += one_line(message);
  line += '\n';
  return line;
}

void write_console(int fd, std::string_view bytes) {
  std::lock_guard lock(console_mutex());
  // There is no second log: a reader that has gone just loses the line.
  (void)write_all(fd, bytes);
}

void log_line(std::string_view message) { write_console(STDOUT_FILENO, stamped_line(seconds_since_start(), message)); }

void print_error(std::string_view message) {
  // The line end is joined on first so both go out under one lock.
  std::string text(message);
  text += '\n';
  write_console(STDERR_FILENO, text);
}

void stdin_watch(int fd, std::atomic<bool>& stop) {
  LineReader reader(fd, MAX_CONSOLE_LINE);
  while (auto line = reader.next()) {
    if (line->too_long) {
      continue;  // whatever it holds, it is not "quit"
    }
    if (!is_valid_utf8(line->text)) {
      return;
    }
    if (trim_white_space(line->text) == "quit") {
      stop.store(true);
      return;
    }
  }
}

bool start_stdin_thread() {
  auto started = start_named_thread("stdin", [] { stdin_watch(STDIN_FILENO, stop_requested); });
  if (!started) {
    return false;
  }
  // Detached because the thread can sit in a blocking read, which would hold up a join at
  // shutdown. The flag it writes is a global and outlives the call.
  started->detach();
  return true;
}

}  // namespace orvane
