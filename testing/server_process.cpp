#include "testing/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "orvane-base/platform.h"

namespace orvane {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The child's half of the start: only async-signal-safe calls between fork and exec. An exec
// failure goes back to the parent as the errno value through the close-on-exec pipe.
[[noreturn]] void run_child(const char* program, char* const* argv, const char* dir, int in_fd,
                            int out_fd, int err_fd, int report_fd, pid_t parent) {
  // Dies with the test process, however it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) {
    ::_exit(127);
  }
  ::setpgid(0, 0);
  // When the test process lacks some of its own standard streams, a pipe end can sit on 0, 1
  // or 2: a dup2 onto itself would keep its close-on-exec flag, and another dup2 could close
  // it. So every end is first lifted above the standard descriptors.
  int error = 0;
  const int ends[3] = {in_fd, out_fd, err_fd};
  int lifted[3] = {-1, -1, -1};
  for (int i = 0; i < 3 && error == 0; ++i) {
    lifted[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) {
      error = errno;
    }
  }
  for (int i = 0; i < 3 && error == 0; ++i) {
    if (::dup2(lifted[i], i) < 0) {
      error = errno;
    }
  }
  if (error == 0 && ::chdir(dir) < 0) {
    error = errno;
  }
  if (error == 0) {
    // The parent ignores SIGPIPE; the child starts with the default and sets its own.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program, argv);
    error = errno;
  }
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::expected<std::filesystem::path, std::string> ServerProcess::make_temp_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    base = "/tmp";
  }
  std::string pattern = (base / "orvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(errno_text("mkdtemp"));
  }
  return std::filesystem::path(pattern);
}

std::expected<std::unique_ptr<ServerProcess>, std::string> ServerProcess::start(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::filesystem::path> work_dir) {
  ignore_sigpipe();
  std::unique_ptr<ServerProcess> process(new ServerProcess());
  if (work_dir) {
    process->dir_ = *work_dir;
  } else {
    auto made = make_temp_dir();
    if (!made) {
      return std::unexpected(made.error());
    }
    process->dir_ = *made;
    process->own_dir_ = true;
  }

  // pipes[0] stdin, [1] stdout, [2] stderr, [3] exec report; all close-on-exec.
  int pipes[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&] {
    for (auto& pair : pipes) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  for (auto& pair : pipes) {
    if (::pipe2(pair, O_CLOEXEC) < 0) {
      std::string error = errno_text("pipe2");
      close_all();
      return std::unexpected(error);
    }
  }

  std::string program_text = program.string();
  std::string dir_text = process->dir_.string();
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program_text);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string error = errno_text("fork");
    close_all();
    return std::unexpected(error);
  }
  if (pid == 0) {
    run_child(program_text.c_str(), argv.data(), dir_text.c_str(), pipes[0][0], pipes[1][1],
              pipes[2][1], pipes[3][1], parent);
  }
  process->pid_ = pid;
  close_fd(pipes[0][0]);
  close_fd(pipes[1][1]);
  close_fd(pipes[2][1]);
  close_fd(pipes[3][1]);
  process->in_fd_ = pipes[0][1];
  process->out_fd_ = pipes[1][0];
  process->err_fd_ = pipes[2][0];
  pipes[0][1] = pipes[1][0] = pipes[2][0] = -1;

  // The report pipe closes at a successful exec and carries errno when it failed.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(pipes[3][0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_fd(pipes[3][0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    process->reap(true);
    return std::unexpected("can't start " + program_text + ": " + std::strerror(child_error));
  }

  ::fcntl(process->out_fd_, F_SETFL, ::fcntl(process->out_fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(process->err_fd_, F_SETFL, ::fcntl(process->err_fd_, F_GETFL) | O_NONBLOCK);
  return process;
}

ServerProcess::~ServerProcess() {
  kill();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ServerProcess::kill() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void ServerProcess::reap(bool block) {
  if (pid_ <= 0 || exit_code_) {
    return;
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    if (WIFEXITED(status)) {
      exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit_code_ = 128 + WTERMSIG(status);
    }
  } else if (done < 0) {
    exit_code_ = -1;  // not our child any more: nothing to wait for
  }
}

bool ServerProcess::running() {
  reap(false);
  return !exit_code_.has_value();
}

bool ServerProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  int count = 0;
  if (out_fd_ >= 0) {
    fds[count++] = {out_fd_, POLLIN, 0};
  }
  if (err_fd_ >= 0) {
    fds[count++] = {err_fd_, POLLIN, 0};
  }
  if (count == 0) {
    return false;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
  int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
  if (ready <= 0) {
    return true;
  }
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& buffer = fds[i].fd == out_fd_ ? out_buffer_ : err_buffer_;
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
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
      close_fd(fd);  // end of the stream, or an error that ends it
      break;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::size_t end = out_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_fd_ < 0 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    pump(deadline);
  }
}

std::optional<std::string> ServerProcess::wait_for_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

std::optional<std::string> ServerProcess::wait_for_line(std::string_view text,
                                                        std::chrono::milliseconds timeout) {
  return wait_for_line(
      [text](std::string_view line) { return line.find(text) != std::string_view::npos; },
      timeout);
}

std::optional<std::uint16_t> ServerProcess::port_of_listening_line(std::string_view line) {
  constexpr std::string_view marker = " listening on udp ";
  std::size_t at = line.find(marker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find(' '));
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) {
    return std::nullopt;
  }
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> ServerProcess::wait_listening(std::chrono::milliseconds timeout) {
  auto line = wait_for_line(" listening on udp ", timeout);
  if (!line) {
    return std::nullopt;
  }
  return port_of_listening_line(*line);
}

bool ServerProcess::write_input(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_fd_ < 0) {
      return false;
    }
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServerProcess::close_input() { close_fd(in_fd_); }

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    reap(false);
    if (exit_code_) {
      return exit_code_;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    // Keep reading the output so a chatty child never blocks on a full pipe; poll no longer
    // than a few milliseconds at a time to notice the exit.
    auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
    if (!pump(slice)) {
      std::this_thread::sleep_until(slice);
    }
  }
}

std::string ServerProcess::stderr_text() {
  if (!running()) {
    // The child is gone: everything it wrote is already in the pipe.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (err_fd_ >= 0 && Clock::now() < deadline) {
      pump(deadline);
    }
  } else {
    pump(Clock::now());
  }
  return err_buffer_;
}

}  // namespace orvane
