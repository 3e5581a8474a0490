/*
 * Turns the command line and the settings file into a Setup, then either answers one question and
 * exits or runs the supervisor loop. supervisor_main has to find the config first, because the
 * install folder and the settings file follow from its path. resolve_settings then fills in the
 * rest, with the command line ahead of the file and built-in defaults last. --update-now and
 * --check return before a log is opened. The long-running path opens the log, watches for stop
 * signals, recovers an interrupted install and only then enters the loop, and that order must be
 * kept.
 */
#include "supervisor/setup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "orvane-base/fs.h"
#include "orvane-base/platform.h"
#include "orvane-base/text.h"
#include "supervisor/child.h"
#include "supervisor/install.h"
#include "supervisor/log.h"
#include "supervisor/loop.h"

namespace orvane::supervisor {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t default_minutes = 60;
constexpr std::uint64_t default_health_seconds = 30;
// Used only in test mode; otherwise check_timers works out the first delay from first_check_base.
constexpr std::uint64_t default_first_check_seconds = 5;
// The shortest check interval outside test mode; check_timers raises smaller settings to it.
constexpr std::uint64_t min_minutes = 15;
// In seconds: the process id modulo this gives an extra delay of 0 to 299.
constexpr std::uint64_t jitter_span = 300;
constexpr std::uint64_t first_check_base = 120;

// Everything the program prints goes out whole; a print that fails ends the process.
void print(int fd, std::string_view text) {
  // std::_Exit runs no destructors and no exit handlers.
  if (write_all(fd, text) != 0) std::_Exit(1);
}

void out(std::string_view text) { print(STDOUT_FILENO, text); }
void err(std::string_view text) { print(STDERR_FILENO, text); }

// The last entry with the key wins. A missing key and an empty value both give an empty string;
// where the difference matters, has_conf_key is asked first.
std::string conf_value(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view key) {
  std::string value;
  for (const auto& [k, v] : entries) {
    if (k == key) value = v;
  }
  return value;
}

bool has_conf_key(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view key) {
  return std::ranges::any_of(entries, [&](const auto& entry) { return entry.first == key; });
}

// A missing or unreadable file gives an empty text, which resolve_settings treats as a file
// without settings.
std::string read_small(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  // The settings file is a few lines; more than a mebibyte of it is not read.
  while (text.size() < 1024 * 1024) {
    // The size is tested before each read, and 4096 divides a mebibyte, so full reads stop at
    // exactly 1048576 bytes.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n == 0) break;
    text.append(buffer, n);
  }
  // Must be asked before std::fclose, after which the stream may not be used. A file that failed
  // midway counts as empty, so half of its settings are never applied.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? std::string() : text;
}

bool test_mode_on() {
  // std::getenv needs a terminated string, which a string_view does not promise, hence the
  // std::string. Having the variable set is what counts, so "0" turns test mode on too.
  const char* value = std::getenv(std::string(test_mode_variable).c_str());
  return value != nullptr && is_valid_utf8(value);
}

// Hands the request to the running supervisor through a file, whose content is "force" or nothing.
// Exit code 0 means the request was written, not that an update took place.
int write_request(const Setup& setup, bool force) {
  const fs::path path = request_path(setup.install_folder);
  if (auto written = orvane::replace_file(path, force ? "force" : ""); !written) {
    err(fmt::format("can't write {}: {} (run it as administrator / with sudo)\n", path.string(), written.error()));
    return 1;
  }
  if (force) {
    out("Asked the supervisor to update now. A newer release goes in right away; players on the server are "
        "disconnected.\n");
  } else {
    out("Asked the supervisor to update now. A newer release goes in as soon as nobody is online.\n");
  }
  out("Watch it in the log (the supervisor looks for the request within a second).\n");
  return 0;
}

// Shows what the supervisor would choose, through the same newest_release and pick_asset, and
// installs nothing. A service that can't be reached is reported in the "newest release" line, and
// the exit code is still 0.
int print_check(const Setup& setup) {
  const auto installed = read_installed_version(setup.install_folder);
  out(fmt::format("installed: {}\n",
                  installed ? format_version(*installed) : std::string("unknown (shown once the server has started)")));
  out(fmt::format("auto-update: {}\n", setup.auto_update ? "on" : "off (update when asked: --update-now)"));
  const auto releases = fetch_releases(setup.releases_url);
  if (!releases) {
    out(fmt::format("newest release: {}\n", releases.error()));
    return 0;
  }
  const auto release = newest_release(*releases, setup.package);
  if (!release) {
    out("newest release: none with a server package for this system yet\n");
    return 0;
  }
  // newest_release returns only releases whose tag has a version and which have a package, so the
  // fallbacks here and two lines below are not expected to be used.
  const ReleaseVersion version = parse_version(release->tag_name).value_or(ReleaseVersion{});
  const auto asset = pick_asset(*release, setup.package);
  out(fmt::format("newest release: {} ({})\n", format_version(version), asset ? asset->name : std::string()));
  const auto skipped = read_skipped(setup.install_folder);
  // Tested before the comparison with the installed version, so that a version rolled back here is
  // not announced as available.
  if (std::ranges::find(skipped, version) != skipped.end()) {
    out(fmt::format("{} was rolled back here before; it won't be installed again\n", format_version(version)));
    return 0;
  }
  // With an unknown installed version there is nothing to compare, and no line is printed.
  if (installed && version > *installed) out("an update is available\n");
  return 0;
}

// The parent of a bare file name is empty; "." makes it a path that can be opened and resolved.
fs::path folder_or_current(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

// Exact, lower-case words only: "True" and "1" are false. A missing setting arrives as an empty
// string and is false too, which keeps automatic updates off by default.
bool parse_bool(std::string_view text) { return text == "on" || text == "yes" || text == "true"; }

// The first occurrence counts, and the argument after it is taken as it stands. An option that
// comes last has no value and is treated as not given.
std::optional<std::string> option_value(std::span<const std::string> arguments, std::string_view option) {
  const auto it = std::ranges::find(arguments, option);
  if (it == arguments.end() || it + 1 == arguments.end()) return std::nullopt;
  return *(it + 1);
}

bool has_flag(std::span<const std::string> arguments, std::string_view flag) {
  return std::ranges::find(arguments, flag) != arguments.end();
}

std::optional<std::string> log_option(std::span<const std::string> arguments) {
  return option_value(arguments, "--log");
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::pair<std::string, std::string>> parse_conf_line(std::string_view line) {
  // Without a "#" find gives npos and the whole line is kept. The cut comes before quotes are
  // looked at, so a value can't hold "#" even inside them.
  line = line.substr(0, line.find('#'));
  line = trim_white_space(line);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view key = trim_white_space(line.substr(0, equals));
  std::string_view value = trim_white_space(line.substr(equals + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::pair{std::string(key), std::string(value)};
}

// Entries keep the order of the file, duplicates included; conf_value relies on that to let the
// last one win.
std::vector<std::pair<std::string, std::string>> parse_conf(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (;;) {
    const std::size_t feed = text.find('\n');
    if (auto entry = parse_conf_line(text.substr(0, feed))) entries.push_back(std::move(*entry));
    // The last line needs no line feed: npos as the length takes all that is left. The return must
    // come before the removal below, since npos + 1 wraps to 0 and the loop would never end.
    if (feed == std::string_view::npos) return entries;
    text.remove_prefix(feed + 1);
  }
}

// An empty optional equals none of the words, so a missing option and an unknown word both give
// this platform's kind.
PackageKind parse_package_kind(const std::optional<std::string>& value) {
  if (value == "tar" || value == "linux") return PackageKind::LinuxTarGz;
  if (value == "zip" || value == "windows") return PackageKind::WindowsZip;
  return native_package_kind;
}

CheckTimers check_timers(std::uint64_t minutes, bool test_mode, std::uint64_t first_check_seconds, std::uint64_t pid) {
  // Capped before the multiplication by 60, which could wrap around for a huge setting.
  minutes = std::min(minutes, max_check_minutes);
  // Test mode takes the given delays without jitter and allows an interval of one minute.
  if (test_mode) {
    minutes = std::max<std::uint64_t>(minutes, 1);
    first_check_seconds = std::min(first_check_seconds, max_check_minutes * 60);
    return {std::chrono::seconds(static_cast<std::int64_t>(minutes * 60)),
            std::chrono::seconds(static_cast<std::int64_t>(first_check_seconds))};
  }
  minutes = std::max(minutes, min_minutes);
  // With `minutes` at 60 and process id 12345 the jitter is 12345 % 300 = 45, so checks come every
  // 3645 seconds and the first after 165. Supervisors with different ids thus tend to ask at
  // different moments.
  const std::uint64_t jitter = pid % jitter_span;
  return {std::chrono::seconds(static_cast<std::int64_t>(minutes * 60 + jitter)),
          std::chrono::seconds(static_cast<std::int64_t>(first_check_base + jitter))};
}

void resolve_settings(Setup& setup, std::span<const std::string> arguments, std::string_view conf_text, bool test_mode,
                      std::uint64_t pid) {
  const auto conf = parse_conf(conf_text);
  // --no-update beats the file, and no option turns automatic updates on: only the file can.
  setup.auto_update = !has_flag(arguments, "--no-update") && parse_bool(conf_value(conf, "auto_update"));

  std::uint64_t minutes = default_minutes;
  if (const auto value = option_value(arguments, "--every-minutes")) {
    // A value that isn't a number gives the default of 60, not the file's setting.
    minutes = parse_number(*value).value_or(default_minutes);
  } else if (has_conf_key(conf, "check_every_minutes")) {
    minutes = parse_number(conf_value(conf, "check_every_minutes")).value_or(default_minutes);
  }
  const auto number_option = [&](std::string_view option, std::uint64_t fallback) {
    const auto value = option_value(arguments, option);
    return value ? parse_number(*value).value_or(fallback) : fallback;
  };
  const std::uint64_t health =
      std::min(number_option("--health-seconds", default_health_seconds), max_check_minutes * 60);
  setup.health_period = std::chrono::seconds(static_cast<std::int64_t>(health));
  const auto timers =
      check_timers(minutes, test_mode, number_option("--first-check-seconds", default_first_check_seconds), pid);
  setup.check_interval = timers.check_interval;
  setup.first_check_delay = timers.first_check_delay;

  // The address is only chosen here; fetch_releases tests whether it is allowed.
  if (const auto url = option_value(arguments, "--releases-url")) {
    setup.releases_url = *url;
  } else if (has_conf_key(conf, "releases_url")) {
    setup.releases_url = conf_value(conf, "releases_url");
  } else {
    setup.releases_url = default_releases_url;
  }
  // The package kind has no key in the settings file.
  setup.package = parse_package_kind(option_value(arguments, "--package"));
  setup.players_poll = test_mode ? std::chrono::seconds(1) : std::chrono::seconds(30);
}

std::expected<fs::path, std::string> canonical_path(const fs::path& path) {
  std::error_code ec;
  // An empty path names nothing (the system would otherwise take the current folder).
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
  // fs::canonical resolves links and ".." parts and fails for a path that doesn't exist, so
  // success also means that the file or folder is there.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return canonical;
}

void remove_old_programs(const fs::path& install_folder) {
  // The result of the removal is not looked at, so a missing ".old" file is no error.
  for (const std::string_view program : {server_program_name, supervisor_program_name}) {
    ::unlink((install_folder / fmt::format("{}.old", program)).c_str());
  }
}

// Compares resolved paths, so a folder reached through a link still counts as the same one. If
// either can't be resolved the answer is false, which keeps automatic updates off.
bool is_beside(const fs::path& program_folder, const fs::path& install_folder) {
  const auto a = canonical_path(program_folder);
  const auto b = canonical_path(install_folder);
  return a && b && *a == *b;
}

// The 60 and the 15 in the text repeat default_minutes and min_minutes and must be changed
// together with them.
std::string usage_text() {
  return "orvane-supervisor: runs orvane-server around the clock and installs new OrvaneMP releases when asked\n"
         "(or by itself, if automatic updates are turned on).\n"
         "\n"
         "  orvane-supervisor --config <orvane-server.toml> [--log <file>] [--no-update]\n"
         "        run the server (it must be beside this program, with the config in the same folder)\n"
         "  orvane-supervisor --config <orvane-server.toml> --check\n"
         "        show the installed version and the newest release, change nothing\n"
         "  orvane-supervisor --config <orvane-server.toml> --update-now [--force]\n"
         "        ask the running supervisor to update now: it checks GitHub and installs a newer release as soon as "
         "nobody\n"
         "        is online (--force: right away, players on the server are disconnected)\n"
         "  orvane-supervisor --version\n"
         "\n"
         "Typed in the supervisor's window: update (as --update-now), update force (as --update-now --force), quit.\n"
         "\n"
         "Settings (optional) in supervisor.conf beside the config:\n"
         "  auto_update = false           true: also check every check_every_minutes and install by itself (off by "
         "default)\n"
         "  check_every_minutes = 60      how often to ask GitHub when auto_update is on (at least 15)\n";
}

std::string auto_update_text(const Setup& setup, bool beside) {
  if (!beside) return "off: the config isn't beside the programs";
  if (!setup.auto_update) return "off: updates when asked (--update-now, or type update)";
  // The interval includes the jitter and is cut to whole minutes: 3645 seconds reads as 60 min,
  // 3899 as 64.
  return fmt::format("on, every {} min", setup.check_interval.count() / 60);
}

int supervisor_main(std::span<const std::string> arguments) {
  // These flags are answered before --config is looked at, so they work without one. Further down,
  // exit code 2 stands for a start that can't go on, such as a missing config, and 1 for a request
  // or log that can't be written.
  if (has_flag(arguments, "--version")) {
    out(fmt::format("orvane-supervisor {}\n", supervisor_version_text));
    return 0;
  }
  if (has_flag(arguments, "--self-test")) {
    out(fmt::format("orvane-supervisor {} ok\n", supervisor_version_text));
    return 0;
  }
  if (has_flag(arguments, "--help") || has_flag(arguments, "-h")) {
    out(usage_text());
    return 0;
  }

  const auto config = option_value(arguments, "--config");
  if (!config) {
    err(fmt::format("--config is missing\n\n{}\n", usage_text()));
    return 2;
  }
  // A config that is a link is followed first, so the install folder is the one holding the real
  // file.
  const auto config_path = canonical_path(*config);
  if (!config_path) {
    err(fmt::format("can't open {}: {}\n", escape_line(*config), config_path.error()));
    return 2;
  }
  Setup setup;
  setup.config_path = *config_path;
  setup.install_folder = config_path->parent_path();
  // The root folder is its own parent, so "/" given as the config is caught here.
  if (setup.install_folder.empty() || setup.install_folder == *config_path) {
    err("the config has no folder\n");
    return 2;
  }
  std::error_code ec;
  // This link names the running program whatever the current folder or the name it was started by.
  const fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    err(fmt::format("{}\n", ec.message()));
    return 2;
  }
  // Resolving fails when the program's file has been removed or replaced since the start; the
  // link's own text is used then.
  setup.own_program = canonical_path(own).value_or(own);
  // The server is looked for beside this program, not beside the config; is_beside compares the
  // two folders further down.
  setup.server_program = folder_or_current(setup.own_program) / server_program_name;

  const bool test_mode = test_mode_on();
  resolve_settings(setup, arguments, read_small(setup.install_folder / settings_file_name), test_mode,
                   static_cast<std::uint64_t>(::getpid()));
  fs::create_directories(update_folder(setup.install_folder), ec);

  // --force means something only together with --update-now, and --update-now wins when --check is
  // given too.
  if (has_flag(arguments, "--update-now")) return write_request(setup, has_flag(arguments, "--force"));
  if (has_flag(arguments, "--check")) return print_check(setup);

  std::shared_ptr<SupervisorLog> log;
  if (const auto log_path = log_option(arguments)) {
    // A relative log path is taken from the install folder, not from the current folder, so the
    // log lands in the same place however the program was started.
    const fs::path path = fs::path(*log_path).is_absolute() ? fs::path(*log_path) : setup.install_folder / *log_path;
    auto opened = open_log(path);
    if (!opened) {
      err(fmt::format("can't open the log {}: {}\n", path.string(), opened.error()));
      return 1;
    }
    log = std::move(*opened);
  } else {
    log = stdout_log();
  }

  // SIGTERM and SIGINT stop like a typed "quit". Watched before any other thread starts, so
  // that none of them takes the signals, and before the first line and the rollback below, so
  // that a stop from then on lets the rollback finish; the flag, the signal's number, outlives
  // the thread that raises it.
  static std::atomic<int> stop_signal{0};
  (void)watch_stop_signals([](int signal) { stop_signal.store(signal); });

  remove_old_programs(setup.install_folder);
  const bool beside = is_beside(folder_or_current(setup.own_program), setup.install_folder);
  log_supervisor(*log, fmt::format("orvane-supervisor {}: running {} (auto-update {})", supervisor_version_text,
                                   escape_line(setup.server_program.string()), auto_update_text(setup, beside)));
  // Before the server first starts, so that it never runs a mix of two releases.
  recover_interrupted_install(setup.install_folder, *log);
  // No signal has the number 0, so 0 means that none has come. A stop asked for during the
  // recovery ends here as a normal exit.
  if (const int signal = stop_signal.load(); signal != 0) {
    log_supervisor(*log, fmt::format("{}: stopping the supervisor before the server starts", stop_cause(signal)));
    return 0;
  }

  // The console thread blocks in a read for the life of the process; it is never joined.
  auto lines = std::make_shared<LineChannel>();
  // The thread's lambda holds its own share of the channel, so the channel stays valid for a
  // reader still blocked after this function returns.
  std::thread([lines] { console_reader(STDIN_FILENO, *lines); }).detach();

  // Declared before the loop, so it is destroyed after it.
  SteadyLoopClock clock;
  // Automatic updates need both the setting and the config beside the programs, matching what
  // auto_update_text has logged.
  SupervisorLoop loop(LoopContext{setup, beside, setup.auto_update && beside, log, *lines, clock, &stop_signal});
  return loop.run();
}

}  // namespace orvane::supervisor
