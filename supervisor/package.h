// Release packages: a gzip tar (or ZIP) archive read whole into memory, every file in its one
// top folder checked against the package's own SHA256SUMS.txt before anything is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/releases.h"

namespace orvane::supervisor {

// One file of a package that passed its checks.
struct PackageEntry {
  std::string name;  // relative to the install folder, "/"-separated, no empty or ".." part, no ":"
  std::string bytes;
  bool executable = false;
  bool operator==(const PackageEntry&) const = default;
};

// One line of SHA256SUMS.txt.
struct SumsEntry {
  std::string name;
  std::string digest;  // 64 lower-case hexadecimal digits
  bool operator==(const SumsEntry&) const = default;
};

inline constexpr std::string_view sums_file_name = "SHA256SUMS.txt";

// What a package may hold in memory once unpacked: a small archive never unpacks into more.
inline constexpr std::uint64_t package_bytes_limit = 1024ull * 1024 * 1024;
inline constexpr std::size_t package_entries_limit = 100000;

// The one form in which archive names, sums names and installed names are compared: backslashes
// become slashes, then every "." part goes ("./x", ".\x" and "a/./x" are "x" and "a/x").
std::string normal_entry_name(std::string_view raw);

// An archive name in its normal form relative to the top folder: the top folder is cut; none for
// an entry at the root, one with an empty or ".." part, one beginning with "/" after the cut, or
// one holding ":".
std::optional<std::string> sanitize_entry_name(std::string_view raw);

// True for an archive path that would leave the archive's top folder: an absolute path (also a
// drive path), or one whose ".." parts climb out of it.
bool leaves_top_folder(std::string_view raw);

// True for a link target (relative to the folder of `link_path`) that leads out of the top
// folder of the archive: an absolute target, or one whose ".." parts climb above it.
bool link_leaves_top_folder(std::string_view link_path, std::string_view target);

std::optional<SumsEntry> parse_sums_line(std::string_view line);
std::vector<SumsEntry> parse_sums(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The position of the first entry named exactly like the supervisor program.
std::optional<std::size_t> find_supervisor_entry(const std::vector<PackageEntry>& entries);

// Reads and checks the package at `path`; `kind` alone decides ZIP or gzip tar. The error is a
// short text; nothing is written.
std::expected<std::vector<PackageEntry>, std::string> read_package(const std::filesystem::path& path, PackageKind kind,
                                                                   std::string_view required_name);

}  // namespace orvane::supervisor
