// The roles file, orvane-roles.toml: the runtime roles and bans kept across restarts, one
// `"Name" = "role"` line each, and editable by a launcher or a person while the server runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/perms.h"

namespace orvane {

// The whole file for the runtime roles and bans: the header, then the entries sorted by
// display name and value. A double quote or backslash in a name is written \" or \\.
std::string roles_file_text(const Perms& perms);

// A file of junk must not flood the console nor the memory: of the lines one read skips, only
// the first SKIPPED_LINES_SHOWN are kept, each cut to SKIPPED_LINE_CHARS characters.
inline constexpr std::size_t SKIPPED_LINES_SHOWN = 20;
inline constexpr std::size_t SKIPPED_LINE_CHARS = 200;

// The lines one read of the file skipped.
struct SkippedLines {
  // The first SKIPPED_LINES_SHOWN, trimmed, in file order; bytes that are not UTF-8 shown as
  // U+FFFD, and a line cut at SKIPPED_LINE_CHARS ends in "…".
  std::vector<std::string> shown;
  std::size_t more = 0;  // skipped lines past those

  bool empty() const { return shown.empty(); }
};

// Replaces the runtime roles and bans with the file's (moving the generation only when they
// differ) and remembers display names. Byte order marks at the start of a line are no part of
// it; a line that is not UTF-8 is skipped like any other bad line, and the rest applies.
SkippedLines apply_roles_file(Perms& perms, std::string_view text);

// Writes roles_file_text over `path` as a whole-file replace flushed to disk, so neither a
// crash nor a power cut leaves a truncated file behind; the file's mode and a link named
// `path` are kept.
std::expected<void, std::string> write_roles_file(const std::filesystem::path& path, const Perms& perms);

}  // namespace orvane
