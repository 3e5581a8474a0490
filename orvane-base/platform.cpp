#include "orvane-base/platform.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace orvane {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

namespace {

void set_thread_name(pthread_t thread, std::string_view name) {
  // The kernel refuses names longer than 15 bytes, so cut rather than fail.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(thread, cut.c_str());
}

// Waits for one of `signals`; sigwait only fails for a bad set, which would fail every time.
int wait_for_signal(const sigset_t& signals) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  return signal;
}

}  // namespace

bool watch_stop_signals(std::function<void(int signal)> on_stop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  struct sigaction interrupt {};
  if (sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) sigaddset(&signals, SIGINT);
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &signals, &before) != 0) return false;
  // The signals are taken by sigwait in a thread of their own, so no handler ever runs and no
  // other thread sees an interrupted call.
  auto started = start_named_thread("signals", [signals, on_stop = std::move(on_stop)] {
    on_stop(wait_for_signal(signals));
    const int second = wait_for_signal(signals);
    // The default of SIGTERM and SIGINT ends the process; it takes effect as soon as this thread
    // lets the signal through.
    ::signal(second, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, second);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(second);
    ::_exit(128 + second);
  });
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  started->detach();
  return true;
}

void set_current_thread_name(std::string_view name) { set_thread_name(pthread_self(), name); }

std::optional<std::thread> start_named_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    set_thread_name(thread.native_handle(), name);
    return thread;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace orvane
