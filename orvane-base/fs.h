// File helpers of the platform layer.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// Replaces the file at `path` with `contents` as a whole: writes a temporary file in the
// same folder, flushes it to disk and renames it over the old one, so readers and a crash
// in mid-write only ever see the old or the new file. The error is a short system text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents);
// The same, the new file created with the permission bits `mode` (less the umask) from the
// start, so that a secret in it is never readable by others, not even while it is written.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents,
                                              unsigned mode);

// Writes all of `data` to `fd`, retrying short writes and interruptions; 0 or the errno value.
int write_all(int fd, std::string_view data);

}  // namespace orvane
