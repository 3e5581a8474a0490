#include "testing/server_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Some runners start the tests with no standard input at all; the first pipe the harness
// makes then lands on descriptor 0, and the child must still get it as its input.
TEST(ServerProcess, ChildGetsItsInputPipeWhenTheTestHasNoStandardInput) {
  const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ::close(STDIN_FILENO);
  auto started = ServerProcess::start("/bin/cat", {});
  if (saved >= 0) {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
  ASSERT_TRUE(started) << started.error();
  ServerProcess& child = **started;
  ASSERT_TRUE(child.write_line("hello"));
  EXPECT_EQ(child.read_line(10s), "hello") << child.stderr_text();
  child.close_input();
  EXPECT_EQ(child.wait_exit(10s), 0);
}

}  // namespace
}  // namespace orvane
