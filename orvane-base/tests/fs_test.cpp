#include "orvane-base/fs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("orvane-fs-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& path) {
    std::stringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
};

TEST_F(ReplaceFile, CreatesAMissingFile) {
  const auto path = folder_ / "new.txt";
  ASSERT_TRUE(replace_file(path, "hello\n").has_value());
  EXPECT_EQ(read(path), "hello\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, ReplacesLongerContentWithoutLeftovers) {
  const auto path = folder_ / "file.txt";
  std::ofstream(path) << std::string(10000, 'x');
  const std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(replace_file(path, binary).has_value());
  EXPECT_EQ(read(path), binary);
  ASSERT_TRUE(replace_file(path, "").has_value());
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(ReplaceFile, WorksWithAPathInTheCurrentFolder) {
  const auto previous = fs::current_path();
  fs::current_path(folder_);
  const auto result = replace_file("plain.txt", "x");
  fs::current_path(previous);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read(folder_ / "plain.txt"), "x");
}

TEST_F(ReplaceFile, ReportsFailureAndLeavesNothingBehind) {
  const auto missing = replace_file(folder_ / "no-such-folder" / "file.txt", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // The rename over a folder that holds a file fails; the folder and its file survive and
  // the temporary file is removed.
  const auto blocker = folder_ / "blocker";
  fs::create_directories(blocker);
  std::ofstream(blocker / "inside") << "keep";
  const auto over_folder = replace_file(blocker, "x");
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_FALSE(over_folder.error().empty());
  EXPECT_EQ(read(blocker / "inside"), "keep");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace orvane
