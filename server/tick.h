// The server's recurring work, 20 times a second: time-outs, the ban sweep after a change
// of roles or bans, PvP statuses, the world clock, the world relay's step, and every
// player's snapshots of the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/pvp.h"
#include "server/server.h"

namespace orvane {

// A player silent for longer than this is removed ("timed out").
inline constexpr std::uint64_t SILENCE_LIMIT_US = 10'000'000;
inline constexpr std::uint64_t PVP_STATUS_PERIOD_US = 500'000;
inline constexpr std::uint64_t CLOCK_SYNC_PERIOD_US = 30'000'000;
// Players' states per Snapshot packet.
inline constexpr std::size_t SNAPSHOT_PIECE = 7;
// The relay queue tops a connection up to this many held reliable events.
inline constexpr std::size_t RELAY_DRIP_HELD = 4;

// One tick at server time `now_us`. Returns, in order: the kicks of the ban sweep, the world
// relay's Ambient packets (with the ambient option), then per player (ascending id) its
// Snapshot packets and, while its connection still holds reliable events, one Empty packet
// that carries them.
std::vector<Outgoing> tick(Server& server, std::uint64_t now_us);

// Brings every player of build PVP_STATUS_BUILD or newer up to date with the PvP statuses: entries of
// players no longer listed are forgotten, and a PvpStatus goes out for each status the
// player was not sent yet or that changed.
void send_pvp_statuses(Server& server, const std::vector<PvpStatusEntry>& statuses);

}  // namespace orvane
