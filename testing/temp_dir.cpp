/*
 * Ties a folder on disk to path_: a non-empty path means the object owns the folder and remove()
 * will delete it, so each move must leave its source empty.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>

namespace orvane {

namespace {

std::expected<std::filesystem::path, std::string> make_temp_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "orvane-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so afterwards `pattern` holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  return std::filesystem::path(pattern);
}

}  // namespace

TempDir::TempDir() {
  auto made = make_temp_dir();
  if (made) {
    path_ = std::move(*made);
  } else {
    error_ = std::move(made.error());
  }
}

TempDir::~TempDir() { remove(); }

// A plain move leaves the source path unspecified; the exchange makes it empty, so its destructor
// deletes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})), error_(std::move(other.error_)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    error_ = std::move(other.error_);
  }
  return *this;
}

// Only a folder this object made is ever removed: an empty path stands for none.
void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace orvane
