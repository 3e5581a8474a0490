#include "orvane-base/platform.h"

#include <pthread.h>
#include <signal.h>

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

}  // namespace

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
