#include "supervisor/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orvane-base/process.h"
#include "orvane-base/text.h"

namespace orvane::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view listening_words = "listening on ";
// How long a dropped server's output threads wait for the end of its streams once it has
// ended (a process it started may hold them open).
constexpr std::chrono::seconds output_drain_time{2};
// What an output thread still reads when told to stop: what the pipe already holds, never more
// than the largest pipe, so a process still writing into it cannot hold the thread.
constexpr std::size_t stop_drain_limit = 1024 * 1024;
// How long a line for the server's input may wait for room in the pipe.
constexpr std::chrono::seconds input_write_time{1};
constexpr std::size_t console_line_limit = 64 * 1024;

bool is_stamp_text(std::string_view inner) {
  bool digit = false;
  for (const char c : inner) {
    if (is_ascii_digit(c))
      digit = true;
    else if (c != ' ' && c != '.')
      return false;
  }
  return digit;
}

// Writes all of `bytes` to a non-blocking descriptor, waiting for room until `deadline`.
bool write_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

// Tells a dropped server's output threads when they have both ended.
struct PumpCount {
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
};

// The body of one output thread: reads `fd` (which it owns, non-blocking) until the stream
// ends, the read fails or `stop_fd` is signalled, and hands every line to the log, then to the
// report. A stop still takes what the pipe holds: the last lines of a server that has ended.
void pump_output(int fd, int stop_fd, std::shared_ptr<ServerReport> report, std::shared_ptr<SupervisorLog> log,
                 std::shared_ptr<PumpCount> count) {
  LineAssembler assembler;
  // The log first: whoever sees the listening flag finds the listening line already logged.
  const LineAssembler::Sink sink = [&](std::string line, bool line_start) {
    write_log_line(*log, line);
    report->take_line(line, line_start);
  };
  char buffer[8192];
  bool stopped = false;
  std::size_t drained = 0;
  while (!stopped || drained < stop_drain_limit) {
    if (!stopped) {
      pollfd polled[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      stopped = polled[1].revents != 0;
      if (!stopped && polled[0].revents == 0) continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (stopped) drained += static_cast<std::size_t>(n);
      assembler.feed(std::string_view(buffer, static_cast<std::size_t>(n)), sink);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      if (stopped) break;  // the pipe is empty
    } else if (errno != EINTR) {
      break;
    }
  }
  assembler.finish(sink);
  ::close(fd);
  std::lock_guard lock(count->mutex);
  ++count->ended;
  count->changed.notify_all();
}

}  // namespace

std::optional<ReleaseVersion> parse_listening_line(std::string_view line) {
  std::string_view rest = line;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !is_stamp_text(rest.substr(1, close - 1))) return std::nullopt;
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
  }
  const std::string program = fmt::format("{} ", server_program_name);
  if (!rest.starts_with(program)) return std::nullopt;
  rest.remove_prefix(program.size());
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (!rest.substr(blank + 1).starts_with(listening_words)) return std::nullopt;
  return parse_version(rest.substr(0, blank));
}

void LineAssembler::feed(std::string_view bytes, const Sink& sink) {
  std::size_t scanned = pending_.size();
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed_at = pending_.find('\n', std::max(start, scanned));
    if (feed_at != std::string::npos && feed_at - start <= max_line_) {
      std::string_view line(pending_.data() + start, feed_at - start);
      while (line.ends_with('\r')) line.remove_suffix(1);
      emit(line, sink);
      continued_ = false;
      start = feed_at + 1;
      continue;
    }
    if (pending_.size() - start > max_line_) {
      // Too long to hold: hand on a piece that ends on a character boundary.
      const std::string_view rest(pending_.data() + start, pending_.size() - start);
      std::size_t cut = char_boundary_at_or_before(rest, max_line_);
      if (cut == 0) cut = max_line_;
      emit(rest.substr(0, cut), sink);
      continued_ = true;
      start += cut;
      continue;
    }
    break;
  }
  pending_.erase(0, start);
}

void LineAssembler::finish(const Sink& sink) {
  if (pending_.empty()) return;
  std::string_view line(pending_);
  while (line.ends_with('\r')) line.remove_suffix(1);
  emit(line, sink);
  pending_.clear();
  continued_ = false;
}

void LineAssembler::emit(std::string_view bytes, const Sink& sink) { sink(to_valid_utf8(bytes), !continued_); }

void ServerReport::take_line(std::string_view line, bool line_start) {
  if (!line_start || listening_.load()) return;
  const auto version = parse_listening_line(line);
  if (!version) return;
  std::lock_guard lock(mutex_);
  // Only the first listening line of a process counts, even when both streams bring one.
  if (listening_.load()) return;
  version_ = version;
  listening_.store(true);
}

std::optional<ReleaseVersion> ServerReport::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

struct ServerProcess::State {
  explicit State(Child started_child) : child(std::move(started_child)) {}
  ~State();

  Child child;
  Clock::time_point started = Clock::now();
  std::shared_ptr<ServerReport> report = std::make_shared<ServerReport>();
  std::shared_ptr<PumpCount> pumps = std::make_shared<PumpCount>();
  int stop_fd = -1;
  std::thread out_thread, err_thread;
};

ServerProcess::State::~State() {
  if (!child.try_wait()) child.kill();
  child.close_stdin();
  {
    // The streams end with the process; the rest of the output is still logged.
    std::unique_lock lock(pumps->mutex);
    const int running = int{out_thread.joinable()} + int{err_thread.joinable()};
    pumps->changed.wait_for(lock, output_drain_time, [&] { return pumps->ended >= running; });
  }
  if (stop_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd, &one, sizeof one);
  }
  if (out_thread.joinable()) out_thread.join();
  if (err_thread.joinable()) err_thread.join();
  if (stop_fd >= 0) ::close(stop_fd);
}

ServerProcess::ServerProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServerProcess::ServerProcess(ServerProcess&&) noexcept = default;
ServerProcess& ServerProcess::operator=(ServerProcess&&) noexcept = default;
ServerProcess::~ServerProcess() = default;

pid_t ServerProcess::pid() const { return state_->child.pid(); }
std::chrono::steady_clock::time_point ServerProcess::started() const { return state_->started; }
bool ServerProcess::listening() const { return state_->report->listening(); }
std::optional<ReleaseVersion> ServerProcess::version() const { return state_->report->version(); }

std::expected<ServerProcess, std::string> spawn_server(const std::filesystem::path& server_program,
                                                       const std::filesystem::path& config_path,
                                                       const std::filesystem::path& install_folder,
                                                       std::shared_ptr<SupervisorLog> log) {
  std::error_code ec;
  // An absolute program path is never looked up on the search path.
  const std::filesystem::path program = std::filesystem::absolute(server_program, ec);
  if (ec) return std::unexpected(ec.message());
  const std::filesystem::path config = std::filesystem::absolute(config_path, ec);
  if (ec) return std::unexpected(ec.message());

  ChildOptions options;
  options.argv = {program.string(), "--config", config.string()};
  options.cwd = install_folder;
  options.die_with_parent = true;
  auto child = Child::start(options);
  if (!child) {
    // The platform says "can't run {}: {}"; the caller names the program itself.
    const std::string prefix = fmt::format("can't run {}: ", program.string());
    std::string error = std::move(child.error());
    if (error.starts_with(prefix)) error.erase(0, prefix.size());
    return std::unexpected(std::move(error));
  }

  auto state = std::make_unique<ServerProcess::State>(std::move(*child));
  // The output threads own their ends of the two streams.
  const int out_fd = ::fcntl(state->child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
  const int err_fd = out_fd < 0 ? -1 : ::fcntl(state->child.stderr_fd(), F_DUPFD_CLOEXEC, 0);
  state->stop_fd = err_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) {
    const std::string error = std::strerror(errno);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return std::unexpected(error);
  }
  state->child.close_stdout();
  state->child.close_stderr();
  try {
    state->out_thread = std::thread(pump_output, out_fd, state->stop_fd, state->report, log, state->pumps);
  } catch (const std::system_error& e) {
    ::close(out_fd);
    ::close(err_fd);
    return std::unexpected(fmt::format("can't start an output thread: {}", e.what()));
  }
  try {
    state->err_thread = std::thread(pump_output, err_fd, state->stop_fd, state->report, log, state->pumps);
  } catch (const std::system_error& e) {
    ::close(err_fd);
    return std::unexpected(fmt::format("can't start an output thread: {}", e.what()));
  }
  return ServerProcess(std::move(state));
}

std::optional<ServerProcess> start_server(const std::filesystem::path& server_program,
                                          const std::filesystem::path& config_path,
                                          const std::filesystem::path& install_folder,
                                          const std::shared_ptr<SupervisorLog>& log) {
  auto server = spawn_server(server_program, config_path, install_folder, log);
  if (server) return std::move(*server);
  log_supervisor(*log,
                 fmt::format("can't start {}: {}", escape_line(server_program.string()), escape_line(server.error())));
  return std::nullopt;
}

std::optional<int> try_wait_server(ServerProcess& server) { return server.state_->child.try_wait(); }

void send_line(ServerProcess& server, std::string_view text) {
  const int fd = server.state_->child.stdin_fd();
  if (fd < 0) return;
  write_until(fd, fmt::format("{}\n", text), Clock::now() + input_write_time);
}

std::optional<int> stop_server(ServerProcess& server, std::chrono::milliseconds grace) {
  Child& child = server.state_->child;
  if (auto code = child.try_wait()) return code;
  if (child.stdin_fd() >= 0) {
    write_until(child.stdin_fd(), "quit\n", Clock::now() + input_write_time);
    child.close_stdin();
  }
  if (auto code = child.wait_until(Clock::now() + grace)) return code;
  child.kill();
  return child.try_wait();
}

void LineChannel::send(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() < capacity_) lines_.push_back(std::move(line));
}

std::optional<std::string> LineChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool LineChannel::holds(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(lines_, line) != lines_.end();
}

void LineChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool LineChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void console_reader(int fd, LineChannel& channel) {
  std::string pending;
  bool cut = false;  // the rest of an over-long line is being dropped
  char buffer[4096];
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ended = n == 0;
    std::string_view chunk(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!chunk.empty() || (ended && (!pending.empty() || cut))) {
      const std::size_t feed_at = chunk.find('\n');
      const std::string_view part = chunk.substr(0, feed_at);
      if (!cut) pending.append(part);
      if (pending.size() > console_line_limit) {
        pending.resize(char_boundary_at_or_before(pending, console_line_limit));
        cut = true;
      }
      if (feed_at == std::string_view::npos && !ended) break;
      chunk = feed_at == std::string_view::npos ? std::string_view() : chunk.substr(feed_at + 1);
      if (!is_valid_utf8(pending)) {
        channel.close();
        return;
      }
      channel.send(std::string(trim_white_space(pending)));
      pending.clear();
      cut = false;
    }
  }
  channel.close();
}

}  // namespace orvane::supervisor
