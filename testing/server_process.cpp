/*
 * Runs one child program and moves its output by hand, with no background reader. start() settles
 * the folder and launches the child; from then on bytes leave the output pipes only while a call
 * is inside pump(), which sorts them into out_buffer_ and err_buffer_. read_line() cuts lines off
 * out_buffer_ and records them in lines_, and the other line waits are built on it. write_input()
 * and wait_exit() pump as well while they wait. The buffers have no lock, so an object belongs to
 * one thread at a time.
 */
#include "testing/server_process.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "orvane-base/platform.h"
#include "orvane-base/text.h"
#include "orvane-net/socket_addr.h"

namespace orvane {

std::expected<std::unique_ptr<ServerProcess>, std::string> ServerProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::filesystem::path> work_dir) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which ends the process by default.
  // With it ignored, write_input() sees a failed write and returns false.
  ignore_sigpipe();
  // The constructor is private, so std::make_unique can't be used here.
  std::unique_ptr<ServerProcess> process(new ServerProcess());
  if (work_dir) {
    // own_dir_ stays empty for a folder the caller gave, and that is what leaves it in place at
    // the end.
    process->dir_ = *work_dir;
  } else {
    TempDir made;
    if (!made.ok()) {
      return std::unexpected(made.error());
    }
    // The path is copied before the move below, because moving a TempDir empties its path.
    process->dir_ = made.path();
    process->own_dir_.emplace(std::move(made));
  }

  ChildOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = process->dir_;
  auto child = Child::start(options);
  if (!child) {
    // Returning here destroys `process`, and with it a temporary folder made above.
    return std::unexpected(child.error());
  }
  process->child_.emplace(std::move(*child));
  return process;
}

ServerProcess::~ServerProcess() {
  child_.reset();  // kills and reaps it before its folder goes
}

void ServerProcess::kill() {
  if (child_) {
    child_->kill();
  }
}

bool ServerProcess::running() { return child_ && !child_->try_wait(); }

bool ServerProcess::pump(Clock::time_point deadline) {
  if (!child_) {
    return false;
  }
  pollfd fds[2];
  nfds_t count = 0;
  if (child_->stdout_fd() >= 0) {
    fds[count++] = {child_->stdout_fd(), POLLIN, 0};
  }
  if (child_->stderr_fd() >= 0) {
    fds[count++] = {child_->stderr_fd(), POLLIN, 0};
  }
  if (count == 0) {
    return false;
  }
  // Rounded up so that 0.4 ms left becomes a 1 ms wait; rounded down it would be 0, and callers
  // would spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll() wait without limit, so a deadline already past becomes 0:
  // look once and return.
  int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
  int ready = ::poll(fds, count, timeout);
  // Nothing arrived in time or a signal cut the wait short. Neither ends a stream, so the answer
  // is true and the caller checks its own deadline.
  if (ready <= 0) {
    return true;
  }
  for (nfds_t i = 0; i < count; ++i) {
    // A closed pipe reports POLLHUP even without data, so testing for any event also catches the
    // end of a stream.
    if (fds[i].revents == 0) {
      continue;
    }
    const bool is_out = fds[i].fd == child_->stdout_fd();
    std::string& buffer = is_out ? out_buffer_ : err_buffer_;
    char chunk[65536];
    // Reads until the pipe is empty, which relies on the descriptor being non-blocking: the last
    // read must fail with EAGAIN instead of waiting.
    while (true) {
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
      // The end of the stream, or an error that ends it.
      if (is_out) {
        child_->close_stdout();
      } else {
        child_->close_stderr();
      }
      break;
    }
  }
  return child_->stdout_fd() >= 0 || child_->stderr_fd() >= 0;
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The buffer is searched before the clock is checked, so a line already read is returned even
    // with a timeout of 0. Text after the last line feed stays behind for pending_output().
    std::size_t end = out_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      lines_.push_back(line);
      return line;
    }
    if (!child_ || child_->stdout_fd() < 0 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    pump(deadline);
  }
}

std::optional<std::string> ServerProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline covers the whole search, not each line. Once it has passed, 0 still lets
    // read_line() hand over lines that are already buffered.
    if (left.count() < 0) {
      left = std::chrono::milliseconds(0);
    }
    auto line = read_line(left);
    if (!line) {
      return std::nullopt;
    }
    if (match(*line)) {
      return line;
    }
  }
}

std::optional<std::string> ServerProcess::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_line([text](std::string_view line) { return line.find(text) != std::string_view::npos; }, timeout);
}

std::optional<std::uint16_t> ServerProcess::port_of_listening_line(std::string_view line) {
  constexpr std::string_view marker = " listening on udp ";
  std::size_t at = line.find(marker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find(' '));
  const auto parts = split_host_port(rest);
  // The highest port, 65535, has five digits, so anything longer is refused before it is parsed.
  if (!parts || parts->port.size() > 5) {
    return std::nullopt;
  }
  return parse_digits_as<std::uint16_t>(parts->port);
}

std::optional<std::uint16_t> ServerProcess::wait_listening(std::chrono::milliseconds timeout) {
  auto line = wait_for_line(" listening on udp ", timeout);
  if (!line) {
    return std::nullopt;
  }
  // Only the first line with the marker counts: if its port can't be read, the result is none and
  // no later line is tried.
  return port_of_listening_line(*line);
}

bool ServerProcess::write_input(std::string_view bytes) {
  // Our end is non-blocking: a child that is slow to read gets time, and its output is taken
  // meanwhile so it never blocks on a full pipe while we wait for it.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!bytes.empty()) {
    if (!child_ || child_->stdin_fd() < 0) {
      return false;
    }
    ssize_t n = ::write(child_->stdin_fd(), bytes.data(), bytes.size());
    if (n > 0) {
      // A pipe may take only part of the bytes; the loop goes on with the remainder.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
      pollfd writable{child_->stdin_fd(), POLLOUT, 0};
      ::poll(&writable, 1, 5);
      // A deadline of now takes what is there without waiting, so the write is retried soon.
      pump(Clock::now());
      continue;
    }
    // Also reached when the 30 seconds are over. Part of the input may have been written by then.
    return false;
  }
  return true;
}

void ServerProcess::close_input() {
  if (child_) {
    child_->close_stdin();
  }
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (!child_) {
      return std::nullopt;
    }
    if (auto code = child_->try_wait()) {
      return code;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    // Keep reading the output so a chatty child never blocks on a full pipe, and look at the
    // child again every few milliseconds.
    auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
    if (!pump(slice)) {
      // With both streams closed pump() returns at once, so the slice is spent waiting on the
      // child instead of spinning.
      child_->wait_until(slice);
    }
  }
}

std::string ServerProcess::stderr_text() {
  if (!running()) {
    // The child is gone: everything it wrote is already in the pipe.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // The time limit matters when a process started by the child still holds the pipe open, since
    // the end of the stream then doesn't come.
    while (child_ && child_->stderr_fd() >= 0 && Clock::now() < deadline) {
      pump(deadline);
    }
  } else {
    pump(Clock::now());
  }
  return err_buffer_;
}

long ServerProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   1234 kB", skipping the six characters of the label leaves "   1234 kB"; strtol
    // passes the blanks and stops after 1234. Without a child the pid is -1, the file can't be
    // opened and the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace orvane
