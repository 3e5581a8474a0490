/*
 * Starts real programs, many of them shell scripts, and checks how they are fed, read, limited and
 * ended. The run_child tests hand over input and limits in one call and look at the finished
 * result, while the Child tests work the pipes and waits by hand. Scripts that leave a process
 * behind print its pid, and the test then watches /proc until that process is gone. The long time
 * limits are upper bounds for a slow machine, not expected durations.
 */
#include "orvane-base/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True once `pid` is gone or a zombie that nobody will run again.
bool vanished(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is looked for after the last one: "42 (a) b) S 1" gives 'S'.
  const auto close = text.rfind(')');
  // A line without a state letter counts as vanished too.
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// Polls, because a grandchild is not ours to wait for with waitpid. The process is looked at
// before the clock, so even a limit of 0 looks once.
bool vanishes_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!vanished(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The two empty members are the working folder and the extra environment variables; left empty,
// the script still sees the variables of this process.
ChildOptions shell(std::string script) { return ChildOptions{{"/bin/sh", "-c", std::move(script)}, {}, {}, true}; }

struct RunCase {
  const char* behaviour;
  ChildOptions options;
  std::string input;
  std::chrono::milliseconds timeout;
  std::size_t limit;
  // Empty when the run was cut off by its time limit, since the child then has no exit code of its
  // own to report.
  std::optional<int> exit_code;
  std::string out, err;
  bool out_truncated = false, err_truncated = false, timed_out = false;
};

TEST(RunChild, RunsProgramsToTheirEnd) {
  // A megabyte is more than a pipe takes at once, so the input can't all be handed over before the
  // child reads.
  const std::string big(1 << 20, 'i');
  // The limit applies to each output on its own: with 4, "0123456789" is cut to "0123" while "abc"
  // fits whole. A child ended by SIGTERM gives 128 + 15 = 143.
  const RunCase cases[] = {
      {"cat copies its input", {{"cat"}}, "hello\nworld", 10s, 1024, 0, "hello\nworld", ""},
      {"true ends well", {{"true"}}, "", 10s, 1024, 0, "", ""},
      {"false ends with 1", {{"false"}}, "", 10s, 1024, 1, "", ""},
      {"an exit code passes through", shell("exit 7"), "", 10s, 1024, 7, "", ""},
      {"a signal gives 128 + its number", shell("kill -TERM $$"), "", 10s, 1024, 128 + SIGTERM, "", ""},
      {"both outputs are kept apart", shell("echo out; echo err >&2"), "", 10s, 1024, 0, "out\n", "err\n"},
      {"an output over the limit is cut", shell("printf 0123456789; printf abc >&2"), "", 10s, 4, 0, "0123", "abc",
       true, false},
      {"a limit of 0 keeps nothing", shell("printf x; printf y >&2"), "", 10s, 0, 0, "", "", true, true},
      {"a child that closes its input early loses the rest, not its life", shell("exec 0<&-; echo done"), big, 10s,
       1024, 0, "done\n", ""},
      {"a child that ignores its input runs into the time limit", shell("sleep 30"), big, 300ms, 1024, std::nullopt, "",
       "", false, false, true},
      {"output written before the time limit is kept", shell("echo early; sleep 30"), "", 300ms, 1024, std::nullopt,
       "early\n", "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const auto result = run_child(c.options, c.input, c.timeout, c.limit);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_EQ(result->out_truncated, c.out_truncated);
    EXPECT_EQ(result->err_truncated, c.err_truncated);
    EXPECT_EQ(result->timed_out, c.timed_out);
  }
}

// The child fills standard error first: a reader that waits for standard output to end before
// it looks at standard error would hang with the child blocked on a full pipe.
TEST(RunChild, ReadsMegabytesOnBothOutputsWithoutDeadlock) {
  // Standard error gets 3,000,000 + 1,000,000 bytes and standard output 3,000,000, so the first
  // run stays within its limit of 10,000,000 on both.
  const auto script = "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2";
  const auto whole = run_child(shell(script), "", 60s, 10'000'000);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->exit_code, 0);
  EXPECT_EQ(whole->out.size(), 3'000'000u);
  EXPECT_EQ(whole->err.size(), 4'000'000u);
  EXPECT_FALSE(whole->out_truncated || whole->err_truncated);

  const auto cut = run_child(shell(script), "", 60s, 1000);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->exit_code, 0);  // the rest was read and dropped, so the child never blocked
  EXPECT_EQ(cut->out, std::string(1000, '\0'));
  EXPECT_EQ(cut->err.size(), 1000u);
  EXPECT_TRUE(cut->out_truncated && cut->err_truncated);
}

TEST(RunChild, TheTimeLimitKillsWhatTheChildStarted) {
  // The background sleep keeps standard output open after the shell itself is gone.
  const auto result = run_child(shell("sleep 30 & echo $!"), "", 500ms, 1024);
  ASSERT_TRUE(result) << result.error();
  // The run is not over while something still holds an output open, so the time limit is reached
  // although the shell ended at once.
  EXPECT_TRUE(result->timed_out);
  // The shell itself ended normally, but a run that timed out reports no exit code.
  EXPECT_FALSE(result->exit_code);
  // Output from before the time limit is kept, which is how the pid gets here.
  const pid_t grandchild = std::stoi(result->out);
  EXPECT_TRUE(vanishes_within(grandchild, 10s));
}

// The caller's own work goes on while a child runs, and the caller can end the run early.
TEST(RunChild, AWatchIsAskedWhileTheChildRunsAndCanEndItWithWhatItStarted) {
  int asked = 0;
  // The background sleep keeps standard output open; the shell waits for it.
  const auto stopped = run_child(shell("sleep 60 & echo $!; wait"), "", 60s, 1024,
                                 RunWatch{10ms, [&] { return ++asked < 3; }});
  ASSERT_TRUE(stopped) << stopped.error();
  // The watch answers yes on calls 1 and 2 and no on call 3, so exactly 3 also shows that it isn't
  // asked again after its no.
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_FALSE(stopped->timed_out);
  EXPECT_FALSE(stopped->exit_code);
  EXPECT_TRUE(vanishes_within(std::stoi(stopped->out), 10s));

  // A child that closed its outputs and runs on is still watched while it is waited for.
  asked = 0;
  // Both outputs reach their end at once here, so a watch asked only while reading output would
  // never stop this child before the 60 seconds are up.
  const auto quiet = run_child(shell("exec >&- 2>&-; sleep 60"), "", 60s, 1024,
                               RunWatch{10ms, [&] { return ++asked < 3; }});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(quiet->stopped);
  EXPECT_EQ(asked, 3);

  // A watch that lets it run changes nothing about the result.
  const auto whole = run_child(shell("sleep 0.1; echo done"), "", 60s, 1024, RunWatch{10ms, [] { return true; }});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->exit_code, 0);
  EXPECT_EQ(whole->out, "done\n");
  EXPECT_FALSE(whole->stopped);
}

TEST(RunChild, GivesTheWorkingFolderAndEnvironment) {
  TempDir folder;
  ASSERT_TRUE(folder.ok()) << folder.error();
  // The bar between the values makes an empty second one visible: the output then ends in "|".
  ChildOptions options = shell("pwd; printf '%s|%s' \"$ORVANE_ONE\" \"$ORVANE_TWO\"");
  options.cwd = folder.path();
  // ORVANE_TWO is also set in this process just below, so the empty value shows that a given
  // variable wins over an inherited one even when it is empty.
  options.env = {{"ORVANE_ONE", "first value"}, {"ORVANE_TWO", ""}};
  ::setenv("ORVANE_TWO", "inherited", 1);
  const auto result = run_child(options, "", 10s, 4096);
  ::unsetenv("ORVANE_TWO");
  // The variable is removed before this assertion can leave the test, so it doesn't leak into
  // later ones.
  ASSERT_TRUE(result) << result.error();
  // The temporary folder may be reached through a link, so its resolved path is compared.
  EXPECT_EQ(result->out, fs::canonical(folder.path()).string() + "\nfirst value|");

  ::setenv("ORVANE_INHERITED", "from us", 1);
  const auto inherited = run_child(shell("printf %s \"$ORVANE_INHERITED\""), "", 10s, 4096);
  ::unsetenv("ORVANE_INHERITED");
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_EQ(inherited->out, "from us");
}

TEST(StartChild, ReportsWhatCouldNotRun) {
  TempDir folder;
  ASSERT_TRUE(folder.ok()) << folder.error();
  const auto not_executable = folder.path() / "plain.txt";
  // A newly created stream file has no executable bit, so this script can be found but not run.
  std::ofstream(not_executable) << "#!/bin/sh\necho never\n";
  const auto empty_path = folder.path() / "empty-path";
  fs::create_directories(empty_path);

  struct Case {
    const char* behaviour;
    ChildOptions options;
    std::string error;
  };
  // These failures come back as text from the start itself, not as the exit code of a child that
  // had begun. The expected texts name the program where there is one, and the folder when that is
  // what is missing.
  const Case cases[] = {
      {"a name not on PATH",
       {{"orvane-no-such-program"}},
       "can't run orvane-no-such-program: No such file or directory"},
      {"a missing path", {{"/nonexistent/program"}}, "can't run /nonexistent/program: No such file or directory"},
      {"a file without the executable bit",
       {{not_executable.string()}},
       "can't run " + not_executable.string() + ": Permission denied"},
      {"the PATH given to the child is the one searched",
       {{"true"}, {}, {{"PATH", empty_path.string()}}},
       "can't run true: No such file or directory"},
      {"a missing working folder",
       {{"true"}, folder.path() / "gone"},
       "can't run true: working folder " + (folder.path() / "gone").string() + ": No such file or directory"},
      {"no program at all", {}, "no program to run"},
      {"an argument with a NUL byte",
       {{"echo", std::string("a\0b", 3)}},
       "can't run echo: an argument holds a NUL byte"},
      {"a variable name with '='", {{"true"}, {}, {{"A=B", "c"}}}, "can't run true: bad environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto started = Child::start(c.options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // run_child has to pass on the same text as Child::start, so a caller sees one wording
    // whichever it uses.
    const auto ran = run_child(c.options, "", 10s, 1024);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.error);
  }
}

// Our pipe ends and a descriptor some library opened without close-on-exec both stay out.
TEST(StartChild, PassesOnlyTheThreeStandardStreams) {
  // F_DUPFD takes the lowest free descriptor from 100 up and leaves close-on-exec off, so this one
  // would reach the child unless it is closed on the way.
  const int leaky = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(leaky, 100);
  const auto result = run_child({{"ls", "/proc/self/fd"}}, "", 10s, 4096);
  ::close(leaky);
  ASSERT_TRUE(result) << result.error();
  std::istringstream listing(result->out);
  std::string fd;
  while (listing >> fd) EXPECT_LE(std::stoi(fd), 3) << result->out;  // 3: the folder ls reads
}

// The stop signals are blocked in our threads for the one that waits for them, and SIGINT may
// come ignored from whoever started us: a child starts clean all the same.
TEST(StartChild, StartsWithNoSignalBlockedOrIgnored) {
  struct sigaction ignore {
  }, interrupt_before{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, and so does a blocked one, so the child would
  // inherit both unless they are reset before its program starts.
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &interrupt_before), 0);
  sigset_t stop, mask_before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // The mask belongs to the calling thread, and a child starts with the mask of the thread that
  // made it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &mask_before), 0);
  // The file describes whoever reads it, so cat reports its own masks.
  const auto result = run_child({{"cat", "/proc/self/status"}}, "", 10s, 1 << 16);
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGINT, &interrupt_before, nullptr);
  // The mask and the SIGINT action are put back before this line, so a failure here leaves nothing
  // changed for later tests.
  ASSERT_TRUE(result) << result.error();
  // The masks are hexadecimal, bit n - 1 for signal n; signals this test did not touch may
  // come ignored from whoever runs it.
  auto mask = [&](std::string_view name) -> std::uint64_t {
    // The newline in front ties the name to the start of a line. The value begins after newline,
    // name, colon and tab, hence the name's size + 3 below.
    const std::size_t at = result->out.find(fmt::format("\n{}:\t", name));
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << name << " in\n" << result->out;
      // All bits set, so the checks for zero fail as well instead of passing on a mask that wasn't
      // found.
      return ~std::uint64_t{0};
    }
    return std::stoull(result->out.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  // With Linux numbers 2, 15 and 13 for SIGINT, SIGTERM and SIGPIPE this is 0x2 + 0x4000 + 0x1000
  // = 0x5002.
  const std::uint64_t ours = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGPIPE - 1));
  EXPECT_EQ(mask("SigBlk"), 0u) << result->out;
  EXPECT_EQ(mask("SigIgn") & ours, 0u) << result->out;
}

TEST(Child, TalksThroughItsPipesAndIsWaitedFor) {
  auto started = Child::start({{"cat"}});
  ASSERT_TRUE(started) << started.error();
  Child child = std::move(*started);
  // cat runs until its input ends, and that is still open, so there is no exit code yet.
  EXPECT_FALSE(child.try_wait());
  ASSERT_EQ(::write(child.stdin_fd(), "ping\n", 5), 5);
  std::string got;
  const auto deadline = Clock::now() + 10s;
  // The text may come in pieces. Each turn waits at most 100 ms for data, and a read that brings
  // nothing is tried again until the deadline.
  while (got.size() < 5 && Clock::now() < deadline) {
    pollfd ready{child.stdout_fd(), POLLIN, 0};
    ::poll(&ready, 1, 100);
    char buffer[16];
    const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "ping\n");
  // This gives cat the end of its input; without it the wait below would last until its deadline.
  child.close_stdin();
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.wait_until(Clock::now() + 10s), 0);
  // A process can be reaped only once, so a later question must be answered from the code
  // remembered by the first wait.
  EXPECT_EQ(child.try_wait(), 0);
}

TEST(Child, KillEndsTheWholeGroupAndTheDestructorToo) {
  auto started = Child::start(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(started) << started.error();
  Child child = std::move(*started);
  EXPECT_FALSE(child.wait_until(Clock::now() + 20ms));
  child.kill();
  // SIGKILL is 9, so this is 137. The code is there straight after kill(), without another wait in
  // between.
  EXPECT_EQ(child.try_wait(), 128 + SIGKILL);

  auto again = Child::start(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(again) << again.error();
  // Declared outside the block, since the pid in it is needed after the child object is gone.
  std::string out;
  {
    // Takes the child over from `again`, which outlives this block, so it must be the end of
    // `moved` that ends the processes.
    Child moved = std::move(*again);
    const auto deadline = Clock::now() + 10s;
    // Waits for the line end and not just for some digits, since half a pid would name another
    // process.
    while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd ready{moved.stdout_fd(), POLLIN, 0};
      ::poll(&ready, 1, 100);
      char buffer[32];
      const ssize_t n = ::read(moved.stdout_fd(), buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    // Fatal, because std::stoi throws on empty text.
    ASSERT_NE(out.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(vanishes_within(std::stoi(out), 10s));
}

// A process of ours starts a child and is then killed outright: nobody is left to clean up,
// and the child must go anyway.
TEST(Child, DiesWhenItsParentDies) {
  // Carries the grandchild's pid back from the forked process, whose memory this one can't see.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    auto started = Child::start({{"sleep", "30"}});
    // _exit leaves the forked copy without running the exit handlers it shares with the test
    // program. Its end closes the pipe, so the read below gets 0 bytes and the size check fails.
    if (!started) ::_exit(1);
    const pid_t grandchild = started->pid();
    if (::write(report[1], &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(1);
    while (true) ::pause();
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  // Our own write end is closed before this read; kept open, it would make the read wait for ever
  // if the forked process ended without writing. SIGKILL comes only after the pid is here, and it
  // can't be caught, so no destructor runs over there.
  const ssize_t got = ::read(report[0], &grandchild, sizeof grandchild);
  ::close(report[0]);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // The forked process is killed and reaped before this check, so a failure leaves no paused copy
  // behind.
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof grandchild));
  EXPECT_TRUE(vanishes_within(grandchild, 10s));
  // After a failed check the sleep is ended here, so it doesn't outlive the test.
  if (!vanished(grandchild)) ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace orvane
