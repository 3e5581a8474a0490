// Process-level set-up of the Linux platform: signals and thread names.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace orvane {

// A write to a pipe whose reader has gone must fail with EPIPE, not kill the process.
void ignore_sigpipe();

// Takes SIGTERM and SIGINT (a service manager's stop, Ctrl+C) as a request to stop: blocks
// them in the calling thread, and so in every thread it starts afterwards, and starts the
// thread "signals", which calls `on_stop` with the first of them. A second one ends the process
// at once, as the signal's default would. A SIGINT that whoever started us set to be ignored
// (a shell's background job) stays ignored. Call it before any other thread starts; children
// started through Child begin with both signals unblocked and at their default. False when the
// thread could not be started: the signals then keep their default.
bool watch_stop_signals(std::function<void(int signal)> on_stop);

// Names the calling thread (the system keeps at most 15 bytes of it).
void set_current_thread_name(std::string_view name);

// Starts a thread running `body` and names it (cut to 15 bytes) before returning, so nothing
// that looks at the process afterwards sees it unnamed; none when it could not be started.
std::optional<std::thread> start_named_thread(std::string_view name, std::function<void()> body);

}  // namespace orvane
