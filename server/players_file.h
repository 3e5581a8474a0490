// The players file: who is online with which role, one JSON object on one line, read by
// the supervisor before an update.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// {"id":N,"name":"...","role":"..."} with the name escaped for a JSON string.
std::string player_json_entry(std::string_view name, std::uint8_t id, std::string_view role);

// {"players":[entries joined by ","]} and a line feed; with no entries "{"players":[]}\n".
std::string players_file_text(std::span<const std::string> entries);

}  // namespace orvane
