// Small helpers shared by the supervisor's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane-base/process.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane::supervisor::test {

// A fresh temporary folder, removed with everything in it when the test ends; the test fails
// when it can't be made.
class TempDir : public orvane::TempDir {
 public:
  TempDir() {
    if (!ok()) ADD_FAILURE() << "can't make a temporary folder: " << error();
  }
};

// The whole file in one read (program files of the tests are tens of megabytes).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto size = in.tellg();
  if (size <= 0) return std::string(std::istreambuf_iterator<char>(in.seekg(0)), std::istreambuf_iterator<char>());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every folder of an install but the update folder.
inline std::set<std::string> folders_in(const std::filesystem::path& install) {
  std::set<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(install);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(install).generic_string();
    if (name == "update") {
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      found.insert(name);
    }
  }
  return found;
}

// How many times `needle` stands in `text`.
inline std::size_t count_in(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline void make_executable(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

// Runs a tool of this machine (tar, zip, sha256sum) in `folder` and returns its standard output;
// a failure is a test failure.
inline std::string run_tool(std::vector<std::string> argv, const std::filesystem::path& folder) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.cwd = folder;
  const std::string shown = options.argv.empty() ? std::string() : options.argv.front();
  auto result = run_child(options, {}, std::chrono::seconds(60), 1 << 20);
  if (!result) {
    ADD_FAILURE() << shown << ": " << result.error();
    return {};
  }
  if (result->exit_code != 0) ADD_FAILURE() << shown << " failed: " << result->err;
  return result->out;
}

// Writes SHA256SUMS.txt into `top` with sha256sum for the files named (relative to `top`).
inline void write_sums(const std::filesystem::path& top, const std::vector<std::string>& names) {
  std::vector<std::string> argv{"sha256sum"};
  argv.insert(argv.end(), names.begin(), names.end());
  write_file(top / "SHA256SUMS.txt", run_tool(argv, top));
}

// Packs the folder `top` (a child of `folder`) into `archive` with tar and gzip.
inline void make_tar_gz(const std::filesystem::path& folder, std::string_view top,
                        const std::filesystem::path& archive) {
  // The fastest gzip level: test packages hold whole program files.
  run_tool({"tar", "-I", "gzip -1", "-cf", archive.string(), std::string(top)}, folder);
}

// Packs the folder `top` (a child of `folder`) into `archive` with zip; `extra` goes before the
// names (-fz for ZIP64, -0 to store without compression).
inline void make_zip(const std::filesystem::path& folder, std::string_view top, const std::filesystem::path& archive,
                     std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"zip", "-q", "-r", "-y"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(archive.string());
  argv.emplace_back(top);
  run_tool(argv, folder);
}

// Writes a gzip tar whose entries are regular files named exactly as given (no tool rewrites
// "./" or "\" in them); `files` are (name in the archive, bytes) in order, names under 100 bytes.
inline void make_tar_gz_as_named(const std::vector<std::pair<std::string, std::string>>& files,
                                 const std::filesystem::path& archive) {
  std::string out;
  auto field = [](std::string& header, std::size_t at, std::string_view text) { header.replace(at, text.size(), text); };
  for (const auto& [name, bytes] : files) {
    std::string header(512, '\0');
    field(header, 0, name.substr(0, 99));
    field(header, 100, "0000644");
    field(header, 108, "0000000");
    field(header, 116, "0000000");
    field(header, 124, fmt::format("{:011o}", bytes.size()));
    field(header, 136, "00000000000");
    field(header, 148, "        ");
    header[156] = '0';
    field(header, 257, std::string_view("ustar\0" "00", 8));
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    field(header, 148, fmt::format("{:06o}", sum));
    header[154] = '\0';
    out += header;
    out += bytes;
    out.append((512 - bytes.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  std::filesystem::path tar = archive;
  tar.replace_extension();  // "x.tar.gz" -> "x.tar"
  write_file(tar, out);
  run_tool({"gzip", "-1", "-f", tar.string()}, tar.parent_path());
  std::filesystem::rename(tar.string() + ".gz", archive);
}

// CRC-32 of the ZIP format, bit by bit: test archives are small.
inline std::uint32_t zip_crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes a ZIP as a system without Unix modes makes it: every entry stored, made on FAT (host 0)
// with only the archive attribute, so it carries no Unix mode at all. `files` are (name in the
// archive, bytes) in order.
inline void make_zip_without_unix_modes(const std::vector<std::pair<std::string, std::string>>& files,
                                        const std::filesystem::path& archive) {
  std::string out, central;
  auto put = [](std::string& to, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) to.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  constexpr std::uint32_t version = 20;                        // 2.0, host 0 (FAT) in the high byte
  constexpr std::uint32_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  constexpr std::uint32_t archive_attribute = 0x20;
  for (const auto& [name, bytes] : files) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = zip_crc32(bytes);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    put(out, 0x04034b50, 4);
    put(out, version, 2);
    put(out, 0, 2);  // flags
    put(out, 0, 2);  // stored
    put(out, 0, 2);  // time
    put(out, dos_date, 2);
    put(out, crc, 4);
    put(out, size, 4);
    put(out, size, 4);
    put(out, name_size, 2);
    put(out, 0, 2);  // no extra field
    out += name;
    out += bytes;

    put(central, 0x02014b50, 4);
    put(central, version, 2);  // made by
    put(central, version, 2);  // needed
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, dos_date, 2);
    put(central, crc, 4);
    put(central, size, 4);
    put(central, size, 4);
    put(central, name_size, 2);
    put(central, 0, 2);  // extra
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, archive_attribute, 4);
    put(central, offset, 4);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  const auto count = static_cast<std::uint32_t>(files.size());
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, count, 2);
  put(out, count, 2);
  put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, central_offset, 4);
  put(out, 0, 2);
  write_file(archive, out);
}

}  // namespace orvane::supervisor::test
