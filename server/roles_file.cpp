#include "server/roles_file.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "orvane-base/fs.h"
#include "orvane-base/text.h"
#include "orvane-base/utf8.h"
#include "orvane-proto/events.h"

namespace orvane {
namespace {

constexpr std::string_view HEADER =
    "# Orvane roles (A159): written by orvane-server when a role or ban changes, and read again when\n"
    "# someone (the launcher) changes this file. One line per player: \"Name\" = \"host\" | \"admin\" |\n"
    "# \"moderator\" | \"player\" | \"guest\" | \"banned\".\n";

std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

// Name and value of an entry line, or none when the line has no "=" after its name.
struct Entry {
  std::string name;
  std::string_view value;  // everything after the "="
};

// A line that begins with a double quote holds its name up to the closing quote, with \"
// and \\ read back; so "=", "#" and quotes inside a name keep their meaning. Any other
// backslash is kept as written.
std::optional<Entry> split_quoted_entry(std::string_view line) {
  std::string name;
  std::size_t i = 1;
  for (;; ++i) {
    if (i >= line.size()) return std::nullopt;
    const char ch = line[i];
    if (ch == '"') break;
    if (ch == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
      name += line[++i];
    } else {
      name += ch;
    }
  }
  const std::string_view rest = trim_white_space(line.substr(i + 1));
  if (!rest.starts_with('=')) return std::nullopt;
  return Entry{std::string(trim_white_space(name)), rest.substr(1)};
}

std::optional<Entry> split_plain_entry(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Entry{std::string(trim_white_space(strip_quotes(trim_white_space(line.substr(0, eq))))), line.substr(eq + 1)};
}

void note_skipped(SkippedLines& skipped, std::string_view line) {
  if (skipped.shown.size() >= SKIPPED_LINES_SHOWN) {
    ++skipped.more;
    return;
  }
  const std::string_view head = first_chars(line, SKIPPED_LINE_CHARS);
  std::string shown = to_valid_utf8(head);
  if (head.size() < line.size()) shown += "\u2026";
  skipped.shown.push_back(std::move(shown));
}

void append_escaped_name(std::string& out, std::string_view name) {
  for (const char ch : name) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
}

}  // namespace

std::string roles_file_text(const Perms& perms) {
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (const auto& [lower, role] : perms.roles) entries.emplace_back(perms.display_name(lower), role_name(role));
  for (const auto& lower : perms.banned) entries.emplace_back(perms.display_name(lower), "banned");
  std::sort(entries.begin(), entries.end());

  std::string out(HEADER);
  for (const auto& [name, value] : entries) {
    out += '"';
    append_escaped_name(out, name);
    out += "\" = \"";
    out += value;
    out += "\"\n";
  }
  return out;
}

SkippedLines apply_roles_file(Perms& perms, std::string_view text) {
  std::unordered_map<std::string, Role> roles;
  std::set<std::string> banned;
  SkippedLines skipped;

  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Files saved with a byte order mark and then joined carry one at the start of a later line
    // too; inside quotes it stays part of a name.
    while (skip_byte_order_mark(raw).size() < raw.size()) raw = skip_byte_order_mark(raw);
    const std::string_view line = trim_white_space(raw);

    if (!is_valid_utf8(line)) {
      // Most often a comment saved in a legacy encoding: the other lines still count.
      note_skipped(skipped, line);
    } else if (!line.empty() && !line.starts_with('#') && !line.starts_with('[')) {
      const auto entry = line.starts_with('"') ? split_quoted_entry(line) : split_plain_entry(line);
      if (!entry || entry->name.empty() || entry->name.size() > PLAYER_NAME_BYTES) {
        note_skipped(skipped, line);
      } else {
        std::string_view value = entry->value.substr(0, entry->value.find('#'));
        const std::string lower_value = ascii_lower(trim_white_space(strip_quotes(trim_white_space(value))));
        const std::string lower_name = ascii_lower(entry->name);
        perms.display_names.try_emplace(lower_name, entry->name);
        if (lower_value == "banned") {
          banned.insert(lower_name);
        } else if (const auto role = parse_role(lower_value)) {
          roles[lower_name] = *role;
        } else {
          note_skipped(skipped, line);
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  if (roles != perms.roles || banned != perms.banned) {
    perms.roles = std::move(roles);
    perms.banned = std::move(banned);
    ++perms.generation;
  }
  return skipped;
}

std::expected<void, std::string> write_roles_file(const std::filesystem::path& path, const Perms& perms) {
  return replace_file(path, roles_file_text(perms), Durability::Synced);
}

}  // namespace orvane
