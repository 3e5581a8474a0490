/*
 * Reads a release package into memory and returns its files only when each returned one matches
 * its SHA-256 in the package's own sums file. collect walks the archive with libarchive, refuses
 * paths and links that leave the top folder, cuts that folder off the names and holds the limits
 * on entries and bytes. read_package then finds the sums file among the results and checks the
 * digests. Entry names and sums lines both go through normal_entry_name, so they can be compared
 * as text. One bad entry fails the whole package, and nothing is written to disk here.
 */
#include "supervisor/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "supervisor/child.h"

namespace orvane::supervisor {
namespace {

// A package file with this ending holds more than the server, so read_package takes only the
// entries under the prefix below and cuts it from their names.
constexpr std::string_view full_package_ending = "-Multiplayer-Windows.zip";
constexpr std::string_view full_package_prefix = "server/";
constexpr std::size_t read_block = 32 * 1024;

std::string with_slashes(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Gives at least one part, even for empty text, so callers may use front() without a test. Empty
// parts are kept: "a//b" gives "a", "" and "b". The parts are views, so the text must outlive
// them.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_slashes(std::string_view text) { return split_at(text, '/'); }

bool is_drive(std::string_view part) {
  // Only the bare two-character form counts, such as "C:"; callers pass the first part of a path.
  return part.size() == 2 && part[1] == ':' && is_ascii_letter(static_cast<unsigned char>(part[0]));
}

// Walks `parts` from a depth of `depth` folders below the archive's root; false once a ".."
// climbs above the top folder (depth 1).
bool stays_below_top(std::vector<std::string_view> parts, int depth) {
  for (const std::string_view part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Tested at each step, not at the end, so a path that climbs out and comes back in is
      // refused too.
      if (--depth < 1) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string archive_error(archive* a) {
  // libarchive may have no text for an error, and a null pointer must not reach the string
  // functions.
  const char* text = archive_error_string(a);
  return escape_line(text ? to_valid_utf8(text) : std::string("unknown error"));
}

// One file taken out of an archive, before its digest check.
struct Candidate {
  std::string name;
  std::string bytes;
  bool executable = false;
};

// The text of a reader failure in the format's own words.
std::string failure(PackageKind kind, archive* a) {
  if (kind == PackageKind::LinuxTarGz) return fmt::format("broken .tar.gz: {}", archive_error(a));
  return archive_error(a);
}

std::expected<std::string, std::string> entry_path(PackageKind kind, archive_entry* entry, archive* a) {
  // A zip name is asked for as UTF-8 first, and the raw bytes serve only when libarchive can't
  // give that.
  if (kind == PackageKind::WindowsZip) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return to_valid_utf8(utf8);
  }
  if (const char* raw = archive_entry_pathname(entry)) return to_valid_utf8(raw);
  return std::unexpected(archive_error(a));
}

std::expected<std::vector<Candidate>, std::string> collect(const std::filesystem::path& path, PackageKind kind) {
  // Declared before the reader, so it is destroyed after it and the descriptor stays open for as
  // long as libarchive may use it.
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(fmt::format("can't open the package: {}", std::strerror(errno)));

  ArchivePtr reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("can't make an archive reader"));
  archive* a = reader.get();
  if (kind == PackageKind::WindowsZip) {
    // This reader goes by the zip's central directory, so the file has to allow seeking.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_fd(a, file.fd, read_block) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("not a zip: {}", archive_error(a)));
    }
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_fd(a, file.fd, read_block) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("broken .tar.gz: {}", archive_error(a)));
    }
  }

  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return std::unexpected(failure(kind, a));
    // libarchive reads an uncompressed tar as well, so the filter actually in use is checked.
    if (kind == PackageKind::LinuxTarGz && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(std::string("broken .tar.gz: it isn't gzip-compressed"));
    }
    // Counted before anything is skipped, so folders and links use up the limit too; exactly the
    // limit still passes.
    if (++entries > package_entries_limit) {
      return std::unexpected(fmt::format("the package holds more than {} entries", package_entries_limit));
    }
    auto raw = entry_path(kind, entry, a);
    if (!raw) return std::unexpected(std::move(raw.error()));

    // Nothing of a package that reaches outside its folder is used.
    if (leaves_top_folder(*raw)) {
      return std::unexpected(fmt::format("{} leaves the package's folder", debug_quote(*raw)));
    }
    // A hard link names its target from the archive's root, so the target is tested like an
    // entry's own path. The link itself is then skipped and yields no file.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const std::string target = to_valid_utf8(hardlink);
      if (leaves_top_folder(target)) {
        return std::unexpected(fmt::format("{} links out of the package's folder", debug_quote(*raw)));
      }
      continue;
    }
    const auto type = archive_entry_filetype(entry);
    // A symbolic link's target is read from the link's own folder, so it needs the link's path as
    // well. A link without a readable target is refused like one that leads out.
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || link_leaves_top_folder(with_slashes(*raw), with_slashes(to_valid_utf8(target)))) {
        return std::unexpected(fmt::format("{} links out of the package's folder", debug_quote(*raw)));
      }
      continue;
    }
    // A zip may mark a folder only by the slash at the end of its name, while a tar entry states
    // its type.
    if (kind == PackageKind::WindowsZip) {
      if (raw->empty() || raw->ends_with('/') || raw->ends_with('\\') || type == AE_IFDIR) continue;
    } else if (type != AE_IFREG) {
      continue;
    }
    const auto name = sanitize_entry_name(*raw);
    // A file beside the top folder has no name left once that folder is cut, so it is skipped
    // without failing the package.
    if (!name) continue;

    Candidate candidate;
    candidate.name = *name;
    const auto mode = archive_entry_mode(entry);
    // A ZIP made on this system carries the mode too; a program name ending in .exe is one.
    candidate.executable = (mode & 0111) != 0 || (kind == PackageKind::WindowsZip && name->ends_with(".exe"));
    std::array<char, read_block> buffer;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return std::unexpected(failure(kind, a));
      // Counts the bytes really unpacked, over all files together, and the test comes before the
      // append, so the collected contents never grow past the limit.
      total += static_cast<std::uint64_t>(n);
      if (total > package_bytes_limit) {
        return std::unexpected(fmt::format("the package unpacks to more than {} bytes", package_bytes_limit));
      }
      candidate.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace

// Turns backslashes into slashes and drops "." parts: "./pkg\bin/./srv" becomes "pkg/bin/srv".
// Empty and ".." parts stay, so that the callers can still see a leading slash or a climb and
// refuse it.
std::string normal_entry_name(std::string_view raw) {
  const std::string slashed = with_slashes(raw);
  std::string name;
  bool first = true;
  for (const std::string_view part : split_slashes(slashed)) {
    if (part == ".") continue;
    if (!first) name.push_back('/');
    name.append(part);
    first = false;
  }
  return name;
}

// Cuts the top folder: "pkg/bin/srv" gives "bin/srv", while "srv", "pkg/" and "pkg//srv" give
// nothing. What remains is a relative path without empty parts, ".." or a colon, which also rules
// out drive names such as "pkg/C:/srv".
std::optional<std::string> sanitize_entry_name(std::string_view raw) {
  const std::string name = normal_entry_name(raw);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash + 1 == name.size()) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(slash + 1);
  if (rest.starts_with('/') || rest.find(':') != std::string_view::npos) return std::nullopt;
  for (const std::string_view part : split_slashes(rest)) {
    if (part.empty() || part == "..") return std::nullopt;
  }
  return std::string(rest);
}

bool leaves_top_folder(std::string_view raw) {
  const std::string name = normal_entry_name(raw);
  if (name.starts_with('/')) return true;
  auto parts = split_slashes(name);
  if (is_drive(parts.front()) || parts.front() == "..") return true;
  // The first part is the top folder itself, which the starting depth of 1 already counts.
  // "pkg/bin/../../x" goes 2, 1, 0 and so leaves.
  parts.erase(parts.begin());
  return !stays_below_top(parts, 1);
}

// Joins the target to the link's folder and walks the result. For the link "pkg/bin/cur" the
// target "../lib/x" goes 2, 1, 2, 3 and stays, while "../../x" goes 2, 1, 0 and leaves. The target
// must already have forward slashes, since only the link's path is normalized here.
bool link_leaves_top_folder(std::string_view link_path, std::string_view target) {
  if (target.starts_with('/') || is_drive(split_slashes(target).front())) return true;
  if (leaves_top_folder(link_path)) return true;
  const std::string link = normal_entry_name(link_path);
  auto parts = split_slashes(link);
  parts.pop_back();  // the link's own name: its target is read from its folder
  for (const std::string_view part : split_slashes(target)) parts.push_back(part);
  if (parts.empty()) return true;
  const bool at_root = parts.front() == "..";
  if (at_root) return true;
  parts.erase(parts.begin());
  return !stays_below_top(parts, 1);
}

std::optional<SumsEntry> parse_sums_line(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  // The layout is fixed: 64 hex digits, a space, a space or "*", and the name from position 66.
  if (blank != 64) return std::nullopt;
  const std::string_view digits = line.substr(0, 64);
  for (const char c : digits) {
    if (!hex_digit_value(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (line.size() < 66 || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
  std::string name = normal_entry_name(line.substr(66));
  // A name that only its "." parts kept from ending in a carriage return is no name a list holds.
  if (name.empty() || name.ends_with('\r')) return std::nullopt;
  // Lower case, because sha256_hex gives lower case and the two are compared as text.
  return SumsEntry{std::move(name), ascii_lower(digits)};
}

// Lines that don't parse are dropped silently; a file listed only on such a line then fails in
// read_package as not listed.
std::vector<SumsEntry> parse_sums(std::string_view text) {
  std::vector<SumsEntry> entries;
  for (const std::string_view line : split_at(text, '\n')) {
    if (auto entry = parse_sums_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A failed digest gives an empty string, which can't equal a listed one of 64 digits, so the
  // file is refused.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

std::optional<std::size_t> find_supervisor_entry(const std::vector<PackageEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == supervisor_program_name) return i;
  }
  return std::nullopt;
}

std::expected<std::vector<PackageEntry>, std::string> read_package(const std::filesystem::path& path, PackageKind kind,
                                                                   std::string_view required_name) {
  auto candidates = collect(path, kind);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  const Candidate* sums_file = nullptr;
  for (const Candidate& candidate : *candidates) {
    if (candidate.name == sums_file_name) {
      sums_file = &candidate;
      break;
    }
  }
  if (!sums_file) return std::unexpected(fmt::format("the package has no {}", sums_file_name));
  const std::vector<SumsEntry> sums = parse_sums(to_valid_utf8(sums_file->bytes));

  const std::string file_name = path.filename().string();
  // For other packages the prefix is empty, which every name starts with and which cuts nothing.
  const std::string_view prefix =
      file_name.size() > full_package_ending.size() && file_name.ends_with(full_package_ending) ? full_package_prefix
                                                                                                : std::string_view();
  std::vector<PackageEntry> kept;
  for (Candidate& candidate : *candidates) {
    // Entries outside the prefix are left out before the digest check, so they need no line in the
    // sums file.
    if (candidate.name == sums_file_name || !candidate.name.starts_with(prefix)) continue;
    const SumsEntry* listed = nullptr;
    for (const SumsEntry& sum : sums) {
      // Compared before the prefix is cut, so a full package lists its files as "server/..."; with
      // two lines for one name the first counts.
      if (sum.name == candidate.name) {
        listed = &sum;
        break;
      }
    }
    const std::string shown = escape_line(candidate.name);
    if (!listed) return std::unexpected(fmt::format("{} is not in {}", shown, sums_file_name));
    if (sha256_hex(candidate.bytes) != listed->digest) {
      return std::unexpected(fmt::format("{} doesn't match its SHA-256 in {}", shown, sums_file_name));
    }
    kept.push_back(
        PackageEntry{candidate.name.substr(prefix.size()), std::move(candidate.bytes), candidate.executable});
  }
  // The cut name of the full package can leave nothing ("server/" alone was refused already).
  for (const PackageEntry& entry : kept) {
    // The required name is looked for after the cut, and without it even a package whose digests
    // all match is refused.
    if (entry.name == required_name) return kept;
  }
  return std::unexpected(fmt::format("the package has no {}{}", prefix, required_name));
}

}  // namespace orvane::supervisor
