// The server program with a recording bound chosen by the test, so that a test reaches it in
// moments: "--recording-bound FILES BYTES" anywhere among the arguments, the rest as usual.
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  orvane::RecordingBound bound;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--recording-bound" && i + 2 < argc) {
      bound.files = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
      bound.bytes = std::strtoull(argv[i + 2], nullptr, 10);
      i += 2;
    } else {
      args.push_back(arg);
    }
  }
  return orvane::server_main(args, bound);
}
