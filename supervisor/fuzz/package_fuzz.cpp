// Any release package: reading never fails unsafely; a refusal is one line; a package that
// passes gives only files whose names stay inside the install folder, holds the server
// program and unpacks within its bounds. The reader takes a file, so every input is written
// to one in a folder of its own (made once per run of the fuzzer).
// Input: one byte of choices, then the package. Bit 0: ZIP, else gzip tar; for a tar, bit 1:
// the bytes are already gzip, else they are the tar itself and are compressed here (so that
// changes to the tar reach its names and contents); bit 2: the file is named like the full
// Windows package.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/child.h"
#include "supervisor/fuzz/supervisor_fuzz.h"
#include "supervisor/package.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane::supervisor {
namespace {

namespace fs = std::filesystem;

// A folder that lives as long as the fuzzer's process.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "orvane-fuzz-package-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fuzz::fail("can't make a folder for the packages", __FILE__, __LINE__);
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The bytes as a gzip stream, made with the archive library's own writer.
std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> bytes) {
  struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  archive* a = writer.get();
  std::vector<std::uint8_t> out(bytes.size() + bytes.size() / 100 + 1024);
  std::size_t used = 0;
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    fuzz::fail("can't open the gzip writer", __FILE__, __LINE__);
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), "tar");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
      archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()) ||
      archive_write_close(a) != ARCHIVE_OK) {
    fuzz::fail("can't gzip the tar", __FILE__, __LINE__);
  }
  out.resize(used);
  return out;
}

bool stays_inside(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.find_first_of(":\\") != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace
}  // namespace orvane::supervisor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::supervisor;
  static const Folder folder;
  if (size == 0) return 0;
  const std::uint8_t choices = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const PackageKind kind = (choices & 1) != 0 ? PackageKind::WindowsZip : PackageKind::LinuxTarGz;
  const bool full = (choices & 4) != 0;
  std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
  if (kind == PackageKind::LinuxTarGz && (choices & 2) == 0) file = gzip(bytes);

  const fs::path path = folder.path() / (full ? "Orvane-0.1.0-Multiplayer-Windows.zip" : "Orvane-0.1.0-server-package");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out.flush()) orvane::fuzz::fail("can't write the package", __FILE__, __LINE__);
  }

  const auto entries = read_package(path, kind, server_program_name);
  if (!entries) {
    ORVANE_FUZZ_CHECK(orvane::fuzz::is_one_line_message(entries.error()));
    return 0;
  }
  bool has_server = false;
  std::uint64_t total = 0;
  for (const PackageEntry& entry : *entries) {
    ORVANE_FUZZ_CHECK(stays_inside(entry.name));
    ORVANE_FUZZ_CHECK(entry.name != sums_file_name || full);
    if (kind == PackageKind::WindowsZip && entry.name.ends_with(".exe")) ORVANE_FUZZ_CHECK(entry.executable);
    has_server = has_server || entry.name == server_program_name;
    total += entry.bytes.size();
  }
  ORVANE_FUZZ_CHECK(has_server);
  ORVANE_FUZZ_CHECK(total <= package_bytes_limit && entries->size() <= package_entries_limit);
  return 0;
}
