// The server program's start-up rules that need no socket: the command line, the
// configuration file with its overrides, the configuration folder, the version and the
// listening line.
#pragma once

#include <array>
#include <cstddef>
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
#include "server/config.h"

namespace orvane {

// The program's own version, printed in the listening line and handed to the core.
inline constexpr std::string_view SERVER_VERSION = PROGRAM_VERSION;

inline constexpr std::string_view USAGE =
    "usage: orvane-server [--config FILE] [--port N] [--bind ADDR] [--password PW] "
    "[--ambient] [--record DIR] [--pvp off|opt-in|on|teams]";

inline constexpr std::string_view DEFAULT_CONFIG_FILE = "orvane-server.toml";
inline constexpr std::string_view ROLES_FILE_NAME = "orvane-roles.toml";
inline constexpr std::string_view PLAYERS_FILE_NAME = "orvane-server-players.json";

// Exit codes of the program.
inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_CANT_LISTEN = 1;
inline constexpr int EXIT_CANT_RECORD = 1;
inline constexpr int EXIT_BAD_START = 2;

// The command line as walked: the last --config, and the overrides (option as typed, value)
// in command-line order, their values not yet examined.
struct CommandLine {
  std::optional<std::string> config_path;
  std::vector<std::pair<std::string, std::string>> overrides;
};

// Walks the arguments (without the program name) left to right; the first error stops the
// walk. -h/--help give the usage text as the error.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string> args);

// The largest configuration and roles files read; both are a few kilobytes by nature.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1 << 20;
inline constexpr std::size_t MAX_ROLES_FILE_BYTES = 8 << 20;

// Reads a whole regular file of at most `limit` bytes that must be UTF-8 text, without ever
// blocking (a FIFO is refused); the error is a short text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t limit = MAX_CONFIG_FILE_BYTES);

// The configuration: the --config file (it must be readable), else orvane-server.toml in the
// current folder when it can be read, else the defaults; then the overrides in order. The
// error is the message for standard error.
std::expected<Config, std::string> load_config(const CommandLine& command_line);

// Applies the command-line overrides to a configuration read from its file.
std::expected<void, std::string> apply_overrides(Config& config,
                                                 std::span<const std::pair<std::string, std::string>> overrides);

// An unsigned 16-bit decimal port with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The folder that holds the roles file, the players file, the plugins and the voice
// certificates: the parent of the first --config's file, or "." without one.
std::filesystem::path config_folder(std::span<const std::string> args);

// "major.minor.patch" as three numbers; a piece that is not a u16 counts as 0.
std::array<std::uint16_t, 3> parse_version_text(std::string_view text);

// The version packed as the core takes it: major | minor << 16 | patch << 32.
std::uint64_t pack_version(const std::array<std::uint16_t, 3>& version);

// The line the supervisor waits for.
std::string listening_line(std::string_view display_addr, const Config& config);

}  // namespace orvane
