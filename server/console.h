// The server console: stamped log lines on standard output, start-up messages on standard
// error, and the "stdin" thread that turns a typed "quit" into the stop request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// The process-wide stop request. The console thread sets it on "quit" and the signal thread
// on SIGTERM or SIGINT (never back); the main loop reads it.
extern std::atomic<bool> stop_requested;

// Sets the instant that server time and console stamps count from. Called once, right after
// the game port is bound and before any other thread starts.
void set_server_start(std::chrono::steady_clock::time_point start);

// Whole microseconds since the server start (0 before it is set or if the clock went back).
std::uint64_t server_now_us();

// "[{:9.3}] {}\n": the stamp, the message and a line end. The message goes through one_line
// (orvane-base/text.h), so one message is always exactly one line.
std::string stamped_line(double seconds, std::string_view message);

// Writes the stamped line of `message` to standard output in one write, under the lock that
// every console writer shares, so lines of different threads never mix.
void log_line(std::string_view message);

// Writes the message and a line end to standard error, unstamped (usage and start-up errors).
void print_error(std::string_view message);

// Writes all of `bytes` to `fd` under the console lock; a reader that has gone (EPIPE) or
// any other write error drops the rest silently, since there is no second log.
void write_console(int fd, std::string_view bytes);

// The longest console line taken; the only word it needs to hold is "quit".
inline constexpr std::size_t MAX_CONSOLE_LINE = 4096;

// The body of the "stdin" thread: reads lines from `fd` until one reads "quit" once trimmed
// of white space, then raises `stop`. End of input, a read error or a line that is not UTF-8
// ends the watch quietly and leaves `stop` as it was. A line longer than MAX_CONSOLE_LINE is
// skipped whatever it holds, in memory bounded by that length.
void stdin_watch(int fd, std::atomic<bool>& stop);

// Starts the detached thread "stdin" watching standard input for `stop_requested`, named before
// this returns; false when the thread could not be started.
bool start_stdin_thread();

}  // namespace orvane
