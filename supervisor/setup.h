// The supervisor's start-up: the command line, supervisor.conf and the test-mode variable turned
// into one read-only Setup, the one-shot modes, and the normal run handed to the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/version.h"
#include "supervisor/releases.h"

namespace orvane::supervisor {

inline constexpr std::string_view supervisor_version_text = PROGRAM_VERSION;
inline constexpr std::string_view default_releases_url =
    "https://api.github.com/repos/OrvaneMP/Orvane-MP/releases?per_page=10";
inline constexpr std::string_view settings_file_name = "supervisor.conf";
inline constexpr std::string_view test_mode_variable = "ORVANE_SUPERVISOR_TEST";
// A check interval is never longer than this many minutes (about 19 years), so every instant
// computed from it stays representable.
inline constexpr std::uint64_t max_check_minutes = 10'000'000;
// How long a downloaded supervisor gets to answer its self-test.
inline constexpr std::chrono::seconds self_test_limit{30};

// Built once at start-up, read-only afterwards.
struct Setup {
  std::filesystem::path config_path;     // canonical, absolute
  std::filesystem::path install_folder;  // the folder of config_path: every file of the install
  std::filesystem::path server_program;  // the server beside the running supervisor's program
  std::filesystem::path own_program;     // the running supervisor's program, canonical when it can be
  std::string releases_url;
  std::chrono::seconds check_interval{3600};
  std::chrono::seconds first_check_delay{120};
  std::chrono::seconds health_period{30};
  bool auto_update = false;  // asked for; the beside test comes later
  PackageKind package = native_package_kind;
  std::chrono::milliseconds self_test_time{self_test_limit};
  // How often the players file is read while an update waits for nobody to be online; a
  // second in test mode so that tests need not wait half a minute.
  std::chrono::seconds players_poll{30};
};

// "on", "yes" and "true" exactly.
bool parse_bool(std::string_view text);

// The argument after the first one equal to `option`; none when it is absent or last.
std::optional<std::string> option_value(std::span<const std::string> arguments, std::string_view option);
bool has_flag(std::span<const std::string> arguments, std::string_view flag);
std::optional<std::string> log_option(std::span<const std::string> arguments);

// A number value of an option or setting: an optional "+" and decimal digits within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text);

std::optional<std::pair<std::string, std::string>> parse_conf_line(std::string_view line);
std::vector<std::pair<std::string, std::string>> parse_conf(std::string_view text);

// "tar" and "linux" choose gzip tar packages, "zip" and "windows" ZIP ones; anything else (or
// nothing) is this platform's kind.
PackageKind parse_package_kind(const std::optional<std::string>& value);

// The check timers from the chosen minutes: outside test mode at least 15 minutes plus the
// jitter, and the first check after two minutes plus the jitter; in test mode at least one
// minute, no jitter, and the first check after `first_check_seconds`.
struct CheckTimers {
  std::chrono::seconds check_interval;
  std::chrono::seconds first_check_delay;
};
CheckTimers check_timers(std::uint64_t minutes, bool test_mode, std::uint64_t first_check_seconds, std::uint64_t pid);

// Every setting that comes from the arguments, supervisor.conf and test mode (the paths of
// Setup are left as they are).
void resolve_settings(Setup& setup, std::span<const std::string> arguments, std::string_view conf_text, bool test_mode,
                      std::uint64_t pid);

// The system's canonical absolute form of an existing path; the error is the system's text.
std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path);

// Deletes the programs an update moved aside (".old" appended), ignoring every failure.
void remove_old_programs(const std::filesystem::path& install_folder);

// True when both folders can be made canonical and are the same folder.
bool is_beside(const std::filesystem::path& program_folder, const std::filesystem::path& install_folder);

// The text that --help prints.
std::string usage_text();

// The first log line's account of automatic updates.
std::string auto_update_text(const Setup& setup, bool beside);

// The whole program: the arguments include the program name; the result is the exit code.
int supervisor_main(std::span<const std::string> arguments);

}  // namespace orvane::supervisor
