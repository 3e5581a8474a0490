#include "orvane-base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane {
namespace {

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents) {
  return replace_file(path, contents, 0666);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents,
                                              unsigned mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.parent_path();
  const std::string base = path.filename().string();
  if (base.empty()) return std::unexpected(error_text(EISDIR));

  // A fresh name per attempt: O_EXCL never opens a file that someone else is writing.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / fmt::format(".{}.{}.{}.tmp", base, ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  }
  if (fd < 0) return std::unexpected(error_text(EEXIST));

  int err = write_all(fd, contents);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(error_text(err));
  }

  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace orvane
