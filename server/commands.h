// The core chat commands /weather, /time, /kick and /ban (also "/role NAME banned"), the
// world clock they set, and the kick that commands and the ban sweeps use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/perms.h"
#include "server/server.h"

namespace orvane {

// What set_world_clock does with the clock's speed.
enum class ClockMode : std::uint8_t {
  Run = 0,     // runs again (at 2 s per game minute) when it was frozen
  Freeze = 1,  // stops
  Keep = 2,    // keeps the speed
};

// Seconds per game minute of a frozen clock.
inline constexpr double FROZEN_SECONDS_PER_MINUTE = 1e12;

// Bye reasons of a kick.
inline constexpr std::uint8_t BYE_KICKED = 2;
inline constexpr std::uint8_t BYE_BANNED = 3;

// A clock whose speed is not finite or slower than 1e9 seconds per game minute stands still.
bool clock_frozen(double seconds_per_minute);

// /weather, /time, /kick, /ban and "/role NAME banned" typed by player `id`; none when the
// line is none of them (or the sender is not joined). Kick packets are appended to
// `outgoing`.
std::optional<CommandReply> run_command(Server& server, std::uint8_t id, std::string_view text, std::uint64_t now_us,
                                        std::vector<Outgoing>& outgoing);

// Sets the world clock to `minute` of the day (0 to 1439) and tells every player.
void set_world_clock(Server& server, std::uint16_t minute, ClockMode mode, std::uint64_t now_us);

// Announces the kick, sends the player two Bye packets with `reason` and removes it with
// `reason_text`. The result holds the two packets (none when the player is not joined).
std::vector<Outgoing> kick_player(Server& server, std::uint8_t id, std::uint8_t reason, std::string_view reason_text,
                                  std::uint64_t now_us);

// Kicks every joined player whose name is banned, in ascending id order.
std::vector<Outgoing> kick_banned(Server& server, std::uint64_t now_us);

}  // namespace orvane
