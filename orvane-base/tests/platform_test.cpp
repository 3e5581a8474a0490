#include "orvane-base/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace orvane
