/*
 * Keeps one server process running and brings in updates around it. Each pass takes typed lines,
 * looks after the server, takes an update request, runs a check if one is due and may then
 * install. The steps hand results on through state_: a check leaves a prepared update there, and
 * this or a later pass moves it out to install it. Checks and installs call back into the loop
 * while they run, so an end asked for in the middle is kept in stopping_ until the outer step
 * returns.
 */
#include "supervisor/loop.h"

#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "orvane-base/fs.h"
#include "orvane-base/text.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds long_run{600};
constexpr std::chrono::seconds short_restart{5};
constexpr std::chrono::seconds backoff_cap{30};
constexpr std::chrono::seconds quit_grace{10};
constexpr std::chrono::seconds version_wait_retry{60};

}  // namespace

LoopClock::time_point SteadyLoopClock::now() { return std::chrono::steady_clock::now(); }
void SteadyLoopClock::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string stop_cause(int signal) {
  switch (signal) {
    case 0:
      return "quit typed";
    case SIGTERM:
      return "SIGTERM received";
    case SIGINT:
      return "SIGINT received";
    default:
      return fmt::format("signal {} received", signal);
  }
}

// The cap applies before the doubling, so the longest wait is 60 s, not 30 s: short runs in a row
// from a back-off of 5 s wait 5, 10, 20, 40, 60 and then 60 s again. A run of more than 600 s
// waits 5 s and sets the next back-off to 10 s.
Restart restart_after(std::chrono::steady_clock::duration uptime, std::chrono::seconds backoff) {
  const std::chrono::seconds delay = uptime > long_run ? short_restart : backoff;
  return {delay, 2 * std::min(delay, backoff_cap)};
}

SupervisorLoop::SupervisorLoop(LoopContext context) : context_(std::move(context)) {
  const auto now = context_.clock.now();
  hold_server(start_server(context_.setup.server_program, context_.setup.config_path, context_.setup.install_folder,
                           context_.log),
              now);
  state_.known_version = read_installed_version(context_.setup.install_folder);
  state_.next_check = now + context_.setup.first_check_delay;
  // Counts as a poll, so an unforced install waits at least one poll interval from the start.
  state_.last_players_poll = now;
}

void SupervisorLoop::hold_server(std::optional<ServerProcess> server, LoopClock::time_point now) {
  state_.server = std::move(server);
  state_.server_started = now;
}

int SupervisorLoop::run() {
  for (;;) {
    context_.clock.sleep(loop_wake);
    if (const auto code = pass()) return *code;
  }
}

std::optional<int> SupervisorLoop::pass() {
  if (take_typed_lines()) return quit();
  const auto now = context_.clock.now();
  watch_server(now);
  const bool asked = take_request();
  check(now, asked);
  if (stopping_) return quit();
  // A check can take minutes: what follows goes by the time after it.
  return maybe_install(context_.clock.now());
}

int SupervisorLoop::quit(std::string_view note) {
  log_supervisor(*context_.log,
                 fmt::format("{}: stopping the server and the supervisor{}", stop_cause(stopped_by_), note));
  if (state_.server) stop_server(*state_.server, quit_grace);
  state_.server.reset();
  return 0;
}

bool SupervisorLoop::take_stop_signal() {
  // The first signal seen is kept, so a later one doesn't change the cause that quit logs.
  if (stopped_by_ != 0) return true;
  if (context_.stop_signal) stopped_by_ = context_.stop_signal->load();
  return stopped_by_ != 0;
}

bool SupervisorLoop::take_typed_lines() {
  // A service manager that sends a stop signal waits for the end: it is never dropped, even
  // between a server's end and its restart.
  if (take_stop_signal()) return true;
  while (auto line = context_.lines.try_receive()) {
    // Nothing typed is acted on while no server runs, "quit" included.
    if (!state_.server) continue;
    if (*line == "quit") return true;
    // A typed update goes through the same request file that take_request reads, so both ways of
    // asking are handled alike. During a transfer the file waits there for the next pass.
    if (*line == "update" || *line == "update force") {
      (void)orvane::replace_file(request_path(context_.setup.install_folder), *line == "update force" ? "force" : "");
      continue;
    }
    send_line(*state_.server, *line);
  }
  return false;
}

bool SupervisorLoop::stop_requested() {
  // Once set this stays true, so every later question during the install gets the same answer.
  if (!stopping_) stopping_ = take_stop_signal() || context_.lines.holds("quit");
  return stopping_;
}

bool SupervisorLoop::supervise_during_transfer() {
  if (take_typed_lines()) {
    // take_typed_lines has already removed the "quit" from the channel, so without this flag the
    // request to end would be lost once the transfer returns.
    stopping_ = true;
    return false;
  }
  watch_server(context_.clock.now());
  return true;
}

// With a server this either returns while it runs or notes its end and sets the restart time;
// without one it starts a new server when that time has come. For example, a server that ends
// after 120 s with a back-off of 20 s is started again 20 s later, and the next back-off is 40 s.
void SupervisorLoop::watch_server(LoopClock::time_point now) {
  if (state_.server) {
    if (const auto code = try_wait_server(*state_.server)) {
      const Restart restart = restart_after(now - state_.server_started, state_.backoff);
      log_supervisor(*context_.log, fmt::format("the server stopped (exit code {}); starting it again in {} s", *code,
                                                restart.delay.count()));
      state_.restart_at = now + restart.delay;
      state_.backoff = restart.next_backoff;
      state_.server.reset();
    } else {
      if (state_.server->listening()) {
        const auto reported = state_.server->version();
        if (reported && state_.known_version != reported && state_.unrecorded_version != reported) {
          const auto skipped = read_skipped(context_.setup.install_folder);
          if (std::ranges::find(skipped, *reported) != skipped.end()) {
            // Remembered so that the skipped list isn't read again on every pass while the server
            // goes on reporting this version.
            state_.unrecorded_version = reported;
          } else {
            write_installed_version(context_.setup.install_folder, *reported);
            state_.known_version = reported;
          }
        }
      }
      return;
    }
  }
  // No restart time means no wait: the first start failed, or an install gave no server back.
  if (!state_.restart_at || now >= *state_.restart_at) {
    hold_server(start_server(context_.setup.server_program, context_.setup.config_path, context_.setup.install_folder,
                             context_.log),
                now);
    state_.restart_at.reset();
    // A failed start is tried again after the current back-off, which doesn't grow here because
    // only the end of a running server goes through restart_after.
    if (!state_.server) state_.restart_at = now + state_.backoff;
  }
}

bool SupervisorLoop::take_request() {
  const auto path = request_path(context_.setup.install_folder);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A request taken before the server's version was known is handled once it is.
    if (pending_request_ && state_.known_version) {
      // state_.force still holds what the request asked for, as the check that had to wait left it
      // alone.
      pending_request_.reset();
      return true;
    }
    return false;
  }
  if (!context_.beside) {
    // Removed even though it is refused, or the same line would be logged on every pass.
    std::filesystem::remove(path, ec);
    log_supervisor(*context_.log,
                   "update asked for, but the config isn't beside the programs: can't update this install");
    return false;
  }
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rbe")) {
    char buffer[64];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text.assign(buffer, n);
    std::fclose(file);
  }
  state_.force = is_force_request(text);
  std::filesystem::remove(path, ec);
  log_supervisor(*context_.log, state_.force ? "update asked for (force: installs right away, even with players online)"
                                             : "update asked for (installs when nobody is online)");
  // Someone who asks gets an answer in the log even when it equals the last check's message.
  state_.last_check_message.clear();
  pending_request_.reset();
  return true;
}

void SupervisorLoop::check(LoopClock::time_point now, bool asked) {
  // A request runs the check even with automatic checks off or before the timer is due.
  if (!asked && !(context_.auto_update && now >= state_.next_check)) return;
  // Set before the work and counted from its start, so a failed check also waits the full
  // interval.
  state_.next_check = now + context_.setup.check_interval;
  if (!state_.known_version) {
    log_if_changed(*context_.log, state_.last_check_message,
                   "update check waits until the server has started and shown its version");
    state_.next_check = now + version_wait_retry;
    if (asked) pending_request_ = state_.force;
    return;
  }
  // A copy: a restarted server may report its version while the check runs.
  const ReleaseVersion known = *state_.known_version;
  auto result = check_for_update(context_.setup, known, *context_.log, state_.last_check_message,
                                 [this] { return supervise_during_transfer(); });
  // The transfer was cut for the end of the loop; its failure is no news.
  if (stopping_) return;
  if (!result) {
    log_if_changed(*context_.log, state_.last_check_message, fmt::format("update check: {}", result.error()));
    // Force ends with the check it was asked for, so it can't carry over to a release found later
    // by the timer.
    state_.force = false;
    return;
  }
  if (!*result) {
    state_.force = false;
    return;
  }
  PreparedUpdate& fresh = **result;
  // Finding the same version again replaces the prepared files but is not announced twice, and the
  // note about waiting players isn't repeated either.
  if (!state_.prepared || state_.prepared->version != fresh.version) {
    log_supervisor(*context_.log, fmt::format("{} is ready; it goes in {}", format_version(fresh.version),
                                              state_.force ? "now" : "as soon as nobody is online"));
    state_.said_waiting = false;
  }
  state_.prepared = std::move(fresh);
}

std::optional<int> SupervisorLoop::maybe_install(LoopClock::time_point now) {
  if (!state_.prepared || !state_.server || !state_.server->listening()) return std::nullopt;
  if (!state_.force) {
    if (now - state_.last_players_poll < context_.setup.players_poll) return std::nullopt;
    state_.last_players_poll = now;
    if (!nobody_online(context_.setup.install_folder)) {
      if (!state_.said_waiting) {
        log_supervisor(*context_.log,
                       fmt::format("{} waits: players are online", format_version(state_.prepared->version)));
        state_.said_waiting = true;
      }
      return std::nullopt;
    }
  }
  state_.last_players_poll = now;
  // An install not begun yet does not begin once the supervisor is to stop.
  if (stop_requested()) return quit();
  // Taken out of the state before the install, so a failed update isn't tried again from here; a
  // later check has to prepare it anew.
  PreparedUpdate prepared = std::move(*state_.prepared);
  state_.prepared.reset();
  // Both values are read now because the update is moved into install_update below.
  const bool replaces_supervisor = prepared.replaces_supervisor;
  const ReleaseVersion version = prepared.version;
  std::optional<ServerProcess> server = std::move(state_.server);
  state_.server.reset();
  InstallOutcome outcome = install_update(context_.setup, std::move(prepared), std::move(server), context_.log,
                                          state_.force, state_.known_version.value_or(ReleaseVersion{}), plain_writer(),
                                          [this] { return stop_requested(); });
  // The time is read again because the install may have taken long, and the server's uptime counts
  // from here.
  hold_server(std::move(outcome.server), context_.clock.now());
  state_.force = false;
  if (outcome.success) {
    std::error_code ec;
    std::filesystem::remove_all(downloads_path(context_.setup.install_folder), ec);
    if (replaces_supervisor) {
      // Kept while stopping: the new program is in place for whatever starts the supervisor again.
      if (stopping_) return quit("; the new supervisor runs from its next start");
      log_supervisor(*context_.log, "restarting the supervisor to load its own update");
      if (state_.server) stop_server(*state_.server, quit_grace);
      state_.server.reset();
      return 0;
    }
    state_.known_version = version;
  } else if (const auto installed = read_installed_version(context_.setup.install_folder)) {
    // After a failed install the recorded version decides; if none can be read, the known one
    // stays.
    state_.known_version = installed;
  }
  if (stopping_) return quit();
  return std::nullopt;
}

}  // namespace orvane::supervisor
