// A new, empty temporary folder that is removed with everything in it when its owner goes,
// so that a test stopped by a failed assertion still leaves nothing behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

class TempDir {
 public:
  // Makes the folder; when it can't be made, `ok()` is false, `error()` says why and the
  // path is empty (nothing is removed at the end).
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  void remove();

  std::filesystem::path path_;
  std::string error_;
};

}  // namespace orvane
