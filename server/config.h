// The server configuration and its "key = value" file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-base/url.h"
#include "server/perms.h"

namespace orvane {

enum class Lobby : std::uint8_t { Local = 0, Private = 1, Public = 2 };

enum class PvpMode : std::uint8_t { Off = 0, OptIn = 1, On = 2, Teams = 3 };

// "local", "private", "public".
std::string_view lobby_name(Lobby lobby);

// "off", "opt-in", "on", "teams".
std::string_view pvp_mode_name(PvpMode mode);

// The text forms, and "optin" for OptIn; case-sensitive.
std::optional<PvpMode> parse_pvp_mode(std::string_view text);

// Every field starts at its built-in default.
struct Config {
  std::string bind = "0.0.0.0";
  std::uint16_t port = 7777;
  std::string password;  // empty = no password
  std::string motd;
  std::string record;             // folder for path recordings; empty = none
  std::string name;               // at most 48 characters
  std::string description;        // at most 200 characters
  std::vector<std::string> tags;  // at most 5, each 1 to 20 characters
  PermsConfig perms;
  std::string list_key_file;
  std::string list_url;  // empty = the built-in heartbeat address
  double seconds_per_minute = 2.0;
  double voice_range = 20.0;
  std::uint32_t weather = 0;
  std::uint16_t clock_start = 720;
  std::uint16_t voice_port = 0;                            // 0 = the game port
  std::optional<std::array<std::uint8_t, 32>> exe_sha256;  // none = no build check
  bool ambient = false;
  bool voice = false;
  PvpMode pvp = PvpMode::On;
  std::uint8_t max_players = 16;
  Lobby lobby = Lobby::Local;
};

struct ConfigError {
  std::string message;
  std::uint64_t line = 0;  // 1-based; blank and comment lines count

  bool operator==(const ConfigError&) const = default;
};

// The keys read_config knows, each once; "nodes.<role>" stands for every key that begins with
// "nodes.". The README's table of keys is checked against this list.
std::span<const std::string_view> config_keys();

// Reads a configuration file's text over the defaults (a leading byte order mark is skipped);
// the first bad line is the error.
std::expected<Config, ConfigError> read_config(std::string_view text);

}  // namespace orvane
