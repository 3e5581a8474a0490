/*
 * Reports the server's player counts to a list service by running curl at intervals on a thread of
 * its own. start_heartbeat settles the address and key through plan_heartbeat, then starts a
 * HeartbeatThread whose heartbeat_loop waits, posts and logs through callbacks. The loop takes its
 * numbers from a SharedHeartbeatStatus that the caller also holds, so the two sides meet only
 * under its mutex. A HeartbeatStop, set by the thread's destructor, ends both the waits between
 * requests and a request under way.
 */
#include "server/heartbeat.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "orvane-base/process.h"
#include "orvane-base/text.h"
#include "orvane-proto/info.h"
#include "server/console.h"
#include "server/startup.h"

#ifndef ORVANE_LIST_HOST
// A build may define another host. It is a bare host name, because default_list_url adds the
// scheme and the path.
#define ORVANE_LIST_HOST "accounts.orvane.example"
#endif

namespace orvane {

namespace {

constexpr std::size_t VERSION_CHARS = 24;
constexpr std::size_t MESSAGE_CHARS = 200;
// curl prints a three-digit status and at most a line of error; anything beyond is dropped.
constexpr std::size_t CURL_OUTPUT_LIMIT = 64 * 1024;

std::string without_key(std::string text, std::string_view key) {
  // An empty key would match at every position, and the loop below would insert the marker without
  // end.
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[server key]");
  }
  return text;
}

// The allowed characters leave out blanks and line breaks, so a key that passes stays within the
// single header line post_heartbeat writes. Both length bounds are inclusive.
bool looks_like_key(std::string_view candidate) {
  if (candidate.size() < LIST_KEY_MIN_BYTES || candidate.size() > LIST_KEY_MAX_BYTES ||
      !candidate.starts_with(LIST_KEY_PREFIX)) {
    return false;
  }
  return std::all_of(candidate.begin(), candidate.end(), [](char c) {
    return is_ascii_alphanumeric(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// Status 0 means no HTTP answer came; heartbeat_line chooses its wording by it.
heartbeat_outcome::Failed failed(std::string message) { return {std::move(message), 0}; }

// Reads what is there from a non-blocking pipe; false at its end or on an error.
bool read_some(int fd, std::string& into) {
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // Output past the limit is still read, then dropped, so curl doesn't block on a full pipe.
      // With 65000 bytes held, room is 65536 - 65000 = 536, and a 4096-byte chunk adds only its
      // first 536.
      std::size_t room = CURL_OUTPUT_LIMIT - std::min(CURL_OUTPUT_LIMIT, into.size());
      into.append(chunk, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe that is still open gives EAGAIN and true; a read of 0 bytes is the end and
    // gives false, which tells the caller to close it.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::string default_list_url() { return std::string("https://") + ORVANE_LIST_HOST + "/api/v1/servers/heartbeat"; }

void SharedHeartbeatStatus::set(HeartbeatStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

HeartbeatStatus SharedHeartbeatStatus::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string list_address(const std::optional<std::string>& env_url, std::string_view config_url) {
  // The environment wins over the configuration, and the built-in address comes last. A variable
  // set to nothing counts as unset.
  if (env_url && !env_url->empty()) return *env_url;
  if (!config_url.empty()) return std::string(config_url);
  return default_list_url();
}

// Gives a key, nothing when no key is configured, or an error when one is configured but can't be
// used. A variable holding only white space counts as unset, so the key file is tried next.
std::expected<std::optional<std::string>, std::string> load_list_key(const std::optional<std::string>& env_key,
                                                                     std::string_view key_file) {
  std::string raw;
  std::string source;
  if (env_key && !trim_white_space(*env_key).empty()) {
    raw = *env_key;
    source = LIST_KEY_VARIABLE;
  } else if (key_file.empty()) {
    return std::nullopt;
  } else {
    auto text = read_text_file(std::string(key_file));
    if (!text) {
      return std::unexpected(fmt::format("can't read list_key_file {}: {}", key_file, text.error()));
    }
    raw = std::move(*text);
    source = key_file;
  }
  std::string_view line = raw;
  // Only the first line counts, so a key file may hold notes below the key.
  if (std::size_t end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  std::string_view candidate = trim_white_space(line);
  if (!looks_like_key(candidate)) {
    // The message names where the key came from but not the rejected text, which may be a real key
    // with a typing mistake.
    return std::unexpected(fmt::format(
        "the server key in {} doesn't look like one (it starts with {}); listing stays off", source, LIST_KEY_PREFIX));
  }
  return std::string(candidate);
}

// The plan's address and key are set together or not at all. With no key configured the line stays
// unset too, so a server that doesn't list itself prints nothing.
HeartbeatPlan plan_heartbeat(const std::optional<std::string>& env_url, const std::optional<std::string>& env_key,
                             const Config& config) {
  HeartbeatPlan plan;
  std::string address = list_address(env_url, config.list_url);
  auto key = load_list_key(env_key, config.list_key_file);
  if (!key) {
    plan.line = fmt::format("list: {}", key.error());
    return plan;
  }
  if (!*key) return plan;
  if (!is_list_url_allowed(address)) {
    // Only the environment can hold a refused address: the file's was checked when read.
    plan.line =
        fmt::format("list: {} {} isn't an https:// address; listing off", LIST_URL_VARIABLE, debug_quote(address));
    return plan;
  }
  plan.line = fmt::format("list: sending heartbeats to {} every {} s (A163)", address, HEARTBEAT_INTERVAL.count());
  plan.address = std::move(address);
  plan.key = std::move(**key);
  return plan;
}

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Text that isn't valid UTF-8 is treated as if the variable were unset.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string heartbeat_body(const HeartbeatStatus& status) {
  nlohmann::ordered_json body;
  body["players"] = status.players;
  // The maximum is raised to the player count when it is lower, so 5 players with a maximum of 4
  // are sent as 5 of 5.
  body["max_players"] = std::max(status.players, status.max_players);
  body["version"] = printable_ascii(status.version, VERSION_CHARS);
  body["has_password"] = status.has_password;
  return body.dump();
}

std::vector<std::string> heartbeat_curl_arguments(std::string_view body, std::string_view address,
                                                  std::chrono::seconds max_time) {
  // The body of the answer is thrown away and -w prints the status code, so standard output holds
  // just that number. "@-" makes curl read more headers from standard input, where post_heartbeat
  // writes the key. The JSON body starts with a brace, so --data-binary takes it as text and not
  // as a file name.
  return {"-sS",
          "-o",
          "/dev/null",
          "-w",
          "%{http_code}",
          "--max-time",
          std::to_string(max_time.count()),
          "-X",
          "POST",
          "-H",
          "@-",
          "-H",
          "Content-Type: application/json",
          "--data-binary",
          std::string(body),
          std::string(address)};
}

HeartbeatOutcome heartbeat_outcome_of(std::string_view out, std::string_view err, std::string_view key) {
  std::string status_text = to_valid_utf8(out);
  // curl prints 000 when it got no answer, which becomes 0, as does anything that doesn't parse.
  // Such a result falls through to Failed with curl's error text.
  auto status = parse_unsigned(trim_white_space(status_text), 0xFFFF).value_or(0);
  if (status >= 200 && status <= 299) return heartbeat_outcome::Accepted{};
  if (status == 401 || status == 403) return heartbeat_outcome::KeyRefused{};
  if (status == 429) return heartbeat_outcome::TooMany{};
  // The key is replaced before the message is shortened. Cutting first could leave part of a key
  // at the end, which the search for the whole key would miss.
  std::string message = without_key(std::string(trim_white_space(to_valid_utf8(err))), key);
  return heartbeat_outcome::Failed{std::string(first_chars(message, MESSAGE_CHARS)),
                                   static_cast<std::uint16_t>(status)};
}

std::string heartbeat_line(const HeartbeatOutcome& outcome, const HeartbeatStatus& sent) {
  if (std::holds_alternative<heartbeat_outcome::Accepted>(outcome)) {
    return fmt::format(
        "list: heartbeat accepted ({} of {} players); shown on the public list if listing is on in the Host page",
        sent.players, sent.max_players);
  }
  if (std::holds_alternative<heartbeat_outcome::KeyRefused>(outcome)) {
    return "list: the accounts service refused the server key (wrong or revoked); heartbeats stopped";
  }
  if (std::holds_alternative<heartbeat_outcome::TooMany>(outcome)) {
    return "list: too many heartbeats; slowing down";
  }
  const auto& failure = std::get<heartbeat_outcome::Failed>(outcome);
  if (failure.status != 0) {
    return fmt::format("list: the accounts service answered {} {}", failure.status, failure.message);
  }
  return fmt::format("list: couldn't reach the accounts service ({}); trying again in a minute", failure.message);
}

// No value means stop for good: a refused key would be refused again. Other failures keep the
// normal interval, so the service is tried again once it is back.
std::optional<std::chrono::seconds> heartbeat_wait_after(const HeartbeatOutcome& outcome) {
  if (std::holds_alternative<heartbeat_outcome::KeyRefused>(outcome)) return std::nullopt;
  if (std::holds_alternative<heartbeat_outcome::TooMany>(outcome)) return HEARTBEAT_SLOW_INTERVAL;
  return HEARTBEAT_INTERVAL;
}

HeartbeatStop::HeartbeatStop() {
  int fds[2] = {-1, -1};
  // The pipe lets poll in post_heartbeat wake for a stop as well as for curl's output.
  // Close-on-exec keeps both ends out of the child, and non-blocking keeps request() from waiting
  // on the write.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

HeartbeatStop::~HeartbeatStop() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

// Wakes both kinds of waiter: the condition variable for wait_for, the pipe for poll. Only the
// first call writes, and the byte is never read here, so the pipe stays readable for later polls.
void HeartbeatStop::request() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  changed_.notify_all();
  if (write_fd_ >= 0) {
    char byte = 1;
    (void)!::write(write_fd_, &byte, 1);
  }
}

bool HeartbeatStop::requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// True when the whole duration passed, false when a stop was requested. The predicate also covers
// a stop made before the wait began and wakeups without a cause.
bool HeartbeatStop::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [this] { return stop_; });
}

HeartbeatOutcome post_heartbeat(std::string_view address, std::string_view key, const HeartbeatStatus& status,
                                const HeartbeatCurl& curl, const HeartbeatStop* stop) {
  ChildOptions options;
  options.argv.push_back(curl.program);
  for (std::string& arg : heartbeat_curl_arguments(heartbeat_body(status), address, curl.max_time)) {
    options.argv.push_back(std::move(arg));
  }
  // curl has no use for the key in its environment either.
  options.env.emplace_back(LIST_KEY_VARIABLE, "");
  auto child = Child::start(options);
  if (!child) {
    std::string_view error = child.error();
    // The platform says which program it could not run; the line names curl already.
    if (std::string prefix = fmt::format("can't run {}: ", curl.program); error.starts_with(prefix)) {
      error.remove_prefix(prefix.size());
    }
    return failed(fmt::format("couldn't run curl: {}", error));
  }

  // The key goes in on standard input: never on a command line another user could read. The
  // pipe is empty, so this one short write never waits.
  std::string header = fmt::format("Authorization: Server {}\n", key);
  (void)!::write(child->stdin_fd(), header.data(), header.size());
  std::fill(header.begin(), header.end(), '\0');
  // Closing standard input marks the end of the headers; curl would otherwise go on waiting for
  // more lines.
  child->close_stdin();

  // curl's own time limit should run out first, and the grace leaves it time to report that. One
  // deadline covers both the reading and the exit below.
  const auto deadline = Child::Clock::now() + curl.max_time + curl.grace;
  std::string out;
  std::string err;
  while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Child::Clock::now());
    if (left.count() <= 0) {
      child->kill();
      return failed(fmt::format("curl: no answer within {} s", (curl.max_time + curl.grace).count()));
    }
    // poll ignores negative descriptors, so a closed pipe or a null stop simply takes no part.
    pollfd fds[3] = {{child->stdout_fd(), POLLIN, 0},
                     {child->stderr_fd(), POLLIN, 0},
                     {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    // Each wait is at most 1000 ms, which also keeps the cast to int in range. A timeout leaves
    // every revents at 0, and the loop checks the deadline again.
    if (::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because kill() may change it.
      int error = errno;
      child->kill();
      return failed(fmt::format("curl: {}", std::strerror(error)));
    }
    if (fds[2].revents != 0) {
      child->kill();
      return failed("curl: stopped");
    }
    // A hang-up sets revents even without data, so read_some runs, finds the end and the pipe is
    // closed. That is how the loop finishes.
    if (fds[0].revents != 0 && !read_some(child->stdout_fd(), out)) child->close_stdout();
    if (fds[1].revents != 0 && !read_some(child->stderr_fd(), err)) child->close_stderr();
  }
  // Both pipes can end before the process has exited, so its exit is awaited separately.
  if (!child->wait_until(deadline)) {
    child->kill();
    return failed(fmt::format("curl: no answer within {} s", (curl.max_time + curl.grace).count()));
  }
  return heartbeat_outcome_of(out, err, key);
}

void heartbeat_loop(const HeartbeatEnvironment& environment, const SharedHeartbeatStatus& status) {
  if (!environment.wait(HEARTBEAT_FIRST_WAIT)) return;
  std::optional<HeartbeatOutcome> previous;
  while (true) {
    // One snapshot serves the request and its console line, so the counts printed are the ones
    // sent.
    HeartbeatStatus sent = status.get();
    HeartbeatOutcome outcome = environment.post(sent);
    // Only a change of outcome is logged: accepted, accepted, then TooMany twice gives two lines.
    if (!previous || *previous != outcome) {
      environment.log(heartbeat_line(outcome, sent));
    }
    auto wait = heartbeat_wait_after(outcome);
    // This comes after the logging, so a refused key is reported once before the loop ends.
    if (!wait) return;
    previous = std::move(outcome);
    if (!environment.wait(*wait)) return;
  }
}

std::expected<std::unique_ptr<HeartbeatThread>, std::string> HeartbeatThread::start(
    std::string address, std::string key, std::shared_ptr<SharedHeartbeatStatus> status, HeartbeatCurl curl) {
  std::unique_ptr<HeartbeatThread> running(new HeartbeatThread());
  // The thread keeps this pointer into the heap object. It stays valid when the unique_ptr is
  // moved, and the destructor joins the thread before stop_ is destroyed.
  HeartbeatStop* stop = &running->stop_;
  try {
    running->thread_ = std::thread([stop, address = std::move(address), key = std::move(key),
                                    status = std::move(status), curl = std::move(curl)] {
      HeartbeatEnvironment environment;
      environment.wait = [stop](std::chrono::seconds duration) { return stop->wait_for(duration); };
      environment.post = [&](const HeartbeatStatus& sent) { return post_heartbeat(address, key, sent, curl, stop); };
      // A request cut short by the stop is no news for the console.
      environment.log = [stop](std::string_view line) {
        if (!stop->requested()) log_line(line);
      };
      heartbeat_loop(environment, *status);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return running;
}

HeartbeatThread::~HeartbeatThread() {
  // The stop must come before the join, or the join would wait on a loop that has no reason to
  // end. joinable() is false when the thread never started.
  stop_.request();
  if (thread_.joinable()) thread_.join();
}

HeartbeatStatus heartbeat_status_of(const ServerInfo& info) {
  return HeartbeatStatus{fmt::format("{}.{}.{}", info.version[0], info.version[1], info.version[2]), info.player_count,
                         info.max_players, info.has_password};
}

std::optional<RunningHeartbeat> start_heartbeat(const Config& config) {
  HeartbeatPlan plan = plan_heartbeat(environment_text(LIST_URL_VARIABLE), environment_text(LIST_KEY_VARIABLE), config);
  // Logged before the check below, since the line may also say why listing is off.
  if (plan.line) log_line(*plan.line);
  if (!plan.address || !plan.key) return std::nullopt;
  auto status = std::make_shared<SharedHeartbeatStatus>();
  // The status pointer is copied here, not moved: the thread reads through one copy, and the other
  // goes back to the caller for updates.
  auto thread = HeartbeatThread::start(std::move(*plan.address), std::move(*plan.key), status);
  if (!thread) {
    log_line(fmt::format("list: can't start the heartbeat thread: {}; listing off", thread.error()));
    return std::nullopt;
  }
  return RunningHeartbeat{std::move(status), std::move(*thread)};
}

}  // namespace orvane
