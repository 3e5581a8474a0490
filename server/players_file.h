// The players file: who is online with which role, one JSON object on one line, read by
// the supervisor before an update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// {"id":N,"name":"...","role":"..."} with the name escaped for a JSON string.
std::string player_json_entry(std::string_view name, std::uint8_t id, std::string_view role);

// {"players":[entries joined by ","]} and a line feed; with no entries "{"players":[]}\n".
std::string players_file_text(std::span<const std::string> entries);

// Keeps the players file at the newest text: writes a text that differs from the last one
// written and, after a failed write, tries again at the next call until one succeeds. The file
// is a status file rewritten on every change, so it is replaced whole without waiting for the
// disk.
class PlayersFileWriter {
 public:
  explicit PlayersFileWriter(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes `text` unless the file already holds it from an earlier call; false when the write
  // failed (it is then tried again at the next call, whatever that text is).
  bool update(const std::string& text);

 private:
  std::filesystem::path path_;
  std::optional<std::string> written_;
};

}  // namespace orvane
