/*
 * Turns the program arguments and the configuration file into one Config, and formats the version
 * and the start-up line. Arguments are first split into a config path and a list of overrides,
 * still as text; load_config then parses the file and lays the overrides on top. Failures travel
 * back as message text for the caller to print. config_folder reads the raw arguments itself, so
 * it works before, and regardless of, their parsing.
 */
#include "server/startup.h"

#include <fmt/format.h>

#include "orvane-base/fs.h"
#include "orvane-base/text.h"
#include "orvane-proto/packet.h"

namespace orvane {

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string> args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Help leaves through the error path, so a caller that prints the error prints the usage and
      // starts nothing.
      return std::unexpected(std::string(USAGE));
    }
    if (arg == "--ambient") {
      // The flag takes no argument; "true" only fills the pair, and apply_overrides does not look
      // at it.
      result.overrides.emplace_back(arg, "true");
      continue;
    }
    bool takes_value = arg == "--config" || arg == "--port" || arg == "--bind" || arg == "--password" ||
                       arg == "--record" || arg == "--pvp";
    if (!takes_value) {
      return std::unexpected(fmt::format("unknown argument {}\n{}", debug_quote(arg), USAGE));
    }
    if (i + 1 >= args.size()) {
      return std::unexpected(fmt::format("{} needs a value\n{}", arg, USAGE));
    }
    // The next argument is taken whatever it looks like: "--port --ambient" stores "--ambient" as
    // the port, which apply_overrides then rejects.
    const std::string& value = args[++i];
    if (arg == "--config") {
      result.config_path = value;
    } else {
      result.overrides.emplace_back(arg, value);
    }
  }
  return result;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  auto text = read_file(path, limit);
  if (text && !is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_unsigned_as<std::uint16_t>(text); }

// Applied in command-line order, so the last of a repeated option wins, though a bad earlier value
// still fails. On failure the overrides before it have already changed the config, so the caller
// must drop it, as load_config does.
std::expected<void, std::string> apply_overrides(Config& config,
                                                 std::span<const std::pair<std::string, std::string>> overrides) {
  for (const auto& [option, value] : overrides) {
    if (option == "--pvp") {
      auto mode = parse_pvp_mode(value);
      if (!mode) {
        return std::unexpected(fmt::format("--pvp: {} is not off, opt-in, on or teams", debug_quote(value)));
      }
      config.pvp = *mode;
    } else if (option == "--port") {
      auto port = parse_port(value);
      if (!port) {
        return std::unexpected(fmt::format("--port: {} is not a port", debug_quote(value)));
      }
      config.port = *port;
    } else if (option == "--bind") {
      config.bind = value;
    } else if (option == "--password") {
      config.password = value;
    } else if (option == "--record") {
      config.record = value;
    } else if (option == "--ambient") {
      config.ambient = true;
    }
  }
  return {};
}

std::expected<Config, std::string> load_config(const CommandLine& command_line) {
  std::string text;
  // A file named by --config must be readable. Without one, a default file that can't be read
  // leaves the text empty, and read_config still runs on it.
  if (command_line.config_path) {
    auto read = read_text_file(*command_line.config_path, MAX_CONFIG_FILE_BYTES);
    if (!read) {
      return std::unexpected(fmt::format("can't read {}: {}", *command_line.config_path, read.error()));
    }
    text = std::move(*read);
  } else if (auto read = read_text_file(std::string(DEFAULT_CONFIG_FILE), MAX_CONFIG_FILE_BYTES)) {
    text = std::move(*read);
  }
  auto config = read_config(text);
  if (!config) {
    // The file's own name is not used here: operators know the message by this form.
    return std::unexpected(fmt::format("orvane-server.toml line {}: {}", config.error().line, config.error().message));
  }
  // After the file, so the command line wins: port 7000 in the file and --port 7001 give 7001.
  if (auto applied = apply_overrides(*config, command_line.overrides); !applied) {
    return std::unexpected(applied.error());
  }
  return std::move(*config);
}

std::filesystem::path config_folder(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 < args.size()) {
        // "conf/a.toml" gives "conf"; a bare "a.toml" has an empty parent and falls back to the
        // current folder.
        std::filesystem::path parent = std::filesystem::path(args[i + 1]).parent_path();
        if (!parent.empty()) {
          return parent;
        }
      }
      break;
    }
  }
  return ".";
}

std::array<std::uint16_t, 3> parse_version_text(std::string_view text) {
  std::array<std::uint16_t, 3> version{};
  std::size_t index = 0;
  while (index < 3) {
    std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // Missing or unparsable pieces count as 0 and anything after the third is ignored: "1.2" gives
    // 1, 2, 0.
    version[index++] = parse_digits_as<std::uint16_t>(piece).value_or(0);
    // Without this stop, npos + 1 would wrap to 0, remove nothing and read the last piece again.
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return version;
}

std::uint64_t pack_version(const std::array<std::uint16_t, 3>& version) {
  // Each part is widened before its shift, since shifting a 32-bit int by 32 is undefined. The
  // Server constructor unpacks the same layout.
  return std::uint64_t{version[0]} | std::uint64_t{version[1]} << 16 | std::uint64_t{version[2]} << 32;
}

// Says only whether a password is set, never the password itself.
std::string listening_line(std::string_view display_addr, const Config& config) {
  return fmt::format("orvane-server {} listening on udp {} (proto {}, max {} players, password {}, build check {})",
                     SERVER_VERSION, display_addr, PROTO_VERSION, config.max_players,
                     config.password.empty() ? "off" : "on", config.exe_sha256 ? "on" : "off");
}

}  // namespace orvane
