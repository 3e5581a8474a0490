// orvane-put-back-load: how long the supervisor's install of a release of many small files takes
// on this machine's disk, and how long putting them all back takes: the rollback a start does
// after a kill, which is also what a stop during an install waits for.
//
//   orvane-put-back-load FOLDER [FILES] [FILES_PER_FOLDER]
//
// FOLDER must not exist yet (it is made, used and removed); it should lie on the disk the
// install will use. FILES defaults to the most a package may hold, FILES_PER_FOLDER to 100.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "supervisor/install.h"
#include "supervisor/package.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string file_name(std::size_t i, std::size_t per_folder) {
  return fmt::format("assets/{:05}/file-{:06}.bin", i / per_folder, i);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::supervisor;
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvane-put-back-load FOLDER [FILES] [FILES_PER_FOLDER]\n");
    return 2;
  }
  const fs::path install = argv[1];
  const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : package_entries_limit;
  const std::size_t per_folder = argc > 3 ? std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10)) : 100;
  if (fs::exists(install)) {
    std::fprintf(stderr, "%s exists already\n", install.c_str());
    return 2;
  }

  // The running release: every file of the package there already, with other bytes; half of the
  // package's files replace one, half are new.
  std::vector<PackageEntry> entries;
  entries.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = file_name(i, per_folder);
    if (i % 2 == 0) {
      fs::create_directories((install / name).parent_path());
      std::ofstream(install / name, std::ios::binary) << "old " << i;
    }
    entries.push_back({name, fmt::format("new {}", i), false});
  }
  auto log = open_log(install.parent_path() / (install.filename().string() + ".log"));
  if (!log) {
    std::fprintf(stderr, "can't open the log: %s\n", log.error().c_str());
    return 1;
  }

  const ReleaseVersion version{0, 1, 97};
  // Up to the first written file: what a stop that arrives as the install begins waits for.
  auto start = Clock::now();
  auto installed = install_files(install, entries, version, plain_writer(), [] { return true; });
  const double backups = seconds_since(start);
  if (!installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    return 1;
  }

  start = Clock::now();
  installed = install_files(install, entries, version);
  const double install_all = seconds_since(start);
  if (!installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    return 1;
  }

  // The mark is still there, as after a kill: the start-up rollback puts everything back.
  start = Clock::now();
  recover_interrupted_install(install, **log);
  const double put_back = seconds_since(start);

  std::size_t wrong = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path path = install / file_name(i, per_folder);
    if (i % 2 == 0) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      wrong += bytes == fmt::format("old {}", i) ? 0 : 1;
    } else {
      wrong += fs::exists(path) ? 1 : 0;
    }
  }
  const bool marked = fs::exists(installing_path(install));
  fmt::print("files {} in folders of {}: backups up to the first write {:.2f} s, whole install {:.2f} s ({} written), "
             "put-back {:.2f} s; {} files not as before, mark {}\n",
             files, per_folder, backups, install_all, installed->written, put_back, wrong,
             marked ? "still there" : "gone");
  std::error_code ec;
  fs::remove_all(install, ec);
  fs::remove(install.parent_path() / (install.filename().string() + ".log"), ec);
  return wrong == 0 && !marked ? 0 : 1;
}
