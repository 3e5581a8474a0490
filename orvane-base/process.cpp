#include "orvane-base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "orvane-base/platform.h"

extern char** environ;

namespace orvane {
namespace {

using Clock = Child::Clock;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What the child reports back when it cannot exec: the step that failed and its errno.
struct StartReport {
  int step;  // 0: exec, 1: working folder, 2: standard streams
  int error;
};

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls run, so nothing there may allocate.
struct Prepared {
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
};

std::expected<Prepared, std::string> prepare(const ChildOptions& options, std::vector<std::string>& argv_storage) {
  Prepared prepared;
  if (options.argv.empty()) return std::unexpected("no program to run");
  const std::string& program = options.argv.front();
  for (const auto& arg : options.argv) {
    if (holds_nul(arg)) return std::unexpected(fmt::format("can't run {}: an argument holds a NUL byte", program));
  }
  if (program.empty()) return std::unexpected(fmt::format("can't run {}: {}", program, std::strerror(ENOENT)));

  std::optional<std::string> path_override;
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value)) {
      return std::unexpected(fmt::format("can't run {}: bad environment variable name", program));
    }
    if (name == "PATH") path_override = value;
  }
  if (options.cwd) {
    prepared.cwd = options.cwd->string();
    if (prepared.cwd.empty() || holds_nul(prepared.cwd)) {
      return std::unexpected(fmt::format("can't run {}: bad working folder", program));
    }
  }

  if (program.find('/') != std::string::npos) {
    prepared.candidates.push_back(program);
  } else {
    const char* ours = std::getenv("PATH");
    std::string_view search = path_override     ? std::string_view(*path_override)
                              : ours != nullptr ? std::string_view(ours)
                                                : std::string_view("/usr/local/bin:/usr/bin:/bin");
    while (true) {
      const std::size_t colon = search.find(':');
      std::string_view folder = search.substr(0, colon);
      // An empty entry stands for the current folder, as for every shell.
      prepared.candidates.push_back(fmt::format("{}/{}", folder.empty() ? "." : folder, program));
      if (colon == std::string_view::npos) break;
      search.remove_prefix(colon + 1);
    }
  }

  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool overridden =
        std::any_of(options.env.begin(), options.env.end(), [&](const auto& pair) { return pair.first == name; });
    if (!overridden) prepared.env_strings.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) prepared.env_strings.push_back(name + "=" + value);

  argv_storage = options.argv;
  for (auto& arg : argv_storage) prepared.argv.push_back(arg.data());
  prepared.argv.push_back(nullptr);
  for (auto& entry : prepared.env_strings) prepared.envp.push_back(entry.data());
  prepared.envp.push_back(nullptr);
  return prepared;
}

[[noreturn]] void report_and_exit(int report_fd, int step, int error) {
  const StartReport report{step, error};
  ssize_t ignored;
  do {
    ignored = ::write(report_fd, &report, sizeof report);
  } while (ignored < 0 && errno == EINTR);
  ::_exit(127);
}

// The child's half of the start. Only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(const Prepared& prepared, bool die_with_parent, pid_t parent, const int (&ends)[3],
                             int report_fd) {
  if (die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the death signal was set: then nobody would send it.
    if (::getppid() != parent) ::_exit(127);
  }
  ::setpgid(0, 0);

  // A pipe end may sit on 0, 1 or 2 when this process lacks some standard streams: a dup2 onto
  // itself would keep its close-on-exec flag and another dup2 could close it, so every end is
  // first lifted above the standard descriptors.
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) report_and_exit(report_fd, 2, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) report_and_exit(report_fd, 2, errno);
  }
  // Descriptors that some library opened without close-on-exec do not leak into the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  if (!prepared.cwd.empty() && ::chdir(prepared.cwd.c_str()) != 0) report_and_exit(report_fd, 1, errno);

  // We ignore SIGPIPE and may have been started with SIGINT ignored; the child starts with the
  // defaults and unblocked signals (our stop signals are blocked for their watching thread).
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = ENOENT;
  bool denied = false;
  for (const auto& candidate : prepared.candidates) {
    ::execve(candidate.c_str(), prepared.argv.data(), prepared.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;  // the program was found but cannot run: a later folder does not change that
    }
  }
  report_and_exit(report_fd, 0, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int poll_timeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never wakes just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

}  // namespace

std::expected<Child, std::string> Child::start(const ChildOptions& options) {
  std::vector<std::string> argv_storage;
  auto prepared = prepare(options, argv_storage);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string& program = options.argv.front();
  ignore_sigpipe();

  // [0] stdin, [1] stdout, [2] stderr, [3] start report: all close-on-exec.
  int pipes[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&] {
    for (auto& pair : pipes) {
      close_fd(pair[0]);
      close_fd(pair[1]);
    }
  };
  for (auto& pair : pipes) {
    if (::pipe2(pair, O_CLOEXEC) != 0) {
      const int error = errno;
      close_all();
      return std::unexpected(fmt::format("can't run {}: {}", program, std::strerror(error)));
    }
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    close_all();
    return std::unexpected(fmt::format("can't run {}: {}", program, std::strerror(error)));
  }
  if (pid == 0) {
    const int ends[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
    exec_child(*prepared, options.die_with_parent, parent, ends, pipes[3][1]);
  }
  // Also from this side, so a kill of the group reaches the child from the first moment; after
  // the exec the call fails harmlessly.
  ::setpgid(pid, pid);

  Child child;
  child.pid_ = pid;
  child.in_fd_ = pipes[0][1];
  child.out_fd_ = pipes[1][0];
  child.err_fd_ = pipes[2][0];
  pipes[0][1] = pipes[1][0] = pipes[2][0] = -1;
  const int report_fd = pipes[3][0];
  pipes[3][0] = -1;
  close_all();

  // The report pipe closes at a successful exec and carries the failure otherwise.
  StartReport report{};
  ssize_t got;
  do {
    got = ::read(report_fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(report_fd);
  if (got == static_cast<ssize_t>(sizeof report)) {
    child.kill();
    const char* error = std::strerror(report.error);
    if (report.step == 1)
      return std::unexpected(fmt::format("can't run {}: working folder {}: {}", program, prepared->cwd, error));
    return std::unexpected(fmt::format("can't run {}: {}", program, error));
  }

  set_non_blocking(child.in_fd_);
  set_non_blocking(child.out_fd_);
  set_non_blocking(child.err_fd_);
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  kill();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
  pid_ = -1;
  exit_code_.reset();
}

void Child::close_stdin() { close_fd(in_fd_); }
void Child::close_stdout() { close_fd(out_fd_); }
void Child::close_stderr() { close_fd(err_fd_); }

std::optional<int> Child::try_wait() {
  if (pid_ <= 0 || exit_code_) return exit_code_;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
  } else if (done < 0) {
    exit_code_ = -1;  // no longer ours to wait for (reaped elsewhere): never signal it again
  }
  return exit_code_;
}

std::optional<int> Child::wait_until(Clock::time_point deadline) {
  while (true) {
    if (auto code = try_wait()) return code;
    if (pid_ <= 0 || Clock::now() >= deadline) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd ended{pidfd_, POLLIN, 0};
      ::poll(&ended, 1, poll_timeout(deadline));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(2)));
    }
  }
}

void Child::kill() {
  if (pid_ <= 0 || try_wait()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it never made its own group
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  exit_code_ = done == pid_ ? 128 + SIGKILL : -1;
  if (done == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
}

std::expected<RunResult, std::string> run_child(const ChildOptions& options, std::string_view input,
                                                std::chrono::milliseconds timeout, std::size_t output_limit,
                                                const RunWatch& watch) {
  const auto deadline = Clock::now() + timeout;
  auto started = Child::start(options);
  if (!started) return std::unexpected(started.error());
  Child& child = *started;
  RunResult result;
  if (input.empty()) child.close_stdin();

  // Every wait below ends at the next watch time as well, so the caller is asked on time.
  auto next_watch = Clock::now() + watch.every;
  auto wake_at = [&] { return watch.keep_going ? std::min(deadline, next_watch) : deadline; };
  auto watch_says_stop = [&] {
    if (!watch.keep_going || Clock::now() < next_watch) return false;
    next_watch = Clock::now() + watch.every;
    result.stopped = !watch.keep_going();
    return result.stopped;
  };

  // Keeps at most `output_limit` bytes of a stream and drops the rest, so the child never
  // blocks on a full pipe; closes the stream at its end.
  auto drain = [&](int fd, std::string& kept, bool& truncated, bool is_out) {
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        const std::size_t room = output_limit - std::min(output_limit, kept.size());
        const auto size = static_cast<std::size_t>(n);
        kept.append(chunk, std::min(room, size));
        if (size > room) truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (is_out) {
        child.close_stdout();
      } else {
        child.close_stderr();
      }
      return;
    }
  };

  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (watch_says_stop()) break;
    pollfd fds[3];
    nfds_t count = 0;
    if (child.stdin_fd() >= 0) fds[count++] = {child.stdin_fd(), POLLOUT, 0};
    if (child.stdout_fd() >= 0) fds[count++] = {child.stdout_fd(), POLLIN, 0};
    if (child.stderr_fd() >= 0) fds[count++] = {child.stderr_fd(), POLLIN, 0};
    const int ready = ::poll(fds, count, poll_timeout(wake_at()));
    if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.stdin_fd()) {
        while (!input.empty()) {
          const ssize_t n = ::write(child.stdin_fd(), input.data(), input.size());
          if (n > 0) {
            input.remove_prefix(static_cast<std::size_t>(n));
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            // Full for now, or the child closed its input: the rest is then dropped.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) input = {};
            break;
          }
        }
        if (input.empty()) child.close_stdin();
      } else if (fds[i].fd == child.stdout_fd()) {
        drain(child.stdout_fd(), result.out, result.out_truncated, true);
      } else if (fds[i].fd == child.stderr_fd()) {
        drain(child.stderr_fd(), result.err, result.err_truncated, false);
      }
    }
  }
  child.close_stdin();

  while (!result.timed_out && !result.stopped) {
    result.exit_code = child.wait_until(wake_at());
    if (result.exit_code) break;
    result.timed_out = Clock::now() >= deadline;
    if (!result.timed_out) watch_says_stop();
  }
  if (result.timed_out || result.stopped) {
    // The child may have ended while something it started keeps an output open: the group
    // goes either way.
    if (child.try_wait()) ::kill(-child.pid(), SIGKILL);
    child.kill();
    result.exit_code.reset();
  }
  return result;
}

}  // namespace orvane
