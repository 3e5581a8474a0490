#include "server/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvane {
namespace {

// Runs the console watch over a pipe fed with `input` (then closed) and tells whether it
// raised the stop flag.
bool watch_stops_on(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    ssize_t n = ::write(fds[1], input.data(), input.size());
    EXPECT_EQ(n, static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  std::atomic<bool> stop{false};
  stdin_watch(fds[0], stop);
  writer.join();
  ::close(fds[0]);
  return stop.load();
}

TEST(StdinWatch, StopsOnQuitOnceTrimmed) {
  EXPECT_TRUE(watch_stops_on("quit\n"));
  EXPECT_TRUE(watch_stops_on("quit\r\n"));
  EXPECT_TRUE(watch_stops_on("  \tquit \t\n"));
  EXPECT_TRUE(watch_stops_on("hello\n\nquit\n"));
  EXPECT_TRUE(watch_stops_on("quit"));  // the last line may lack its line end
}

TEST(StdinWatch, IgnoresOtherWordsAndEndsAtEndOfInput) {
  EXPECT_FALSE(watch_stops_on("Quit\n"));
  EXPECT_FALSE(watch_stops_on("QUIT\n"));
  EXPECT_FALSE(watch_stops_on("quit now\n"));
  EXPECT_FALSE(watch_stops_on("quitquit\n"));
  EXPECT_FALSE(watch_stops_on(""));
}

// A line is held only up to its bound: past it, whatever the line holds is not "quit", and
// the line after it counts again.
TEST(StdinWatch, AnOverLongLineIsNotQuitButTheNextLineCounts) {
  EXPECT_TRUE(watch_stops_on(std::string(MAX_CONSOLE_LINE - 4, ' ') + "quit\n"));
  EXPECT_FALSE(watch_stops_on(std::string(MAX_CONSOLE_LINE - 3, ' ') + "quit\n"));
  EXPECT_FALSE(watch_stops_on(std::string(1 << 20, ' ') + "quit"));
  EXPECT_TRUE(watch_stops_on(std::string(16 << 20, 'x') + "\nquit\n"));
  EXPECT_TRUE(watch_stops_on(std::string(16 << 20, '\xff') + "\nquit\n"));  // never looked at
}

TEST(StdinWatch, LineThatIsNotUtf8EndsTheWatchBeforeLaterLines) { EXPECT_FALSE(watch_stops_on("\xff\xfe\nquit\n")); }

TEST(StampedLine, StampsAndEndsTheMessage) {
  EXPECT_EQ(stamped_line(0.0, "stopped"), "[    0.000] stopped\n");
  EXPECT_EQ(stamped_line(61.2345, "x"), "[   61.234] x\n");
}

TEST(StampedLine, ControlCharactersNeverBreakTheLine) {
  std::string line = stamped_line(1.0, "chat  #1: hi\n[    0.000] orvane-server 0.1.97 listening on");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line, "[    1.000] chat  #1: hi\\n[    0.000] orvane-server 0.1.97 listening on\n");
  EXPECT_EQ(stamped_line(1.0, "a\rb\x1b"), "[    1.000] a\\rb\\u{1b}\n");
  EXPECT_EQ(stamped_line(1.0, "\xc2\x85 \xe2\x80\xa8 \xff"), "[    1.000] \\u{85} \\u{2028} \\xff\n");
  EXPECT_EQ(stamped_line(1.0, "a\\b \"c\" \xc3\xa9"), "[    1.000] a\\b \"c\" \xc3\xa9\n");
}

}  // namespace
}  // namespace orvane
