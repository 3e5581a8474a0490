/*
 * Checks the supervisor's log by writing through it and comparing the exact bytes that arrive in a
 * pipe or a file. Logs made by stdout_log write unstamped lines, which drain reads back; logs made
 * by open_log stamp each line with an injected clock and rotate the file by size. Because
 * fixed_clock pins the stamp, the expected contents and file sizes can be worked out in advance.
 * Files live in a TempDir of each test, and several tests reopen or rotate them to see what is
 * kept.
 */
#include "supervisor/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/tests/support.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;
using test::write_file;

// sys_days counts in UTC, so the result doesn't depend on the time zone of the machine.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

WallClock fixed_clock(system_clock::time_point time) {
  return [time] { return time; };
}

// Reads everything a pipe holds once its writers are gone.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(SupervisorLogStamp, PrintsUtcDateAndTimeZeroPadded) {
  EXPECT_EQ(utc_stamp(at(2024, 2, 29, 23, 59, 59)), "2024-02-29 23:59:59");
  EXPECT_EQ(utc_stamp(at(2024, 3, 5, 7, 4, 9)), "2024-03-05 07:04:09");
  // Parts of a second are cut off, not rounded: 999 ms still prints as second 00.
  EXPECT_EQ(utc_stamp(at(2000, 1, 1, 0, 0, 0) + milliseconds(999)), "2000-01-01 00:00:00");
  EXPECT_EQ(utc_stamp(system_clock::time_point{}), "1970-01-01 00:00:00");
  // Times before 1970 are held at the epoch; 30 hours earlier doesn't print a date in 1969.
  EXPECT_EQ(utc_stamp(system_clock::time_point{} - hours(30)), "1970-01-01 00:00:00");
  EXPECT_EQ(utc_stamp(at(2100, 12, 31, 12, 0, 1)), "2100-12-31 12:00:01");
}

TEST(SupervisorLog, WithoutAFileLinesGoToTheOutputUnstamped) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    auto log = stdout_log(fds[1]);
    write_log_line(*log, "hello");
    log_supervisor(*log, "x");
    // An empty text still writes its line feed.
    write_log_line(*log, "");
  }
  ::close(fds[1]);
  // The write end has to be closed by now, since drain reads until the end of the pipe and would
  // otherwise wait forever.
  EXPECT_EQ(drain(fds[0]), "hello\nsupervisor: x\n\n");
  ::close(fds[0]);
}

TEST(SupervisorLog, WithAFileEveryLineIsStampedAndAppended) {
  TempDir dir;
  const auto path = dir / "logs/deeper/supervisor.log";  // the folders do not exist yet
  write_file(dir / "other.log", "");
  {
    auto log = open_log(path, fixed_clock(at(2024, 2, 29, 23, 59, 59)));
    ASSERT_TRUE(log) << log.error();
    write_log_line(**log, "[    0.001] orvane-server 0.1.97 listening on udp 127.0.0.1:1");
    log_supervisor(**log, "the server stopped (exit code 1); starting it again in 5 s");
  }
  {
    // The second log opens the same file with a later clock: the old lines must survive and the
    // new one must carry the new stamp.
    auto log = open_log(path, fixed_clock(at(2024, 3, 1, 0, 0, 0)));
    ASSERT_TRUE(log) << log.error();
    write_log_line(**log, "again");
  }
  EXPECT_EQ(read_file(path),
            "2024-02-29 23:59:59 [    0.001] orvane-server 0.1.97 listening on udp 127.0.0.1:1\n"
            "2024-02-29 23:59:59 supervisor: the server stopped (exit code 1); starting it again in 5 s\n"
            "2024-03-01 00:00:00 again\n");
}

TEST(SupervisorLog, OpeningFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A plain file under the folder's name makes the creation fail even for root, which missing
  // permissions would not.
  write_file(dir / "plain", "a file where a folder should be");
  auto log = open_log(dir / "plain/supervisor.log");
  ASSERT_FALSE(log);
  EXPECT_FALSE(log.error().empty());
}

TEST(SupervisorLogRotation, TheRotatedNameReplacesTheExtension) {
  // Only the last extension goes ("a.b.c" gives "a.b.log.1"), and a name without one just gets the
  // ending. Logs named out.txt and out.log in one folder would thus share a rotated file.
  EXPECT_EQ(rotated_log_path("/x/supervisor.log"), "/x/supervisor.log.1");
  EXPECT_EQ(rotated_log_path("/x/out.txt"), "/x/out.log.1");
  EXPECT_EQ(rotated_log_path("/x/plain"), "/x/plain.log.1");
  EXPECT_EQ(rotated_log_path("rel/a.b.c"), "rel/a.b.log.1");
}

TEST(SupervisorLogRotation, AFileOfExactlyTheLimitStaysUntilTheNextLinePushesItPast) {
  TempDir dir;
  const auto path = dir / "supervisor.log";
  write_file(path, "");
  // Resizing gives a file of exactly the limit without writing its bytes; opening it must not
  // rotate yet.
  std::filesystem::resize_file(path, log_rotate_bytes);
  auto log = open_log(path, fixed_clock(at(2024, 1, 2, 3, 4, 5)));
  ASSERT_TRUE(log) << log.error();
  EXPECT_FALSE(std::filesystem::exists(rotated_log_path(path)));

  // The line goes into the full file, then the same call moves it aside.
  write_log_line(**log, "over");
  ASSERT_TRUE(std::filesystem::exists(rotated_log_path(path)));
  // The 25 bytes are 19 for the stamp, 1 space, 4 for "over" and 1 line feed.
  EXPECT_EQ(std::filesystem::file_size(rotated_log_path(path)), log_rotate_bytes + 25);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // The log that is already open must go on in the new file, not in the one moved aside.
  write_log_line(**log, "fresh");
  EXPECT_EQ(read_file(path), "2024-01-02 03:04:05 fresh\n");
}

TEST(SupervisorLogRotation, AnOversizedFileIsRotatedAtOnceAndASecondRotationReplacesTheFirst) {
  TempDir dir;
  const auto path = dir / "out.txt";
  const auto rotated = dir / "out.log.1";
  write_file(rotated, "oldest\n");
  write_file(path, "");
  std::filesystem::resize_file(path, 20'000'000);

  auto log = open_log(path, fixed_clock(at(2024, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(log) << log.error();
  // Opening is enough to rotate a file past the limit, and the "oldest" text that was there is
  // replaced.
  EXPECT_EQ(std::filesystem::file_size(rotated), 20'000'000u);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // Fill the fresh file past the limit with whole lines; it rotates over the first rotated file.
  const std::string chunk(1 << 20, 'a');
  // The size of 20,000,000 serves as a marker: once the rotated file has another size, a second
  // rotation took place. Each line adds 1,048,576 + 21 bytes, so twelve of them write at most
  // 12,583,164 bytes, and the bound keeps the loop finite if nothing rotates.
  for (int i = 0; i < 12 && std::filesystem::file_size(rotated) == 20'000'000u; ++i) {
    write_log_line(**log, chunk);
  }
  const auto rotated_size = std::filesystem::file_size(rotated);
  EXPECT_GT(rotated_size, log_rotate_bytes);
  EXPECT_LT(rotated_size, 20'000'000u);
  // Each line is the chunk plus 21 bytes: stamp, space and line feed. A remainder would mean that
  // a line was split between the two files.
  EXPECT_EQ(rotated_size % (chunk.size() + 21), 0u) << "only whole lines are in the rotated file";
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(SupervisorLog, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  const auto path = dir / "supervisor.log";
  auto opened = open_log(path, fixed_clock(at(2024, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<SupervisorLog> log = *opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own share of the log and writes one letter only, so a mixed line shows
    // itself by a foreign letter.
    threads.emplace_back([log, t] {
      const std::string text(1000, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) write_log_line(*log, text);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string content = read_file(path);
  std::size_t start = 0;
  int lines = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(content.data() + start, end - start);
    // Stamp and space take 20 bytes, so the text starts at index 20. The size is asserted first
    // because the next check reads line[20].
    ASSERT_EQ(line.size(), 20u + 1000u);
    EXPECT_EQ(line.find_first_not_of(line[20], 20), std::string_view::npos) << "a line mixed with another";
    ++lines;
    start = end + 1;
  }
  // 4 threads with 200 lines each: none may be lost.
  EXPECT_EQ(lines, 800);
}

TEST(SupervisorLog, LogIfChangedWritesATextOnceUntilAnotherComesBetween) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    auto log = stdout_log(fds[1]);
    std::string memory;
    log_if_changed(*log, memory, "A");
    log_if_changed(*log, memory, "A");
    log_if_changed(*log, memory, "B");
    log_if_changed(*log, memory, "A");
    EXPECT_EQ(memory, "A");
    // The caller's string holds the last text written, so clearing it lets the same "A" through
    // again. Of the five calls only the second is silent.
    memory.clear();
    log_if_changed(*log, memory, "A");
  }
  ::close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "supervisor: A\nsupervisor: B\nsupervisor: A\nsupervisor: A\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace orvane::supervisor
