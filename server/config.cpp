/*
 * Configuration text is read line by line into a Config that starts at its defaults. Each line
 * loses its comment, is split at the first equals sign and is looked up in one table of rules,
 * which says whether the value must be quoted and which function checks and stores it. Those
 * functions report a bad value as a message without a position; read_config adds the line number
 * and stops there, so a caller gets either a whole configuration or one error. Keys may come in
 * any order, and no check spans two keys. A new key needs a rule in the table, and the list of
 * known keys follows from it.
 */
#include "server/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "orvane-base/utf8.h"

namespace orvane {
namespace {

using LineResult = std::expected<void, std::string>;

// The line without its comment: cut at the first '#' outside double quotes.
std::string_view strip_comment(std::string_view line) {
  // Two flags carry the state: whether the scan is inside quotes, and whether the character before
  // was a backslash that still escapes the next one. From name = "a#b" # note, the part up to the
  // second # is kept.
  bool quoted = false;
  bool escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == '"') {
      if (!escaped) quoted = !quoted;
      escaped = false;
    } else if (ch == '\\') {
      // A second backslash cancels the first, so in "a\\" the last quote closes the string and a
      // later # starts a comment. Outside quotes a backslash means nothing.
      escaped = quoted ? !escaped : false;
    } else if (ch == '#' && !quoted) {
      return line.substr(0, i);
    } else {
      escaped = false;
    }
  }
  // A quote left open hides each later # as well, so the whole line comes back.
  return line;
}

std::string not_a_number(std::string_view key, std::string_view value) {
  return fmt::format("{}: {} is not a valid number", key, debug_quote(value));
}

// Sign, then inf / infinity / nan (any case) or digits with an optional fraction and
// exponent; nothing else (no hexadecimal, no blanks).
std::optional<double> parse_double(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  const std::string word = ascii_lower(rest);
  if (word != "inf" && word != "infinity" && word != "nan") {
    std::size_t i = 0;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // an empty text do not.
    std::size_t digits = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
      ++i;
      if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
      std::size_t exponent_digits = 0;
      while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++exponent_digits;
      // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
      if (exponent_digits == 0) return std::nullopt;
    }
    // Anything left over makes the text invalid, such as the "m" in "20m". strtod alone would stop
    // there and return 20.
    if (i != rest.size()) return std::nullopt;
  }
  // The grammar is checked above; strtod only converts (overflow gives inf, as wanted).
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// The text between the quotes with \" \\ \n \t read; none for anything else.
std::optional<std::string> parse_quoted(std::string_view value) {
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out += inner[i];
      continue;
    }
    // The text ends in a lone backslash, so the last quote was escaped and the string was never
    // closed.
    if (++i == inner.size()) return std::nullopt;
    switch (inner[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:
        // An unknown escape refuses the whole value, so a Windows path needs its backslashes
        // doubled.
        return std::nullopt;
    }
  }
  return out;
}

// The limit passed on is the largest value of the field's own type, such as 65535 for port, so the
// cast loses nothing. On an error the field keeps its old value.
template <typename T>
LineResult read_unsigned(T& field, std::string_view key, std::string_view value) {
  const auto n = parse_unsigned(value, std::numeric_limits<T>::max());
  if (!n) return std::unexpected(not_a_number(key, value));
  field = static_cast<T>(*n);
  return {};
}

// Only the exact lower-case words count; "True", "1" and "yes" are errors.
LineResult read_bool(bool& field, std::string_view key, std::string_view value) {
  if (value == "true") {
    field = true;
  } else if (value == "false") {
    field = false;
  } else {
    return std::unexpected(fmt::format("{}: expected true or false, got {}", key, debug_quote(value)));
  }
  return {};
}

std::vector<std::string> collect_tags(std::string_view value) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  // Tags that are empty after cleaning are dropped without using up a place, so "a,,b" gives two
  // tags. Whatever follows the fifth tag is ignored without an error.
  while (tags.size() < 5) {
    const std::size_t comma = value.find(',', start);
    std::string tag =
        clean_text(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), 20);
    if (!tag.empty()) tags.push_back(std::move(tag));
    // No comma was found, so the piece just read was the last one.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tags;
}

LineResult read_lobby(Config& config, std::string_view, std::string_view text) {
  if (text == "local")
    config.lobby = Lobby::Local;
  else if (text == "private")
    config.lobby = Lobby::Private;
  else if (text == "public")
    config.lobby = Lobby::Public;
  else
    return std::unexpected(
        fmt::format("lobby: expected \"local\", \"private\" or \"public\", got {}", debug_quote(text)));
  return {};
}

LineResult read_pvp(Config& config, std::string_view, std::string_view text) {
  const auto mode = parse_pvp_mode(text);
  if (!mode) {
    return std::unexpected(
        fmt::format("pvp: expected \"off\", \"opt-in\", \"on\" or \"teams\", got {}", debug_quote(text)));
  }
  config.pvp = *mode;
  return {};
}

LineResult read_list_url(Config& config, std::string_view, std::string_view text) {
  // An empty text skips the check because it is a valid setting of its own.
  if (!text.empty() && !is_list_url_allowed(text)) {
    return std::unexpected(fmt::format("list_url: expected an https:// address, got {}", debug_quote(text)));
  }
  config.list_url = text;
  return {};
}

LineResult read_exe_sha256(Config& config, std::string_view, std::string_view text) {
  if (text.empty()) {
    // An empty value clears the digest, so a later empty line undoes an earlier one.
    config.exe_sha256.reset();
    return {};
  }
  const auto digest = parse_sha256_hex(text);
  if (!digest) return std::unexpected(std::string("exe_sha256: expected 64 hex digits"));
  config.exe_sha256 = *digest;
  return {};
}

LineResult read_clock_start(Config& config, std::string_view key, std::string_view value) {
  // The number goes into a local first, so the configuration changes only after the range check.
  // 1440 gets the range message, while 70000 does not fit 16 bits and is reported as an invalid
  // number.
  std::uint16_t minute = 0;
  if (auto ok = read_unsigned(minute, key, value); !ok) return ok;
  if (minute > 1439) return std::unexpected(std::string("clock_start must be 0..1439"));
  config.clock_start = minute;
  return {};
}

LineResult read_max_players(Config& config, std::string_view key, std::string_view value) {
  // The 8-bit local splits the errors the same way: 17 is out of range, 300 is not a valid number.
  std::uint8_t most = 0;
  if (auto ok = read_unsigned(most, key, value); !ok) return ok;
  if (most < 1 || most > 16) return std::unexpected(std::string("max_players must be 1..16"));
  config.max_players = most;
  return {};
}

LineResult read_voice_range(Config& config, std::string_view key, std::string_view value) {
  const auto range = parse_double(value);
  if (!range) return std::unexpected(not_a_number(key, value));
  // Written as a negated range because "nan" passes parse_double and fails every comparison.
  // Testing for below 0.5 or above 200 would let it in.
  if (!(*range >= 0.5 && *range <= 200.0)) {
    return std::unexpected(std::string("voice_range must be 0.5..200 metres"));
  }
  config.voice_range = *range;
  return {};
}

LineResult read_seconds_per_minute(Config& config, std::string_view key, std::string_view value) {
  const auto seconds = parse_double(value);
  if (!seconds) return std::unexpected(not_a_number(key, value));
  // The negation refuses "nan" here too. "inf" is above 0 and is accepted; clock_frozen counts
  // such a clock as standing still.
  if (!(*seconds > 0.0)) return std::unexpected(std::string("seconds_per_minute must be above 0"));
  config.seconds_per_minute = *seconds;
  return {};
}

// The server key is a secret: a file that others may read (or that is shared to ask for
// help) is no place for it.
LineResult refuse_list_key(Config&, std::string_view, std::string_view) {
  // The message leaves the value out, so the key does not reach the console. The rule for this key
  // is Bare, so quoted and unquoted values alike end here and not at the quoting error.
  return std::unexpected(
      std::string("list_key: don't put the server key in this file; use ORVANE_LIST_KEY or list_key_file"));
}

LineResult read_perms(Config& config, std::string_view key, std::string_view text) {
  // The result has two levels: an error means the value was refused, and false means the key
  // itself is not known. The second case matters for "nodes." keys, since find_rule lets any
  // ending through.
  const auto handled = apply_perms_key(config.perms, key, text);
  if (!handled) return std::unexpected(handled.error());
  if (!*handled) return std::unexpected(fmt::format("unknown key {}", debug_quote(key)));
  return {};
}

enum class ValueForm : std::uint8_t { Bare, Quoted };

// How one key is read: its value as written (Bare) or the text between its quotes (Quoted).
struct KeyRule {
  std::string_view name;
  ValueForm form;
  // A plain function pointer, so all readers share these three parameters even where they ignore
  // the key.
  LineResult (*apply)(Config& config, std::string_view key, std::string_view value);
};

// A rule named with this suffix stands for every key that begins with the rest of its name.
constexpr std::string_view ROLE_SUFFIX = "<role>";

// Taking the member pointer as a template argument gives each field its own function that fits
// KeyRule::apply: set_text<&Config::motd> writes motd. The text is stored as it stands, with no
// length limit.
template <auto FIELD>
LineResult set_text(Config& config, std::string_view, std::string_view text) {
  config.*FIELD = std::string(text);
  return {};
}

template <auto FIELD>
LineResult set_number(Config& config, std::string_view key, std::string_view value) {
  return read_unsigned(config.*FIELD, key, value);
}

template <auto FIELD>
LineResult set_flag(Config& config, std::string_view key, std::string_view value) {
  return read_bool(config.*FIELD, key, value);
}

LineResult set_name(Config& config, std::string_view, std::string_view text) {
  // This setter cannot fail: the text goes through clean_text with its limit of 48 and whatever
  // comes back is stored.
  config.name = clean_text(text, 48);
  return {};
}

LineResult set_description(Config& config, std::string_view, std::string_view text) {
  config.description = clean_text(text, 200);
  return {};
}

LineResult set_tags(Config& config, std::string_view, std::string_view text) {
  config.tags = collect_tags(text);
  return {};
}

// Every key the file may hold; read_config knows no other, and config_keys() lists these.
constexpr KeyRule KEY_RULES[] = {
    {"bind", ValueForm::Quoted, set_text<&Config::bind>},
    {"port", ValueForm::Bare, set_number<&Config::port>},
    {"password", ValueForm::Quoted, set_text<&Config::password>},
    {"max_players", ValueForm::Bare, read_max_players},
    {"name", ValueForm::Quoted, set_name},
    {"description", ValueForm::Quoted, set_description},
    {"tags", ValueForm::Quoted, set_tags},
    {"lobby", ValueForm::Quoted, read_lobby},
    {"motd", ValueForm::Quoted, set_text<&Config::motd>},
    {"exe_sha256", ValueForm::Quoted, read_exe_sha256},
    {"pvp", ValueForm::Quoted, read_pvp},
    {"ambient", ValueForm::Bare, set_flag<&Config::ambient>},
    {"weather", ValueForm::Bare, set_number<&Config::weather>},
    {"clock_start", ValueForm::Bare, read_clock_start},
    {"seconds_per_minute", ValueForm::Bare, read_seconds_per_minute},
    {"record", ValueForm::Quoted, set_text<&Config::record>},
    {"voice", ValueForm::Bare, set_flag<&Config::voice>},
    {"voice_port", ValueForm::Bare, set_number<&Config::voice_port>},
    {"voice_range", ValueForm::Bare, read_voice_range},
    {"list_url", ValueForm::Quoted, read_list_url},
    {"list_key_file", ValueForm::Quoted, set_text<&Config::list_key_file>},
    {"list_key", ValueForm::Bare, refuse_list_key},
    {"host", ValueForm::Quoted, read_perms},
    {"admins", ValueForm::Quoted, read_perms},
    {"moderators", ValueForm::Quoted, read_perms},
    {"guests", ValueForm::Quoted, read_perms},
    {"banned", ValueForm::Quoted, read_perms},
    {"default_role", ValueForm::Quoted, read_perms},
    {"nodes.<role>", ValueForm::Quoted, read_perms},
};

// Built from the rules at compile time, so the names cannot drift from what find_rule accepts. The
// array has static storage, which keeps the span from config_keys valid for the whole run.
constexpr auto KEY_NAMES = [] {
  std::array<std::string_view, std::size(KEY_RULES)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = KEY_RULES[i].name;
  return names;
}();

const KeyRule* find_rule(std::string_view key) {
  for (const KeyRule& rule : KEY_RULES) {
    if (rule.name.ends_with(ROLE_SUFFIX)) {
      // For "nodes.<role>" the suffix is cut off and "nodes." is left as the prefix to match, so
      // "nodes.guest" finds this rule. Other names must match exactly, case included.
      if (key.starts_with(rule.name.substr(0, rule.name.size() - ROLE_SUFFIX.size()))) return &rule;
    } else if (rule.name == key) {
      return &rule;
    }
  }
  return nullptr;
}

LineResult apply_line(Config& config, std::string_view key, std::string_view value) {
  const KeyRule* rule = find_rule(key);
  // The key is looked up before the value is parsed, so a misspelt key is reported as unknown even
  // if its quotes are wrong too.
  if (rule == nullptr) return std::unexpected(fmt::format("unknown key {}", debug_quote(key)));
  // A Bare value is passed on with any quotes still in it, which is why port = "7777" is refused
  // as a number.
  if (rule->form == ValueForm::Bare) return rule->apply(config, key, value);
  const auto text = parse_quoted(value);
  if (!text) return std::unexpected(fmt::format("{}: expected a \"quoted string\"", key));
  return rule->apply(config, key, *text);
}

}  // namespace

std::span<const std::string_view> config_keys() { return KEY_NAMES; }

std::string_view lobby_name(Lobby lobby) {
  switch (lobby) {
    case Lobby::Local:
      return "local";
    case Lobby::Private:
      return "private";
    case Lobby::Public:
      return "public";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number. The answer
  // matches the default in Config.
  return "local";
}

std::string_view pvp_mode_name(PvpMode mode) {
  switch (mode) {
    case PvpMode::Off:
      return "off";
    case PvpMode::OptIn:
      return "opt-in";
    case PvpMode::On:
      return "on";
    case PvpMode::Teams:
      return "teams";
  }
  return "on";
}

std::optional<PvpMode> parse_pvp_mode(std::string_view text) {
  if (text == "off") return PvpMode::Off;
  // Both spellings are read, but pvp_mode_name gives back only "opt-in".
  if (text == "opt-in" || text == "optin") return PvpMode::OptIn;
  if (text == "on") return PvpMode::On;
  if (text == "teams") return PvpMode::Teams;
  return std::nullopt;
}

std::expected<Config, ConfigError> read_config(std::string_view text) {
  Config config;
  text = skip_byte_order_mark(text);
  std::uint64_t number = 0;
  std::size_t start = 0;
  // The comparison includes the end, so an empty text still makes one pass, and a final line feed
  // is followed by one empty line that is skipped below.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return counts as part of the line end only when a line feed follows it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;

    const std::string_view content = trim_white_space(strip_comment(line));
    if (!content.empty()) {
      // Only the first equals sign splits the line, so motd = "a=b" keeps its value whole.
      const std::size_t eq = content.find('=');
      if (eq == std::string_view::npos) return std::unexpected(ConfigError{"expected key = value", number});
      const std::string_view key = trim_white_space(content.substr(0, eq));
      const std::string_view value = trim_white_space(content.substr(eq + 1));
      if (auto applied = apply_line(config, key, value); !applied) {
        // Messages name a "nodes." key as written: its control characters are escaped
        // here, so the message stays one console line.
        return std::unexpected(ConfigError{one_line(applied.error()), number});
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return config;
}

}  // namespace orvane
