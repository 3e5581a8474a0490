// Updates: the check that prepares a newer release, the install that backs up and replaces the
// program files while leaving the operator's own files alone, the health watch of the new
// server, and the rollback; also the small files of the install's `update` folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "supervisor/child.h"
#include "supervisor/log.h"
#include "supervisor/package.h"
#include "supervisor/setup.h"
#include "supervisor/version.h"

namespace orvane::supervisor {

inline constexpr std::string_view players_file_name = "orvane-server-players.json";

// The update folder and its files, under the install folder.
std::filesystem::path update_folder(const std::filesystem::path& install_folder);
std::filesystem::path installed_version_path(const std::filesystem::path& install_folder);
std::filesystem::path request_path(const std::filesystem::path& install_folder);
std::filesystem::path skipped_path(const std::filesystem::path& install_folder);
std::filesystem::path downloads_path(const std::filesystem::path& install_folder);
std::filesystem::path previous_path(const std::filesystem::path& install_folder);
// Present, holding the release's version, from before the first program file is replaced until
// the install is kept or rolled back: found at start, it means the install was cut short.
std::filesystem::path installing_path(const std::filesystem::path& install_folder);

// None when the file cannot be read or holds no version.
std::optional<ReleaseVersion> read_installed_version(const std::filesystem::path& install_folder);
// Writes the file whole; failures are the caller's to ignore.
void write_installed_version(const std::filesystem::path& install_folder, const ReleaseVersion& version);
bool is_force_request(std::string_view text);
std::vector<ReleaseVersion> parse_skipped(std::string_view text);
std::vector<ReleaseVersion> read_skipped(const std::filesystem::path& install_folder);
// Rewrites skipped.txt as what it lists plus `version` (once: a version already listed stays as it is).
void add_skipped(const std::filesystem::path& install_folder, const ReleaseVersion& version);

// A checked release waiting to be installed.
struct PreparedUpdate {
  std::vector<PackageEntry> entries;
  ReleaseVersion version;
  bool replaces_supervisor = false;
};

// Asks the release service for a newer release and prepares it: nothing when there is none to
// install, an error text when the check failed. `watch` runs while the list and the package are
// fetched.
std::expected<std::optional<PreparedUpdate>, std::string> check_for_update(const Setup& setup,
                                                                           const ReleaseVersion& known_version,
                                                                           SupervisorLog& log, std::string& memory,
                                                                           const TransferWatch& watch = {});

// Deletes a refused download and says why it was refused.
std::string refuse_package(const std::filesystem::path& path, std::string_view asset, std::string_view error);

// How a self-test ended: only a clean exit within the time limit passes; a test that its watch
// ended (its process killed) neither passes nor fails.
enum class SelfTest { Passed, Failed, Stopped };
// Runs `program --self-test` and waits for it at most `limit`, asking `watch` meanwhile.
SelfTest run_self_test(const std::filesystem::path& program, std::chrono::milliseconds limit,
                       const TransferWatch& watch = {});

// True when the players file lists nobody (or cannot be read).
bool nobody_online(const std::filesystem::path& install_folder);

// Files an install never writes, backs up, restores or deletes: the operator's own, however the
// name is spelled (it is compared in its normal form).
bool is_kept(std::string_view name);
std::filesystem::path join_relative(const std::filesystem::path& folder, std::string_view name);

// Writes the bytes of the file that becomes `target` to the open `fd`: 0, or the errno. The
// install's file writes all go through one, so that a test can make them fail.
using ContentWriter = std::function<int(const std::filesystem::path& target, int fd, std::string_view bytes)>;
const ContentWriter& plain_writer();

// Writes `bytes` whole as `target` with permission bits `mode` (never setuid or setgid): a
// temporary file beside it first (its extension replaced by "new-tmp"), then the old file kept
// as "{target}.old" and the new one renamed over the target in one step.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                              const ContentWriter& writer = plain_writer());

// Empties update/previous and makes it anew; install_files begins with it. Refused, with nothing
// deleted, while it holds files a rollback could not put back; refused too when it cannot be emptied.
std::expected<std::filesystem::path, std::string> prepare_previous(const std::filesystem::path& install_folder);

// Asked between the steps of an install; true once the supervisor is to stop. None: never.
using StopCheck = std::function<bool()>;

struct InstalledFiles {
  std::filesystem::path previous;
  std::size_t written = 0;
  bool stopped = false;  // `stop` asked for the end before every file was written
};
// Keeps the files the entries change in update/previous as second links to them (a copy only
// where the filesystem has no links), so that putting them back takes no new space, and lists
// there the files it adds and the folders it will make; then marks the install of `version` as
// under way and writes the entries (of several with one name, the
// last). The mark is left for the caller to take away. The programs the supervisor starts, and
// files that replace an executable file, are written executable. `stop` is asked before each
// file is written; once it says stop, the files written so far stay for the caller to put back.
std::expected<InstalledFiles, std::string> install_files(const std::filesystem::path& install_folder,
                                                         const std::vector<PackageEntry>& entries,
                                                         const ReleaseVersion& version,
                                                         const ContentWriter& writer = plain_writer(),
                                                         const StopCheck& stop = {});

std::vector<std::string> list_previous(const std::filesystem::path& base, const std::filesystem::path& folder);
// Deletes what a write cut short left under a temporary name and the files the last install
// added, then renames the kept files back over what the install put in their place, the programs
// first (a kept file that is still the installed one needs nothing), then removes the folders the
// install made that are empty again; all of it reaches the disk before it returns. Goes on past
// a file that cannot be put back; the error names every such file, which stays in `previous` and
// is listed there, so that no install empties it. A list of added files or made folders that is
// there but cannot be read is such a failure too; so, though nothing stays in `previous` for it,
// is a file or folder of the install that cannot be deleted.
std::expected<std::size_t, std::string> restore_previous(const std::filesystem::path& install_folder,
                                                         const std::filesystem::path& previous);

// At start, before the server runs: when an install was cut short, puts the files of
// update/previous back, skips its release and logs one line. Never fails the start; files that
// cannot be put back are named once and the mark goes all the same, so that the same failure
// does not come back at every start.
void recover_interrupted_install(const std::filesystem::path& install_folder, SupervisorLog& log);

struct InstallOutcome {
  bool success = false;
  std::optional<ServerProcess> server;  // the server to keep: the new one, the old one again, or none
};

// Stops the running server, installs, starts the new server and watches it for the health
// period; when it does not hold, frees the download, puts the previous files back, skips the
// release and starts the server again. Once `stop` asks for the end the install ends at the next
// step with one whole release in place and starts no server again: an install not begun does
// not begin; one under way is put back; a new server that has said it listens is kept (and
// handed back), one that has not is stopped and the previous files put back. A release cut
// short that way did not fail and is not skipped.
InstallOutcome install_update(const Setup& setup, PreparedUpdate prepared, std::optional<ServerProcess> server,
                              const std::shared_ptr<SupervisorLog>& log, bool force,
                              const ReleaseVersion& known_version, const ContentWriter& writer = plain_writer(),
                              const StopCheck& stop = {});

}  // namespace orvane::supervisor
