// File and descriptor helpers of the platform layer. Errors are short system texts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Reads a whole regular file of at most `limit` bytes. It never blocks and never reads without
// end: a FIFO, a device or a folder is refused ("not a regular file") without waiting for a
// writer, and a file larger than the limit, or one that grows past it while read, is refused
// ("larger than {limit} bytes"). A symbolic link is followed.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// Writes all of `data` to the blocking descriptor `fd`, through interruptions and short writes;
// 0 or the errno value of the write that failed.
int write_all(int fd, std::string_view data);

// How a replaced file reaches the disk.
enum class Durability {
  // The new file and the rename are flushed to disk before replace_file returns: for data
  // that must survive a power cut (the roles file).
  Synced,
  // The rename alone: a crash may lose the newest text but never leaves a torn file; nothing
  // waits for the disk (status files rewritten on every change).
  NotSynced,
};

// Replaces the file at `path` with `contents` as a whole: writes a temporary file in the same
// folder and renames it over the old one, so readers only ever see the old or the new file. The
// old file's permission bits are kept. When `path` is a symbolic link (or a chain of them), the
// file it points to is replaced and the link stays.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents,
                                              Durability durability = Durability::Synced);

// replace_file for a secret: the new file is readable and writable by its owner only, from the
// moment it is created, whatever the old file's permission bits were. Synced.
std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view contents);

// What keep_copy did.
enum class Kept {
  Yes,        // the file is kept under the new name
  NoFile,     // there is no file at `path`
  NameTaken,  // something already has the new name and is left as it is
};

// Keeps the file that `path` names (through links) under the new name `copy` too, never
// replacing what has that name: as a second link to the same file where the file system allows
// it, else as a copy, with the same permission bits, of a regular file of at most `limit` bytes.
// Nothing is left at `copy` when it fails.
std::expected<Kept, std::string> keep_copy(const std::filesystem::path& path, const std::filesystem::path& copy,
                                           std::size_t limit);

// Reads lines from a blocking (or non-blocking) descriptor, scanning each byte once. A line longer
// than `max_line` bytes before its line end is not kept: the reader drops it up to its line end
// and reports it as too long, so no input can make it hold more than about `max_line` bytes.
class LineReader {
 public:
  struct Line {
    std::string text;       // with its line end; the last line of the input may lack one
    bool too_long = false;  // the line passed `max_line` and `text` is empty
  };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line; none at the end of input or on a read error.
  std::optional<Line> next();

 private:
  int fd_;
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line end
  bool dropping_ = false;    // inside a line that passed the limit
  bool ended_ = false;
};

}  // namespace orvane
