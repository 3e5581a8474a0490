#include "orvane-base/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

bool some_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

// Whoever looks right after the start sees the name, even while the thread has not run yet.
TEST(StartNamedThread, IsNamedBeforeItReturnsAndTheNameIsCut) {
  std::atomic<bool> release{false};
  auto started = start_named_thread("orvane-a-long-thread-name", [&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(started);
  EXPECT_TRUE(some_thread_named("orvane-a-long-t"));
  release.store(true);
  started->join();
}

// Waits for the end of `pid` until the deadline; its wait status, or none.
std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads one int from `fd` within the deadline.
std::optional<int> read_report(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  int value = 0;
  if (::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

// In a process of its own, since the watch lasts for the life of the process: the first stop
// signal reaches the callback and the process goes on; the second ends it by that signal. A
// SIGINT set to be ignored before the watch (a shell's background job) stays ignored.
TEST(WatchStopSignals, TheFirstSignalAsksToStopAndTheSecondEndsTheProcess) {
  const struct {
    const char* what;
    bool interrupt_ignored;
    std::vector<int> sent;  // before the second signal
    int reported;
    int second;
  } cases[] = {
      {"terminate twice", false, {SIGTERM}, SIGTERM, SIGTERM},
      {"interrupt twice", false, {SIGINT}, SIGINT, SIGINT},
      {"terminate, then interrupt", false, {SIGTERM}, SIGTERM, SIGINT},
      {"an ignored interrupt, then terminate twice", true, {SIGINT, SIGTERM}, SIGTERM, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      if (c.interrupt_ignored) ::signal(SIGINT, SIG_IGN);
      const int out = report[1];
      if (!watch_stop_signals([out](int signal) { (void)::write(out, &signal, sizeof signal); })) ::_exit(3);
      const int ready = 0;
      if (::write(out, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(report[1]);
    const auto limit = std::chrono::seconds(10);
    EXPECT_EQ(read_report(report[0], limit), 0);
    for (const int signal : c.sent) ASSERT_EQ(::kill(child, signal), 0);
    EXPECT_EQ(read_report(report[0], limit), c.reported);
    EXPECT_FALSE(wait_status(child, std::chrono::milliseconds(0)));
    ASSERT_EQ(::kill(child, c.second), 0);
    const auto status = wait_status(child, limit);
    ::close(report[0]);
    if (!status) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ADD_FAILURE() << "still running after the second signal";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.second) << *status;
  }
}

}  // namespace
}  // namespace orvane
