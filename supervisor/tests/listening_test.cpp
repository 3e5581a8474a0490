/*
 * Checks three kinds of text that pass between the supervisor, its child server and the console:
 * the line in which the server shows its version, raw output cut into lines, and typed input.
 * parse_listening_line is tested by itself and then through ServerReport, which keeps the first
 * version it accepts. The helpers assemble and read_typed run LineAssembler and console_reader to
 * the end of their input and return what came out in order, so the tests compare whole results.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/child.h"

namespace orvane::supervisor {
namespace {

TEST(ListeningLine, TheVersionComesOnlyFromALineThatStartsWithTheProgramName) {
  struct Case {
    std::string_view line;
    std::optional<ReleaseVersion> version;
  };
  // The program name must stand at the very start or after one bracketed time and one space.
  // "[x]", "[]", a missing space and a second bracket all give no version, while "v0.1.97-rc" is
  // read as 0.1.97.
  const Case cases[] = {
      {"[    0.002] orvane-server 0.1.97 listening on udp 0.0.0.0:7777 (proto 7, max 16 players)",
       ReleaseVersion{0, 1, 97}},
      {"orvane-server 0.1.97 listening on udp 127.0.0.1:1", ReleaseVersion{0, 1, 97}},
      {"[123456.789] orvane-server 2.0.1 listening on udp [::1]:5", ReleaseVersion{2, 0, 1}},
      {"[    0.002] orvane-server v0.1.97-rc listening on udp 1.2.3.4:5", ReleaseVersion{0, 1, 97}},
      {"[    0.002] orvane-server 0.1.97 is listening on udp 1.2.3.4:5", std::nullopt},
      // An empty token.
      {"[    0.002] orvane-server  listening on udp 1.2.3.4:5", std::nullopt},
      {"[    0.002] orvane-server 0.1 listening on udp 1.2.3.4:5", std::nullopt},
      {"[    0.002] orvane-server 0.1.97 listening", std::nullopt},
      {"[    0.002] orvane-server 0.1.97", std::nullopt},
      // What a player can put into a line: never at its start.
      {"[   12.500] chat: Mallory: orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"[   12.500] Mallory joined orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"chat orvane-server 9.9.9 listening on udp x", std::nullopt},
      {" orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"[x] orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"[] orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"[    0.002]orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"[    0.002] [    0.003] orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"[    0.002] Orvane-server 9.9.9 listening on udp x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listening_line(c.line), c.version) << c.line;
}

TEST(ListeningLine, OnlyTheFirstListeningLineAtALineStartSetsTheVersionAndTheFlag) {
  ServerReport report;
  report.take_line("[    0.001] loading plugins", true);
  EXPECT_FALSE(report.listening());
  // A piece that continues a cut line is no line start.
  report.take_line("orvane-server 5.5.5 listening on udp x", false);
  EXPECT_FALSE(report.listening());
  EXPECT_FALSE(report.version());

  report.take_line("[    0.002] orvane-server 0.1.97 listening on udp 127.0.0.1:1", true);
  EXPECT_TRUE(report.listening());
  EXPECT_EQ(report.version(), (ReleaseVersion{0, 1, 97}));
  // The first accepted version wins: a later line with 9.9.9 leaves 0.1.97 in place.
  report.take_line("[    9.000] orvane-server 9.9.9 listening on udp 127.0.0.1:1", true);
  EXPECT_EQ(report.version(), (ReleaseVersion{0, 1, 97}));
}

using Lines = std::vector<std::pair<std::string, bool>>;

// Each pair holds a piece of text and whether it begins a line; false marks the rest of a line
// that was cut at max_line.
Lines assemble(const std::vector<std::string_view>& chunks, std::size_t max_line = 1024) {
  Lines lines;
  LineAssembler assembler(max_line);
  const LineAssembler::Sink sink = [&](std::string line, bool start) { lines.emplace_back(std::move(line), start); };
  for (const auto chunk : chunks) assembler.feed(chunk, sink);
  // Only finish can tell that no more input comes, so it hands on a last line without a line feed.
  assembler.finish(sink);
  return lines;
}

TEST(OutputLines, AreCutAtLineFeedsWithTrailingCarriageReturnsDropped) {
  EXPECT_EQ(assemble({"a\r\r\nb\n"}), (Lines{{"a", true}, {"b", true}}));
  // A carriage return inside a line stays; the last line needs no line feed.
  EXPECT_EQ(assemble({"x\ry\n", "last"}), (Lines{{"x\ry", true}, {"last", true}}));
  // The carriage return ends one chunk and its line feed begins the next, so it can't be judged
  // until more input comes. The lone line feed at the end still makes an empty line.
  EXPECT_EQ(assemble({"li", "ne\r", "\n", "\n"}), (Lines{{"line", true}, {"", true}}));
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(assemble({"bad \xFF\xFE byte\n"}), (Lines{{"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", true}}));
  // A character split between chunks must be joined before it is checked, or its halves would be
  // replaced as bad bytes.
  EXPECT_EQ(assemble({"\xE2\x82", "\xAC\n"}), (Lines{{"\xE2\x82\xAC", true}}));
  EXPECT_EQ(assemble({}), Lines{});
}

TEST(OutputLines, ALineLongerThanTheLimitIsHandedOnInPiecesOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string long_line = std::string(9, 'a') + euro + "bcdefgh";  // 19 bytes
  // With a limit of 10, a cut by bytes would fall after the first byte of the euro sign (bytes 10
  // to 12). The first piece therefore ends at 9 bytes, and the second holds 3 + 7 = 10. The line
  // feed that follows the full piece adds no empty one.
  const Lines lines = assemble({long_line.substr(0, 5), long_line.substr(5), "\nnext\n"}, 10);
  EXPECT_EQ(lines, (Lines{{std::string(9, 'a'), true}, {euro + "bcdefgh", false}, {"next", true}}));

  // A line of exactly the limit is one line.
  EXPECT_EQ(assemble({std::string(10, 'z') + "\n"}, 10), (Lines{{std::string(10, 'z'), true}}));
}

// Runs the console reader over `typed` as its whole input and returns what it sent.
std::vector<std::string> read_typed(const std::string& typed, LineChannel& channel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  // The writer needs its own thread: input larger than the pipe's buffer would block it until
  // someone reads. Its close of the write end is what gives the reader its end of input.
  std::thread writer([fd = fds[1], &typed] {
    std::string_view rest = typed;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  console_reader(fds[0], channel);
  // The read end stays open until the writer is done, so a late write raises no SIGPIPE. If the
  // reader stops early, the unread rest must fit in the pipe, or this join would not return.
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(channel.closed());
  std::vector<std::string> got;
  while (auto line = channel.try_receive()) got.push_back(*line);
  return got;
}

TEST(TypedLines, AreTrimmedAndSentInOrderUntilTheInputEnds) {
  LineChannel channel;
  // Blank lines are sent as empty strings, and the last line counts without a line feed.
  EXPECT_EQ(read_typed("  update \n\nquit\r\nupdate force\n\tsay hi  ", channel),
            (std::vector<std::string>{"update", "", "quit", "update force", "say hi"}));
}

TEST(TypedLines, InputThatIsNotUtf8EndsTheReader) {
  LineChannel channel;
  // The bad line ends the reading, so the valid line after it is not sent either.
  EXPECT_EQ(read_typed("first\nbad \xFF\nnever\n", channel), std::vector<std::string>{"first"});
}

TEST(TypedLines, AnOverlongLineIsCutAndTheChannelHoldsABoundedNumber) {
  LineChannel channel(2);
  // Nobody receives while the reader runs, so the third line finds both places taken and is
  // dropped instead of blocking the reader. Of the 200 KiB line the first 64 KiB are kept; the
  // rest is thrown away, not sent as a further line.
  EXPECT_EQ(read_typed(std::string(200 * 1024, 'x') + "\nafter\ndropped\n", channel),
            (std::vector<std::string>{std::string(64 * 1024, 'x'), "after"}));
}

}  // namespace
}  // namespace orvane::supervisor
