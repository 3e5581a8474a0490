#include "supervisor/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane-base/fs.h"
#include "orvane-base/process.h"
#include "orvane-base/text.h"

namespace orvane::supervisor {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr mode_t program_mode = 0755;
constexpr mode_t file_mode = 0644;
// The small files of the update folder and the players file are never longer than this.
constexpr std::size_t small_file_limit = 1024 * 1024;
constexpr std::size_t players_file_limit = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds health_poll{250};
constexpr std::chrono::seconds stop_grace{10};
constexpr std::chrono::seconds failed_stop_grace{5};
constexpr std::string_view self_test_copy_name = "self-test-orvane-supervisor";
constexpr std::string_view added_list_name = ".added";
// The folders the last install was to make, parents first: written before the first of them is
// made, so that a rollback, even one after a kill, takes away those left empty.
constexpr std::string_view made_folders_name = ".made-folders";
// Names the files a rollback could not put back: while one of them is still in update/previous,
// no install may empty it.
constexpr std::string_view not_put_back_name = ".not-put-back";
// The lists name at most one file per package entry (or the folders above it), one a line, and
// every name is one the install could look up, so shorter than a path may be.
constexpr std::size_t name_list_limit = package_entries_limit * PATH_MAX;

constexpr std::array<std::string_view, 10> kept_names = {"install.sh",
                                                         "list-key.txt",
                                                         "run-server.cmd",
                                                         "supervisor.conf",
                                                         "orvane-roles.toml",
                                                         "Install-Server.cmd",
                                                         "Install-Server.ps1",
                                                         "orvane-server.toml",
                                                         "orvane-server.service",
                                                         "orvane-server-players.json"};

std::string system_text(int err) { return std::strerror(err); }

// A whole regular file of at most `limit` bytes; the error is the errno. Never blocks on a FIFO.
std::expected<std::string, int> read_whole(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(err);
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(EFBIG);
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool is_missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The permission bits of a file, without setuid, setgid and sticky; a plain file's when unknown.
mode_t permission_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file_mode;
  return st.st_mode & 0777;
}

// The mode a package file is installed with. The programs the supervisor starts must run
// whatever the archive says (a ZIP made elsewhere carries no Unix mode), and a file that was a
// program stays one with the bits the operator gave it; never setuid, setgid or sticky.
mode_t install_mode(const PackageEntry& entry, const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return st.st_mode & 0777;
  if (entry.executable || entry.name == server_program_name || entry.name == supervisor_program_name) {
    return program_mode;
  }
  return file_mode;
}

void sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Folders whose entries changed, each made durable once after a whole batch of renames and
// deletions rather than once per file: with thousands of files in a few folders this is what
// keeps a put-back short.
class TouchedFolders {
 public:
  void add(const fs::path& file) { folders_.insert(file.parent_path()); }
  void sync() {
    for (const fs::path& folder : folders_) sync_folder(folder);
    folders_.clear();
  }

 private:
  std::set<fs::path> folders_;
};

// The name a file has while it is written, beside it.
fs::path temporary_name(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension("new-tmp");
  return temporary;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return text;
}

// The names of a list the install wrote, one a line (a carriage return before the line feed
// dropped), that stay inside the folder the list belongs to; empty lines and names that could
// leave it are never followed.
std::vector<std::string> listed_names(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = sanitize_entry_name(fmt::format("top/{}", line))) names.push_back(std::move(*name));
  }
  return names;
}

// What a rollback named as kept in `previous` and is still there. A list that is there but cannot
// be read counts as holding itself: what it names is unknown, so nothing may be emptied.
std::vector<std::string> still_not_put_back(const fs::path& previous) {
  const auto text = read_whole(previous / not_put_back_name, name_list_limit);
  if (!text) {
    if (text.error() == ENOENT) return {};
    return {std::string(not_put_back_name)};
  }
  std::vector<std::string> held;
  for (std::string& name : listed_names(*text)) {
    if (!is_missing(join_relative(previous, name))) held.push_back(std::move(name));
  }
  return held;
}

// A few names of a list that may be long, for one log line.
std::string some_names(const std::vector<std::string>& names) {
  constexpr std::size_t shown = 3;
  std::string text;
  for (std::size_t i = 0; i < std::min(shown, names.size()); ++i) {
    if (i > 0) text += ", ";
    text += escape_line(names[i]);
  }
  if (names.size() > shown) text += fmt::format(" and {} more", names.size() - shown);
  return text;
}

// What the install and its rollback share.
struct InstallContext {
  const Setup& setup;
  const PreparedUpdate& prepared;
  const std::shared_ptr<SupervisorLog>& log;
  std::string new_text;
  std::string old_text;
  const StopCheck& stop;

  bool stopping() const { return stop && stop(); }
};

std::optional<ServerProcess> start(const Setup& setup, const std::shared_ptr<SupervisorLog>& log) {
  return start_server(setup.server_program, setup.config_path, setup.install_folder, log);
}

// Synced: a mark that came back after a power cut would undo a kept install at the next start.
void remove_installing_mark(const fs::path& install_folder) {
  if (::unlink(installing_path(install_folder).c_str()) == 0) sync_folder(update_folder(install_folder));
}

// Puts back what the last install changed and skips its release (when it is known). The
// download goes first: it is of no more use and may hold the space a copy back would need. The
// mark goes even when a file could not be put back: trying again at every start would only
// repeat the failure, which the caller names, and the file stays in update/previous.
std::expected<std::size_t, std::string> put_back(const fs::path& install_folder, const fs::path& previous,
                                                 const std::optional<ReleaseVersion>& version) {
  std::error_code ec;
  fs::remove_all(downloads_path(install_folder), ec);
  auto restored = restore_previous(install_folder, previous);
  if (version) add_skipped(install_folder, *version);
  remove_installing_mark(install_folder);
  return restored;
}

// What could not be put back stays where it was kept.
std::string put_back_failure(std::string_view error) {
  return fmt::format("couldn't put everything back: {} (kept in update/previous)", error);
}

InstallOutcome roll_back(const InstallContext& context, std::string_view reason, const fs::path& previous) {
  log_supervisor(*context.log,
                 fmt::format("{} failed: {}; putting {} back", context.new_text, reason, context.old_text));
  if (auto restored = put_back(context.setup.install_folder, previous, context.prepared.version); !restored) {
    log_supervisor(*context.log, put_back_failure(restored.error()));
  }
  // A supervisor that is stopping starts no server it would only have to stop again.
  if (context.stopping()) return InstallOutcome{false, std::nullopt};
  return InstallOutcome{false, start(context.setup, context.log)};
}

// A stop cut the install short: the previous files go back, but the release did not fail, so it
// is not skipped, and no server is started.
InstallOutcome put_back_for_stop(const InstallContext& context, std::string_view what, const fs::path& previous) {
  log_supervisor(*context.log, fmt::format("the supervisor is stopping: {}; putting {} back", what, context.old_text));
  if (auto restored = put_back(context.setup.install_folder, previous, std::nullopt); !restored) {
    log_supervisor(*context.log, put_back_failure(restored.error()));
  }
  return InstallOutcome{false, std::nullopt};
}

// What an install writes, each name once: of entries sharing a name the last is what ends up
// installed, and the file it replaces is kept only once.
std::vector<const PackageEntry*> entries_to_write(const std::vector<PackageEntry>& entries) {
  std::vector<const PackageEntry*> chosen;
  std::unordered_map<std::string_view, std::size_t> position;
  for (const PackageEntry& entry : entries) {
    if (is_kept(entry.name)) continue;
    const auto [at, fresh] = position.try_emplace(entry.name, chosen.size());
    if (fresh) {
      chosen.push_back(&entry);
    } else {
      chosen[at->second] = &entry;
    }
  }
  return chosen;
}

// Keeps the file at `target` as `backup`: a second link to it, which the install's rename of a
// new file over the target leaves as it is, so neither keeping nor putting back needs space. A
// copy where no link can be made. A link is durable once `touched` is synced.
std::expected<void, std::string> keep_previous(const fs::path& target, const fs::path& backup, std::string_view bytes,
                                               const ContentWriter& writer, TouchedFolders& touched) {
  std::error_code ec;
  fs::create_directories(backup.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::link(target.c_str(), backup.c_str()) == 0) {
    touched.add(backup);
    return {};
  }
  return replace_file(backup, bytes, permission_bits(target), writer);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Puts `saved` back as `target`: true when something changed, false when `saved` was still the
// target itself (the install stopped before it replaced that file). A rename needs no space, and
// is durable once `touched` is synced; a copy is made only when the two lie on different filesystems.
std::expected<bool, std::string> put_back_file(const fs::path& saved, const fs::path& target,
                                               TouchedFolders& touched) {
  if (same_file(saved, target)) {
    ::unlink(saved.c_str());
    return false;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (::rename(saved.c_str(), target.c_str()) == 0) {
    touched.add(target);
    return true;
  }
  if (errno != EXDEV) return std::unexpected(system_text(errno));
  const auto bytes = read_whole(saved, package_bytes_limit);
  if (!bytes) return std::unexpected(system_text(bytes.error()));
  if (auto put = replace_file(target, *bytes, permission_bits(saved)); !put) return std::unexpected(put.error());
  ::unlink(saved.c_str());
  return true;
}

bool is_program(std::string_view name) { return name == server_program_name || name == supervisor_program_name; }

// Deletes a file the install wrote or was writing: true when there was one. A path that is not
// there, or whose folder is not, needs nothing.
std::expected<bool, std::string> delete_written(const fs::path& path, TouchedFolders& touched) {
  if (::unlink(path.c_str()) == 0) {
    touched.add(path);
    return true;
  }
  // A folder is no file the install wrote; one it made goes with the other made folders.
  if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) return false;
  return std::unexpected(system_text(errno));
}

// The folders an added file needs that are not there yet, parents first, each once.
void note_missing_folders(const fs::path& install_folder, std::string_view name, std::set<std::string>& noted,
                          std::vector<std::string>& folders) {
  std::size_t slash = 0;
  while ((slash = name.find('/', slash)) != std::string_view::npos) {
    const std::string folder(name.substr(0, slash++));
    if (noted.contains(folder)) continue;
    if (!is_missing(join_relative(install_folder, folder))) continue;
    noted.insert(folder);
    folders.push_back(folder);
  }
}

}  // namespace

fs::path update_folder(const fs::path& install_folder) { return install_folder / "update"; }
fs::path installed_version_path(const fs::path& install_folder) {
  return update_folder(install_folder) / "installed-version.txt";
}
fs::path request_path(const fs::path& install_folder) { return update_folder(install_folder) / "update-now"; }
fs::path skipped_path(const fs::path& install_folder) { return update_folder(install_folder) / "skipped.txt"; }
fs::path downloads_path(const fs::path& install_folder) { return update_folder(install_folder) / "downloads"; }
fs::path previous_path(const fs::path& install_folder) { return update_folder(install_folder) / "previous"; }
fs::path installing_path(const fs::path& install_folder) { return update_folder(install_folder) / "installing"; }

std::optional<ReleaseVersion> read_installed_version(const fs::path& install_folder) {
  const auto text = read_whole(installed_version_path(install_folder), small_file_limit);
  if (!text) return std::nullopt;
  return parse_version(*text);
}

void write_installed_version(const fs::path& install_folder, const ReleaseVersion& version) {
  (void)orvane::replace_file(installed_version_path(install_folder), format_version(version));
}

bool is_force_request(std::string_view text) { return trim_white_space(text) == "force"; }

std::vector<ReleaseVersion> parse_skipped(std::string_view text) {
  std::vector<ReleaseVersion> versions;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    if (auto version = parse_version(text.substr(0, feed))) versions.push_back(*version);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return versions;
}

std::vector<ReleaseVersion> read_skipped(const fs::path& install_folder) {
  const auto text = read_whole(skipped_path(install_folder), small_file_limit);
  return text ? parse_skipped(*text) : std::vector<ReleaseVersion>{};
}

void add_skipped(const fs::path& install_folder, const ReleaseVersion& version) {
  const auto listed_versions = read_skipped(install_folder);
  // A start that retries an unfinished rollback skips the same release again; the file never grows from that.
  if (std::ranges::find(listed_versions, version) != listed_versions.end()) return;
  std::vector<std::string> lines;
  for (const ReleaseVersion& listed : listed_versions) lines.push_back(format_version(listed));
  lines.push_back(format_version(version));
  (void)orvane::replace_file(skipped_path(install_folder), joined(lines));
}

std::string refuse_package(const fs::path& path, std::string_view asset, std::string_view error) {
  std::error_code ec;
  fs::remove(path, ec);
  return fmt::format("refused {}: {}", asset, error);
}

SelfTest run_self_test(const fs::path& program, std::chrono::milliseconds limit, const TransferWatch& watch) {
  ChildOptions options;
  options.argv = {program.string(), "--self-test"};
  const auto result = run_child(options, {}, limit, 4096, RunWatch{transfer_watch_every, watch});
  if (result && result->stopped) return SelfTest::Stopped;
  return result && !result->timed_out && result->exit_code == 0 ? SelfTest::Passed : SelfTest::Failed;
}

std::expected<std::optional<PreparedUpdate>, std::string> check_for_update(const Setup& setup,
                                                                           const ReleaseVersion& known_version,
                                                                           SupervisorLog& log, std::string& memory,
                                                                           const TransferWatch& watch) {
  auto releases = fetch_releases(setup.releases_url, watch);
  if (!releases) return std::unexpected(std::move(releases.error()));
  const auto release = newest_release(*releases, setup.package);
  if (!release) {
    log_if_changed(log, memory, "no release has a server package for this system yet");
    return std::nullopt;
  }
  // newest_release only takes releases whose tag holds a version and that have a package.
  const ReleaseVersion version = parse_version(release->tag_name).value_or(ReleaseVersion{});
  const std::string version_text = format_version(version);
  if (version <= known_version) {
    log_if_changed(log, memory, fmt::format("up to date ({} is the newest release)", version_text));
    return std::nullopt;
  }
  for (const ReleaseVersion& skipped : read_skipped(setup.install_folder)) {
    if (skipped == version) {
      log_if_changed(
          log, memory,
          fmt::format("{} didn't start here before and was rolled back; waiting for a newer release", version_text));
      return std::nullopt;
    }
  }

  const Asset asset = pick_asset(*release, setup.package).value_or(Asset{});
  const fs::path downloads = downloads_path(setup.install_folder);
  const fs::path destination = downloads / asset.name;
  std::error_code ec;
  for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != destination) ::unlink(it->path().c_str());
  }

  struct stat st {};
  const bool reuse = ::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     (asset.size == 0 || asset.size == static_cast<std::uint64_t>(st.st_size));
  if (reuse) {
    if (auto checked = check_digest(asset, destination); !checked) return std::unexpected(std::move(checked.error()));
  } else {
    log_supervisor(log,
                   fmt::format("downloading {} ({} -> {})", asset.name, format_version(known_version), version_text));
    if (auto downloaded = download_asset(asset, destination, download_limit, watch); !downloaded) {
      return std::unexpected(std::move(downloaded.error()));
    }
  }

  auto entries = read_package(destination, setup.package, server_program_name);
  if (!entries) return std::unexpected(refuse_package(destination, asset.name, entries.error()));

  PreparedUpdate prepared{std::move(*entries), version, false};
  if (const auto index = find_supervisor_entry(prepared.entries)) {
    const std::string own = read_whole(setup.own_program, package_bytes_limit).value_or(std::string());
    const PackageEntry& entry = prepared.entries[*index];
    if (entry.bytes == own) {
      prepared.entries.erase(prepared.entries.begin() + static_cast<std::ptrdiff_t>(*index));
    } else {
      const fs::path copy = downloads / self_test_copy_name;
      const SelfTest ran = replace_file(copy, entry.bytes, program_mode)
                               ? run_self_test(copy, setup.self_test_time, watch)
                               : SelfTest::Failed;
      fs::remove(copy, ec);
      if (ran == SelfTest::Stopped) {
        return std::unexpected(fmt::format("the self-test of the new orvane-supervisor {}", transfer_stopped_text));
      }
      if (ran == SelfTest::Passed) {
        prepared.replaces_supervisor = true;
      } else {
        log_supervisor(log, "the new orvane-supervisor doesn't run here; keeping this one");
        prepared.entries.erase(prepared.entries.begin() + static_cast<std::ptrdiff_t>(*index));
      }
    }
  }
  memory.clear();
  return prepared;
}

bool nobody_online(const fs::path& install_folder) {
  const auto text = read_whole(install_folder / players_file_name, players_file_limit);
  if (!text) return true;
  const auto value = nlohmann::json::parse(to_valid_utf8(*text), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto players = value.find("players");
  return players != value.end() && players->is_array() && players->empty();
}

bool is_kept(std::string_view raw) {
  const std::string name = normal_entry_name(raw);
  for (const std::string_view kept : kept_names) {
    if (name == kept) return true;
  }
  return name.starts_with("docker/") || name.starts_with("update/") || name.starts_with("logs/") ||
         name.ends_with(".db") || name.ends_with(".sqlite");
}

fs::path join_relative(const fs::path& folder, std::string_view name) {
  fs::path path = folder;
  while (true) {
    const std::size_t slash = name.find('/');
    path /= std::string(name.substr(0, slash));
    if (slash == std::string_view::npos) return path;
    name.remove_prefix(slash + 1);
  }
}

const ContentWriter& plain_writer() {
  static const ContentWriter writer = [](const fs::path&, int fd, std::string_view bytes) {
    return write_all(fd, bytes);
  };
  return writer;
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes, mode_t mode,
                                              const ContentWriter& writer) {
  std::error_code ec;
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  const fs::path temporary = temporary_name(target);
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::expected<void, std::string> written;
  if (const int error = writer(target, fd, bytes); error != 0) written = std::unexpected(system_text(error));
  // The mode is set on the open file so that no umask changes it; never setuid or setgid.
  if (written && ::fchmod(fd, mode & 0777) != 0) written = std::unexpected(system_text(errno));
  if (written && ::fsync(fd) != 0) written = std::unexpected(system_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(system_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (!is_missing(target)) {
    // The old file stays reachable beside the new one; the target itself is replaced in one
    // rename, so it never goes missing in between.
    const fs::path old = fs::path(target.string() + ".old");
    ::unlink(old.c_str());
    (void)::link(target.c_str(), old.c_str());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(system_text(errno));
  sync_folder(folder);
  return {};
}

std::expected<fs::path, std::string> prepare_previous(const fs::path& install_folder) {
  const fs::path previous = previous_path(install_folder);
  if (const auto held = still_not_put_back(previous); !held.empty()) {
    return std::unexpected(
        fmt::format("update/previous still holds files a rollback couldn't put back ({})", some_names(held)));
  }
  // While the previous folder is remade it holds nothing to put back, so no mark may point at it.
  remove_installing_mark(install_folder);
  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) return std::unexpected(fmt::format("can't empty {}: {}", previous.string(), ec.message()));
  fs::create_directories(previous, ec);
  if (ec) return std::unexpected(fmt::format("can't make {}: {}", previous.string(), ec.message()));
  return previous;
}

std::expected<InstalledFiles, std::string> install_files(const fs::path& install_folder,
                                                         const std::vector<PackageEntry>& entries,
                                                         const ReleaseVersion& version, const ContentWriter& writer,
                                                         const StopCheck& stop) {
  const auto prepared = prepare_previous(install_folder);
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path& previous = *prepared;

  const std::vector<const PackageEntry*> chosen = entries_to_write(entries);
  std::vector<std::string> added;
  std::vector<std::string> made_folders;
  std::set<std::string> noted_folders;
  TouchedFolders touched;
  for (const PackageEntry* entry : chosen) {
    const fs::path target = join_relative(install_folder, entry->name);
    const auto old = read_whole(target, package_bytes_limit);
    if (!old) {
      // Only a file that is not there is new; one that is there but cannot be read must not
      // be replaced without its backup (and never deleted by a rollback).
      if (is_missing(target)) {
        added.push_back(entry->name);
        note_missing_folders(install_folder, entry->name, noted_folders, made_folders);
        continue;
      }
      return std::unexpected(fmt::format("can't back up {}: {}", entry->name, system_text(old.error())));
    }
    if (*old == entry->bytes) continue;
    if (auto saved = keep_previous(target, join_relative(previous, entry->name), *old, writer, touched); !saved) {
      return std::unexpected(fmt::format("can't back up {}: {}", entry->name, saved.error()));
    }
  }
  touched.sync();
  // A rollback reads the lists back with this bound; a list it could not read would leave every
  // added file (or made folder) behind.
  const std::string added_list = joined(added);
  const std::string folder_list = joined(made_folders);
  if (added_list.size() > name_list_limit) return std::unexpected(std::string("too many added files to list"));
  if (folder_list.size() > name_list_limit) return std::unexpected(std::string("too many new folders to list"));
  if (auto listed = orvane::replace_file(previous / added_list_name, added_list); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  if (auto listed = orvane::replace_file(previous / made_folders_name, folder_list); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  // From here on the install folder changes; a start that finds the mark puts the previous files back.
  const fs::path mark = installing_path(install_folder);
  if (auto marked = orvane::replace_file(mark, format_version(version)); !marked) {
    return std::unexpected(fmt::format("can't write {}: {}", mark.string(), marked.error()));
  }

  std::size_t written = 0;
  for (const PackageEntry* entry : chosen) {
    if (stop && stop()) return InstalledFiles{previous, written, true};
    const fs::path target = join_relative(install_folder, entry->name);
    const auto old = read_whole(target, package_bytes_limit);
    if (old && *old == entry->bytes) continue;
    if (auto replaced = replace_file(target, entry->bytes, install_mode(*entry, target), writer); !replaced) {
      return std::unexpected(fmt::format("can't write {}: {}", entry->name, replaced.error()));
    }
    ++written;
  }
  return InstalledFiles{previous, written};
}

std::vector<std::string> list_previous(const fs::path& base, const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      auto inner = list_previous(base, it->path());
      names.insert(names.end(), inner.begin(), inner.end());
      continue;
    }
    std::string name = it->path().lexically_relative(base).generic_string();
    if (folder == base && (name == added_list_name || name == made_folders_name || name == not_put_back_name)) {
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::expected<std::size_t, std::string> restore_previous(const fs::path& install_folder, const fs::path& previous) {
  std::size_t handled = 0;
  std::vector<std::string> failures;
  // What stays in `previous`; listed there, it keeps the next install from emptying the folder.
  std::vector<std::string> not_put_back;
  // A list that is missing was never written: the install ended before it added anything (or a
  // supervisor that kept no list of folders wrote the rest).
  auto read_list = [&](std::string_view list_name, std::string_view what) {
    const auto text = read_whole(previous / list_name, name_list_limit);
    if (text) return listed_names(*text);
    if (text.error() != ENOENT) {
      failures.push_back(fmt::format("can't read the list of {}: {}", what, system_text(text.error())));
      not_put_back.emplace_back(list_name);
    }
    return std::vector<std::string>{};
  };
  const std::vector<std::string> added = read_list(added_list_name, "added files");
  std::vector<std::string> made_folders = read_list(made_folders_name, "new folders");
  std::vector<std::string> names = list_previous(previous, previous);
  TouchedFolders touched;
  auto note_undeleted = [&](std::string_view name, const std::string& error) {
    failures.push_back(fmt::format("can't delete {}: {}", escape_line(name), error));
  };

  // A file the install was writing when it was cut short is left under its temporary name;
  // only the files it added or replaced can have one.
  for (const std::vector<std::string>* list : {&added, &std::as_const(names)}) {
    for (const std::string& name : *list) {
      if (is_kept(name)) continue;
      const fs::path temporary = temporary_name(join_relative(install_folder, name));
      const std::string shown = temporary.lexically_relative(install_folder).generic_string();
      if (is_kept(shown)) continue;
      if (auto deleted = delete_written(temporary, touched); !deleted) note_undeleted(shown, deleted.error());
    }
  }
  // The added files go first: deleting them frees what space the failed install took.
  for (const std::string& name : added) {
    if (is_kept(name)) continue;
    const auto deleted = delete_written(join_relative(install_folder, name), touched);
    if (!deleted) {
      note_undeleted(name, deleted.error());
    } else if (*deleted) {
      ++handled;
    }
  }

  // The programs first: with them back the previous release can at least run.
  std::ranges::stable_partition(names, is_program);
  for (const std::string& name : names) {
    if (is_kept(name)) continue;
    const auto put = put_back_file(join_relative(previous, name), join_relative(install_folder, name), touched);
    if (put) {
      handled += *put ? 1 : 0;
      continue;
    }
    failures.push_back(fmt::format("can't put back {}: {}", escape_line(name), put.error()));
    not_put_back.push_back(name);
  }

  // Deepest first, so that a folder made inside another made one goes before it. A folder that
  // still holds something the install did not put there (say a plugin's database the new server
  // made) stays with it.
  std::ranges::stable_sort(made_folders, std::ranges::greater{},
                           [](const std::string& folder) { return std::ranges::count(folder, '/'); });
  for (const std::string& folder : made_folders) {
    if (is_kept(folder + "/")) continue;
    const fs::path path = join_relative(install_folder, folder);
    if (::rmdir(path.c_str()) == 0) {
      touched.add(path);
    } else if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      note_undeleted(folder, system_text(errno));
    }
  }
  // Only now is what was put back durable; the caller removes the mark after this.
  touched.sync();

  if (!failures.empty()) {
    (void)orvane::replace_file(previous / not_put_back_name, joined(not_put_back));
    std::string text;
    for (const std::string& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    return std::unexpected(std::move(text));
  }
  return handled;
}

void recover_interrupted_install(const fs::path& install_folder, SupervisorLog& log) {
  const fs::path mark = installing_path(install_folder);
  if (is_missing(mark)) return;
  // The mark is written whole, so it holds the version unless something else wrote it.
  const auto text = read_whole(mark, small_file_limit);
  const std::optional<ReleaseVersion> version = text ? parse_version(*text) : std::nullopt;
  const std::string shown = version ? format_version(*version) : std::string("?");
  const auto restored = put_back(install_folder, previous_path(install_folder), version);
  if (!restored) {
    log_supervisor(log, fmt::format("an install of {} was interrupted; {}", shown, put_back_failure(restored.error())));
    return;
  }
  log_supervisor(log, fmt::format("an install of {} was interrupted; rolled back ({} file{})", shown, *restored,
                                  *restored == 1 ? "" : "s"));
}

InstallOutcome install_update(const Setup& setup, PreparedUpdate prepared, std::optional<ServerProcess> server,
                              const std::shared_ptr<SupervisorLog>& log, bool force, const ReleaseVersion& known_version,
                              const ContentWriter& writer, const StopCheck& stop) {
  InstallContext context{setup, prepared, log, format_version(prepared.version), format_version(known_version), stop};
  // Without an empty update/previous a later rollback would put back what an earlier install
  // left there: the install does not begin, the server runs on, and the release is not skipped.
  if (auto emptied = prepare_previous(setup.install_folder); !emptied) {
    log_supervisor(*log, fmt::format("not installing {}: {}; the next check tries again", context.new_text,
                                     emptied.error()));
    return InstallOutcome{false, std::move(server)};
  }
  log_supervisor(*log, fmt::format("{}: installing {} (was {})", force ? "asked for right away" : "nobody is online",
                                   context.new_text, context.old_text));
  if (server) {
    stop_server(*server, stop_grace);
    server.reset();
  }
  if (context.stopping()) {
    log_supervisor(*log, fmt::format("the supervisor is stopping: {} is not installed", context.new_text));
    return InstallOutcome{false, std::nullopt};
  }

  auto installed = install_files(setup.install_folder, prepared.entries, prepared.version, writer, stop);
  if (!installed) {
    return roll_back(context, fmt::format("couldn't be installed ({})", installed.error()),
                     previous_path(setup.install_folder));
  }
  if (installed->stopped) {
    return put_back_for_stop(context, fmt::format("the install of {} is cut short", context.new_text),
                             installed->previous);
  }
  auto fresh = start(setup, log);
  if (!fresh) return roll_back(context, "didn't start", installed->previous);

  const auto deadline = Clock::now() + setup.health_period;
  std::optional<std::string> reason;
  bool stopped = false;
  while (Clock::now() < deadline) {
    if (const auto code = try_wait_server(*fresh)) {
      reason = fmt::format("it stopped with exit code {}", *code);
      break;
    }
    if (context.stopping()) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(health_poll, deadline - Clock::now()));
  }
  // A stop ends the watch early: a server that has said it listens is as good as one that
  // lasted the period; one that has not yet is not known to be bad.
  if (stopped && !fresh->listening()) {
    stop_server(*fresh, failed_stop_grace);
    fresh.reset();
    return put_back_for_stop(context, fmt::format("{} didn't say it was listening yet", context.new_text),
                             installed->previous);
  }
  if (!reason && !fresh->listening()) {
    reason = fmt::format("it didn't say it was listening within {} s", setup.health_period.count());
  }
  if (reason) {
    stop_server(*fresh, failed_stop_grace);
    fresh.reset();
    return roll_back(context, *reason, installed->previous);
  }
  // Kept: a start after this point runs the new files.
  remove_installing_mark(setup.install_folder);

  const auto reported = fresh->version();
  if (reported != prepared.version) {
    log_supervisor(*log, fmt::format("note: release {} holds server {}; it won't be offered again", context.new_text,
                                     reported ? format_version(*reported) : std::string("?")));
    add_skipped(setup.install_folder, prepared.version);
  }
  write_installed_version(setup.install_folder, prepared.version);
  log_supervisor(*log, fmt::format("updated to {} ({} file{} changed); the previous files are in update/previous",
                                   context.new_text, installed->written, installed->written == 1 ? "" : "s"));
  return InstallOutcome{true, std::move(fresh)};
}

}  // namespace orvane::supervisor
