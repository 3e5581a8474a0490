#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, RemovesItsWholeTreeWhenItGoesAndOnlyOnce) {
  fs::path made;
  {
    TempDir dir;
    ASSERT_TRUE(dir.ok()) << dir.error();
    made = dir.path();
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "x";
    EXPECT_TRUE(fs::is_directory(made));
  }
  EXPECT_FALSE(fs::exists(made));

  // Moved, the folder belongs to the new owner alone: the old one removes nothing.
  std::optional<TempDir> kept;
  {
    TempDir first;
    ASSERT_TRUE(first.ok()) << first.error();
    made = first.path();
    kept.emplace(std::move(first));
    EXPECT_FALSE(first.ok());
  }
  EXPECT_TRUE(fs::is_directory(made));
  kept.reset();
  EXPECT_FALSE(fs::exists(made));
}

TEST(TempDir, EachFolderIsNewAndEmpty) {
  TempDir one;
  TempDir two;
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one.path(), two.path());
  EXPECT_TRUE(fs::is_empty(one.path()));
}

}  // namespace
}  // namespace orvane
