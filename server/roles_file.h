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

// Replaces the runtime roles and bans with the file's (moving the generation only when they
// differ) and remembers display names; returns the lines it skipped, trimmed, in file order.
std::vector<std::string> apply_roles_file(Perms& perms, std::string_view text);

// Writes roles_file_text over `path` as a whole-file replace flushed to disk, so neither a
// crash nor a power cut leaves a truncated file behind; the file's mode and a link named
// `path` are kept.
std::expected<void, std::string> write_roles_file(const std::filesystem::path& path, const Perms& perms);

}  // namespace orvane
