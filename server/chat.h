// Chat lines and slash commands from players: a chat line is logged, cut, fed and passed to
// the others; a slash command goes to the RP-name command, then to the PvP, core and role
// handlers, then to the plugins, and is otherwise said as an ordinary chat line. Also the
// RP (character) names that players choose with /name and that the server remembers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace orvane {

// Remembered RP names, at most.
inline constexpr std::size_t RP_NAMES_CAPACITY = 512;
// Chat lines are cut to this many characters before they go anywhere but the log.
inline constexpr std::size_t CHAT_LINE_CHARS = 200;

// Handles one ChatLine event from player `sender`. Packets that a command produces (kicks)
// are appended to `result`; answers are queued on the players' connections.
void handle_chat_line(Server& server, std::uint8_t sender, std::string_view text, std::uint64_t now_us,
                      std::vector<Outgoing>& result);

// Sets a player's RP name (cleaned like a character name, also when unchanged) and tells
// every player of build CHARACTER_NAME_BUILD or newer, the player itself included. Nothing for an id
// that is not joined.
void set_rp_name(Server& server, std::uint8_t id, std::string_view text);

}  // namespace orvane
