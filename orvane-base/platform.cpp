#include "orvane-base/platform.h"

#include <pthread.h>
#include <signal.h>

#include <string>

namespace orvane {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void set_current_thread_name(std::string_view name) {
  // The kernel refuses names longer than 15 bytes, so cut rather than fail.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace orvane
