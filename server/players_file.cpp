/*
 * Turns player entries into the JSON text of the players file and replaces the file on disk when
 * that text changes. Entries are joined as they stand, so each must already be valid JSON.
 */
#include "server/players_file.h"

#include <fmt/format.h>

#include "orvane-base/fs.h"

namespace orvane {

namespace {

std::string json_string_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (byte < 0x20) {
      // Names are cleaned of control characters when a player joins; should one slip
      // through, the file must still be valid JSON.
      out += fmt::format("\\u{:04x}", byte);
    } else {
      // Bytes of multi-byte UTF-8 characters pass unchanged: as unsigned values they are 0x80 or
      // more, never below 0x20.
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string player_json_entry(std::string_view name, std::uint8_t id, std::string_view role) {
  return fmt::format("{{\"id\":{},\"name\":\"{}\",\"role\":\"{}\"}}", id, json_string_body(name), role);
}

std::string players_file_text(std::span<const std::string> entries) {
  std::string text = "{\"players\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += entries[i];
  }
  text += "]}\n";
  return text;
}

bool PlayersFileWriter::update(const std::string& text) {
  // An empty `written_` equals no text, so the first call always writes.
  if (written_ == text) {
    return true;
  }
  if (!replace_file(path_, text, Durability::NotSynced)) {
    return false;
  }
  written_ = text;
  return true;
}

}  // namespace orvane
