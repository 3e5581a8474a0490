#include "orvane-base/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane {
namespace {

std::string error_text(int err) { return std::strerror(err); }

// The file a path finally names once every symbolic link on its last component is followed;
// a dangling link names the file it would create. Folders on the way are left as they are.
std::expected<std::filesystem::path, int> final_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) == target.size()) continue;  // it changed under us: again
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so a FIFO without a writer opens at once instead of waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_large = [limit] { return std::unexpected(fmt::format("larger than {} bytes", limit)); };
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > limit) return too_large();

  // The size is only a hint (files under /proc report 0, a file may grow): read up to one byte
  // past the limit to tell a full file from a longer one.
  std::string text;
  text.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == text.size()) {
      if (got > limit) return too_large();
      text.resize(std::min(limit + 1, std::max<std::size_t>(got * 2, 4096)));
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return too_large();
  text.resize(got);
  return text;
}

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

namespace {

// A name for a temporary file beside `base` in `folder`, fresh within this process: one that
// another process uses is refused by O_EXCL or link, and the caller takes the next.
std::filesystem::path temp_path(const std::filesystem::path& folder, const std::string& base) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".{}.{}.{}.tmp", base, ::getpid(), counter.fetch_add(1));
}

// `owner_only`: the file is created with mode 0600 and keeps it; otherwise it takes the old
// file's permission bits.
std::expected<void, std::string> replace_with(const std::filesystem::path& path, std::string_view contents,
                                              Durability durability, bool owner_only) {
  const auto target = final_target(path);
  if (!target) return std::unexpected(error_text(target.error()));
  const std::filesystem::path folder = target->parent_path();
  const std::string base = target->filename().string();
  if (base.empty()) return std::unexpected(error_text(EISDIR));

  // The new file gets the old one's permission bits; a new file those of any created file.
  struct stat old {};
  const bool existed = ::stat(target->c_str(), &old) == 0;

  // A fresh name per attempt: O_EXCL never opens a file that someone else is writing.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_path(folder, base);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  }
  if (fd < 0) return std::unexpected(error_text(EEXIST));

  int err = 0;
  if (owner_only ? ::fchmod(fd, 0600) != 0 : existed && ::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  if (err == 0) err = write_all(fd, contents);
  if (err == 0 && durability == Durability::Synced && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(error_text(err));
  }

  if (durability == Durability::Synced) {
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents,
                                              Durability durability) {
  return replace_with(path, contents, durability, false);
}

std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view contents) {
  return replace_with(path, contents, Durability::Synced, true);
}

std::expected<Kept, std::string> keep_copy(const std::filesystem::path& path, const std::filesystem::path& copy,
                                           std::size_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Kept::NoFile;
    return std::unexpected(error_text(errno));
  }

  // A second link costs no copy and keeps any file, whatever its kind or size; it is never
  // made over an existing name.
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) return Kept::Yes;
  if (errno == EEXIST) return Kept::NameTaken;

  // No links on this file system, or the two names lie on different ones: copy the bytes into
  // a file made under the new name alone.
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Kept::NameTaken;
    return std::unexpected(error_text(errno));
  }
  std::string failure;
  if (auto contents = read_file(path, limit); !contents) {
    failure = contents.error();
  } else if (::fchmod(fd, info.st_mode & 0777) != 0) {
    failure = error_text(errno);
  } else if (const int err = write_all(fd, *contents); err != 0) {
    failure = error_text(err);
  } else if (::fsync(fd) != 0) {
    failure = error_text(errno);
  }
  if (::close(fd) != 0 && failure.empty()) failure = error_text(errno);
  if (!failure.empty()) {
    ::unlink(copy.c_str());
    return std::unexpected(failure);
  }
  return Kept::Yes;
}

std::optional<LineReader::Line> LineReader::next() {
  while (true) {
    const auto end = pending_.find('\n', scanned_);
    if (end != std::string::npos) {
      Line line;
      if (dropping_ || end > max_line_) {
        line.too_long = true;
        dropping_ = false;
      } else {
        line.text = pending_.substr(0, end + 1);
      }
      pending_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = pending_.size();
    if (!dropping_ && pending_.size() > max_line_) dropping_ = true;
    if (dropping_) {
      // Only the search for the line end goes on; the bytes themselves are not kept.
      pending_.clear();
      scanned_ = 0;
    }
    if (ended_) {
      if (!dropping_ && pending_.empty()) return std::nullopt;
      Line last;
      last.too_long = dropping_;
      if (!dropping_) last.text = std::move(pending_);
      pending_.clear();
      dropping_ = false;
      return last;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ended_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd readable{fd_, POLLIN, 0};
      ::poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace orvane
