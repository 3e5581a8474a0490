// The server-list heartbeat: when a server key is configured, one background thread posts a
// small JSON description of the server to the accounts service every minute by running curl,
// reports changes of the answer on the console, slows down when told to and stops for good
// when the key is refused. The key never reaches a console line, an error text or a command
// line: curl reads its header from standard input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "server/config.h"

namespace orvane {

inline constexpr std::string_view LIST_URL_VARIABLE = "ORVANE_LIST_URL";
inline constexpr std::string_view LIST_KEY_VARIABLE = "ORVANE_LIST_KEY";
// Every server key begins with this.
inline constexpr std::string_view LIST_KEY_PREFIX = "orv_";
inline constexpr std::size_t LIST_KEY_MIN_BYTES = 8;
inline constexpr std::size_t LIST_KEY_MAX_BYTES = 200;

inline constexpr std::chrono::seconds HEARTBEAT_FIRST_WAIT{2};
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{60};
inline constexpr std::chrono::seconds HEARTBEAT_SLOW_INTERVAL{120};

// The built-in heartbeat address: HTTPS on the accounts service (its host is a build setting).
std::string default_list_url();

// The description the main thread refreshes once a second and the heartbeat thread sends.
struct HeartbeatStatus {
  std::string version;  // "{}.{}.{}"; empty until the first refresh
  std::uint16_t players = 0;
  std::uint16_t max_players = 0;
  bool has_password = false;
  bool operator==(const HeartbeatStatus&) const = default;
};

// The status behind its one mutex, shared by the main thread (writer) and the heartbeat
// thread (reader); each side holds the lock only to copy the fields.
class SharedHeartbeatStatus {
 public:
  void set(HeartbeatStatus status);
  HeartbeatStatus get() const;

 private:
  mutable std::mutex mutex_;
  HeartbeatStatus status_;
};

// The answer to one heartbeat.
namespace heartbeat_outcome {
struct Accepted {  // 200 to 299
  bool operator==(const Accepted&) const = default;
};
struct KeyRefused {  // 401 or 403
  bool operator==(const KeyRefused&) const = default;
};
struct TooMany {  // 429
  bool operator==(const TooMany&) const = default;
};
struct Failed {
  std::string message;
  std::uint16_t status = 0;  // 0: no HTTP status
  bool operator==(const Failed&) const = default;
};
}  // namespace heartbeat_outcome

using HeartbeatOutcome = std::variant<heartbeat_outcome::Accepted, heartbeat_outcome::KeyRefused,
                                      heartbeat_outcome::TooMany, heartbeat_outcome::Failed>;

// The heartbeat address: the environment's when set and not empty (not trimmed), else the
// configuration's when not empty, else the built-in one.
std::string list_address(const std::optional<std::string>& env_url, std::string_view config_url);

// The server key from the environment (when present and not blank) or else from the key
// file (a path relative to the current folder): its first line, trimmed. No key when neither
// is set; the error is the message for a "list:" line and never holds the key.
std::expected<std::optional<std::string>, std::string> load_list_key(const std::optional<std::string>& env_key,
                                                                     std::string_view key_file);

// What start-up does about the heartbeat: the "list:" line to log (none when there is nothing
// to say), and the address and key when the thread is to run.
struct HeartbeatPlan {
  std::optional<std::string> line;
  std::optional<std::string> address;
  std::optional<std::string> key;
};
HeartbeatPlan plan_heartbeat(const std::optional<std::string>& env_url, const std::optional<std::string>& env_key,
                             const Config& config);

// A variable of this process's environment when it is set and valid UTF-8.
std::optional<std::string> environment_text(std::string_view name);

// {"players":…,"max_players":…,"version":"…","has_password":…}; max_players is never below
// players, and the version keeps only up to 24 printable ASCII characters.
std::string heartbeat_body(const HeartbeatStatus& status);

// How a heartbeat runs curl; tests shorten the limits or name a program that isn't there.
struct HeartbeatCurl {
  std::string program = "curl";
  std::chrono::seconds max_time{15};  // curl's own limit on the request
  // Beyond curl's own limit: a curl that hangs anyway (stuck before its timer starts) is
  // killed here.
  std::chrono::seconds grace{5};
};

// curl's arguments after the program, in their fixed order; the key is not among them.
std::vector<std::string> heartbeat_curl_arguments(std::string_view body, std::string_view address,
                                                  std::chrono::seconds max_time);

// The outcome of curl's standard output (the -w status) and standard error. The key is cut
// out of any message.
HeartbeatOutcome heartbeat_outcome_of(std::string_view out, std::string_view err, std::string_view key);

// The console line for an outcome of a heartbeat that carried `sent`.
std::string heartbeat_line(const HeartbeatOutcome& outcome, const HeartbeatStatus& sent);

// How long to wait before the next heartbeat; none after a refused key (no more heartbeats).
std::optional<std::chrono::seconds> heartbeat_wait_after(const HeartbeatOutcome& outcome);

// Wakes a waiting heartbeat thread and any curl it is running, for good.
class HeartbeatStop {
 public:
  HeartbeatStop();
  HeartbeatStop(const HeartbeatStop&) = delete;
  HeartbeatStop& operator=(const HeartbeatStop&) = delete;
  ~HeartbeatStop();

  void request();
  bool requested() const;
  // Waits for `duration`; false when a stop was requested first (or before).
  bool wait_for(std::chrono::milliseconds duration);
  // Readable once a stop was requested.
  int fd() const { return read_fd_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// One heartbeat: posts the body with the key as a header on curl's standard input and returns
// the answer. A stop request kills a running curl at once (the outcome is then Failed).
HeartbeatOutcome post_heartbeat(std::string_view address, std::string_view key, const HeartbeatStatus& status,
                                const HeartbeatCurl& curl = {}, const HeartbeatStop* stop = nullptr);

// What the heartbeat loop does outside itself, so it can run on an injected clock.
struct HeartbeatEnvironment {
  // Waits; false when the loop is to end.
  std::function<bool(std::chrono::seconds)> wait;
  std::function<HeartbeatOutcome(const HeartbeatStatus&)> post;
  std::function<void(std::string_view)> log;
};

// The heartbeat thread's body: wait 2 s, then post the status, log the outcome when it is the
// first or differs from the previous one, and wait 60 s (120 s after "too many"); ends after
// a refused key or when a wait is cut short.
void heartbeat_loop(const HeartbeatEnvironment& environment, const SharedHeartbeatStatus& status);

// The running heartbeat thread. Dropping it stops the thread without waiting on the service:
// a wait or a running curl is cut short.
class HeartbeatThread {
 public:
  // The error is the system's text when no thread could be started.
  static std::expected<std::unique_ptr<HeartbeatThread>, std::string> start(
      std::string address, std::string key, std::shared_ptr<SharedHeartbeatStatus> status, HeartbeatCurl curl = {});
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;
  ~HeartbeatThread();

 private:
  HeartbeatThread() = default;
  HeartbeatStop stop_;
  std::thread thread_;
};

// The status as the main loop refreshes it once a second from the server's self-description.
struct ServerInfo;
HeartbeatStatus heartbeat_status_of(const ServerInfo& info);

// The heartbeat of a run: the status handle the main loop refreshes, and the thread.
struct RunningHeartbeat {
  std::shared_ptr<SharedHeartbeatStatus> status;
  std::unique_ptr<HeartbeatThread> thread;
};

// Start-up's part: chooses the address, loads the key from the environment or the key file,
// logs the "list:" line and starts the thread when it may run. Empty when listing is off.
std::optional<RunningHeartbeat> start_heartbeat(const Config& config);

}  // namespace orvane
