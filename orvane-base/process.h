// Child processes of the platform layer: started from an argument vector (never through a
// shell), all three standard streams piped, every descriptor close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

struct ChildOptions {
  // argv[0] is a path (it holds a '/'; a relative one is taken from `cwd` when that is given)
  // or a name looked up on PATH (the PATH given in `env` when it is set there, else ours); the
  // rest are passed as they are.
  std::vector<std::string> argv{};
  // Working folder of the child; none = ours.
  std::optional<std::filesystem::path> cwd{};
  // Variables set or overridden in the child; the rest of our environment is passed on.
  std::vector<std::pair<std::string, std::string>> env{};
  // The child gets SIGKILL when the thread that started it ends (so also when this process
  // dies): start a long-lived child from a thread that outlives it.
  bool die_with_parent = true;
};

// A running child with all three standard streams piped. It leads a process group of its own,
// so a kill also reaches whatever it started. Our pipe ends are non-blocking and close-on-exec;
// the child starts with SIGPIPE, SIGINT and SIGTERM at their defaults and no blocked signals. Starting a child makes
// this process ignore SIGPIPE, so a write to a child that has gone fails with EPIPE instead.
class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Errors are short texts; a failed exec (or working folder) is reported back by the child
  // through a close-on-exec pipe as "can't run {}: {}" (argv[0], the system's text).
  static std::expected<Child, std::string> start(const ChildOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the process group and reaps the child if it still runs; closes our pipe ends.
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the child's streams: -1 once closed.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // The exit code, or 128 + the signal that ended it; none while it runs. Reaps the child.
  std::optional<int> try_wait();
  // Waits for the end until `deadline` (none if it still runs then). It does not read the
  // outputs: a child blocked on a full pipe only ends once someone reads or closes it.
  std::optional<int> wait_until(Clock::time_point deadline);
  // SIGKILL to the whole process group, then reaps the child; no-op once it was reaped.
  void kill();

 private:
  Child() = default;
  void reset();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable when the child ends; -1 where the system has none
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> exit_code_;
};

struct RunResult {
  std::optional<int> exit_code;  // none when it was killed at the time limit
  std::string out, err;          // each at most the output limit; the rest is read and dropped
  bool out_truncated = false, err_truncated = false, timed_out = false;
  bool stopped = false;  // ended early because the watch asked for it (exit_code none)
};

// Lets the caller do its own work while a child runs: `keep_going` is asked about every
// `every`, on the calling thread; false ends the run at once (the child's group killed).
struct RunWatch {
  std::chrono::milliseconds every{250};
  std::function<bool()> keep_going{};
};

// Runs a child to its end: writes `input` to its standard input and closes it (a child that
// stops reading early just loses the rest), reads both outputs without deadlock, kills the
// process group at `timeout` and always reaps. Waits for the child's end and for both outputs
// to close, so a grandchild that keeps an output open also runs into the time limit.
std::expected<RunResult, std::string> run_child(const ChildOptions& options, std::string_view input,
                                                std::chrono::milliseconds timeout, std::size_t output_limit,
                                                const RunWatch& watch = {});

}  // namespace orvane
