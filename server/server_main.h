// The orvane-server program: start-up, which then hands the server to the main loop (loop.h).
#pragma once

#include <span>
#include <string>

#include "server/record_files.h"

namespace orvane {

// Runs the server with the process arguments (without the program name) and returns the
// exit code: 0 after an orderly stop, 1 when the game port can't be bound or the recording
// folder can't be made, 2 for a bad command line or configuration and for --help.
// `recording_bound` is what one run's recording may write at most.
int server_main(std::span<const std::string> args, RecordingBound recording_bound = {});

// The same from main's argc and argv.
int server_main(int argc, char** argv);

}  // namespace orvane
