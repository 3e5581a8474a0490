// The supervisor's main loop: typed lines, the server kept running with a growing back-off,
// its reported version recorded, update requests, checks on request or by the timer, and the
// install of a prepared update once nobody is online (or right away when forced).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/child.h"
#include "supervisor/install.h"
#include "supervisor/log.h"
#include "supervisor/setup.h"
#include "supervisor/version.h"

namespace orvane::supervisor {

inline constexpr std::chrono::milliseconds loop_wake{250};

// Where the loop's time comes from: the monotonic clock, or a test's own.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  time_point now() override;
  void sleep(std::chrono::milliseconds duration) override;
};

// The delay before the next start after a server ran for `uptime`, and the back-off after it:
// 5 s after a run longer than ten minutes, else the back-off, which then doubles up to 60 s.
struct Restart {
  std::chrono::seconds delay;
  std::chrono::seconds next_backoff;
};
Restart restart_after(std::chrono::steady_clock::duration uptime, std::chrono::seconds backoff);

// What a stop is put down to in the log: "quit typed", or the stop signal by name ("SIGTERM
// received") when `signal` is not 0.
std::string stop_cause(int signal);

// What the loop works with besides its own state.
struct LoopContext {
  const Setup& setup;
  bool beside = false;       // the install lies beside the programs: updates are possible
  bool auto_update = false;  // automatic checks, after the beside test
  std::shared_ptr<SupervisorLog> log;
  LineChannel& lines;
  LoopClock& clock;
  // The number of the stop signal that came, 0 until one does: the loop then stops as after a
  // typed "quit", also while no server runs.
  const std::atomic<int>* stop_signal = nullptr;
};

struct SupervisorState {
  std::optional<ServerProcess> server;
  LoopClock::time_point server_started{};
  std::optional<LoopClock::time_point> restart_at;
  std::chrono::seconds backoff{5};
  std::optional<ReleaseVersion> known_version;
  // A rolled-back release that a server reported (files of it could not all be put back): the
  // install is not that release, so its version is never recorded.
  std::optional<ReleaseVersion> unrecorded_version;
  LoopClock::time_point next_check{};
  bool force = false;
  std::optional<PreparedUpdate> prepared;
  LoopClock::time_point last_players_poll{};
  bool said_waiting = false;
  std::string last_check_message;
};

class SupervisorLoop {
 public:
  // Starts the server once, reads the installed version and sets the first check time.
  explicit SupervisorLoop(LoopContext context);

  // One pass without its sleep; the exit code once the loop has ended.
  std::optional<int> pass();
  // Sleeps and passes until the end; the exit code.
  int run();

  const SupervisorState& state() const { return state_; }

 private:
  // Logs why the loop ends, with `note` after the usual words, and stops the server, if one
  // runs, with "quit" and the grace period; the loop's exit code.
  int quit(std::string_view note = {});
  // True once a stop signal has come; it is then what the loop's end is put down to.
  bool take_stop_signal();
  // Acts on typed lines; true once a "quit" or a stop signal asks the loop to end.
  bool take_typed_lines();
  // Asked while an install runs: true once a stop signal came or a "quit" is among the typed
  // lines that wait (the others stay for the next pass).
  bool stop_requested();
  // Runs while an update check waits for curl: typed lines, stop signals and the server are
  // looked after as in a pass; false ends the transfer because the loop is to end.
  bool supervise_during_transfer();
  void watch_server(LoopClock::time_point now);
  bool take_request();
  void check(LoopClock::time_point now, bool asked);
  std::optional<int> maybe_install(LoopClock::time_point now);
  void hold_server(std::optional<ServerProcess> server, LoopClock::time_point now);

  LoopContext context_;
  SupervisorState state_;
  // A request taken before the server's version was known waits here instead of in its file.
  std::optional<bool> pending_request_;
  // A "quit" or stop signal came during a transfer or an install: the loop ends once that has
  // returned.
  bool stopping_ = false;
  // The stop signal that ends the loop; 0 while none has, and when a typed "quit" did.
  int stopped_by_ = 0;
};

}  // namespace orvane::supervisor
