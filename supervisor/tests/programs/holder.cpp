// Runs one server through the supervisor's library, the way the supervisor does, so that a
// test can kill this process and watch what happens to the server:
//   orvane-supervisor-holder SERVER_PROGRAM CONFIG_PATH INSTALL_FOLDER
// It logs to standard output, says "server pid N" once the server runs, and stops the server
// when its own input ends.
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "orvane-base/platform.h"
#include "supervisor/child.h"
#include "supervisor/log.h"

int main(int argc, char** argv) {
  using namespace orvane::supervisor;
  orvane::ignore_sigpipe();
  if (argc != 4) return 2;
  auto log = stdout_log();
  auto server = spawn_server(argv[1], argv[2], argv[3], log);
  if (!server) {
    log_supervisor(*log, server.error());
    return 1;
  }
  log_supervisor(*log, fmt::format("server pid {}", server->pid()));
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  stop_server(*server, std::chrono::seconds(5));
  return 0;
}
