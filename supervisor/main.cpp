/*
 * Starts the supervisor with SIGPIPE ignored and argv, program name included, as strings.
 */
#include <string>
#include <vector>

#include "orvane-base/platform.h"
#include "supervisor/setup.h"

int main(int argc, char** argv) {
  orvane::ignore_sigpipe();
  const std::vector<std::string> arguments(argv, argv + argc);
  return orvane::supervisor::supervisor_main(arguments);
}
