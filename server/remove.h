// How a player leaves the running server: time-outs, Bye packets, rejoins and kicks all
// end here.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

struct Server;

// Takes player `id` out of the server and tells the others; `reason` is one of the fixed
// texts ("timed out", "bye", "kicked", "banned", "rejoined under a new name", "restarted
// (same name, same IP)"). A kick or a ban already wrote its own feed entry, so only the
// other reasons add "{} left". Sends nothing to the player itself; nothing happens for an id
// that is not joined.
void remove_player(Server& server, std::uint8_t id, std::string_view reason, std::uint64_t now_us);

// The leave reason of a player whose connection overflowed.
inline constexpr std::string_view CANT_KEEP_UP = "can't keep up";

// Removes, in id order, every player whose connection had to drop an event because its
// client fell too far behind ("can't keep up"); the others' news of it may overflow more.
void remove_overflowed_players(Server& server, std::uint64_t now_us);

}  // namespace orvane
