// PvP rules: who may hurt whom under the server's PvP mode, passive mode with its delayed
// exit, the hurt lock that keeps an attacker from hiding in passive mode, teams, the status
// flags the clients show, and the commands /passive, /pvp and /team.
//
// Records are keyed by the player name folded to ASCII lower case, so they follow a name
// across joins rather than a player id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "server/config.h"
#include "server/perms.h"

namespace orvane {

// Leaving passive mode takes this long.
inline constexpr std::uint64_t PASSIVE_EXIT_US = 30'000'000;
// A hit keeps the attacker from going passive for this long.
inline constexpr std::uint64_t HURT_LOCK_US = 120'000'000;
// Names of players who left during a hurt lock, kept so the lock survives a rejoin.
inline constexpr std::size_t MAX_DEPARTED = 64;
inline constexpr std::uint8_t MAX_TEAM = 8;

// Answers of may_hurt.
inline constexpr std::uint8_t HURT_PVP_OFF = 0;
inline constexpr std::uint8_t HURT_ATTACKER_PASSIVE = 1;
inline constexpr std::uint8_t HURT_VICTIM_PASSIVE = 2;
inline constexpr std::uint8_t HURT_SAME_TEAM = 3;
inline constexpr std::uint8_t HURT_ALLOWED = 4;

// Status flag bits; the mode sits in bits 4 to 7.
inline constexpr std::uint8_t PVP_FLAG_ON = 1 << 0;
inline constexpr std::uint8_t PVP_FLAG_PASSIVE = 1 << 1;
inline constexpr std::uint8_t PVP_FLAG_HURT_LOCK = 1 << 2;
inline constexpr std::uint8_t PVP_FLAG_PENDING = 1 << 3;

struct PvpRecord {
  std::optional<std::uint64_t> pending_until;  // when passive mode ends (a switch is pending)
  std::uint64_t hurt_lock_until = 0;           // no going passive before this; 0 = never locked
  bool passive = false;
  std::uint8_t team = 0;  // 0 = no team, 1 to 8

  bool operator==(const PvpRecord&) const = default;
};

struct PvpState {
  PvpMode mode = PvpMode::On;                // from the configuration; fixed while the server runs
  std::map<std::string, PvpRecord> records;  // by lower-case name
  std::deque<std::string> departed;          // lower-case names, oldest first, at most 64

  PvpState() = default;
  explicit PvpState(PvpMode pvp_mode) : mode(pvp_mode) {}
};

// One player's PvP status as the PvpStatus event carries it.
struct PvpStatusEntry {
  std::uint8_t id = 0;
  std::uint8_t flags = 0;
  std::uint8_t team = 0;  // the record's team in Teams mode, 0 otherwise

  bool operator==(const PvpStatusEntry&) const = default;
};

// The player's record, created when missing; a pending exit from passive mode whose time
// has come takes effect here. The reference stays valid until the record is removed.
PvpRecord& pvp_record(PvpState& state, std::string_view name, std::uint64_t now_us);

// One of the HURT_* answers; both records exist afterwards.
std::uint8_t may_hurt(PvpState& state, std::string_view attacker, std::string_view victim, std::uint64_t now_us);

// A joining player: forgets departed names whose lock ran out and returns the player's
// record (kept from an earlier visit when its lock was still running).
PvpRecord& pvp_on_join(PvpState& state, std::string_view name, std::uint64_t now_us);

// A leaving player: the record is dropped unless its hurt lock is still running.
void pvp_on_leave(PvpState& state, std::string_view name, std::uint64_t now_us);

// The status of every (id, name), in the given order.
std::vector<PvpStatusEntry> pvp_status_list(PvpState& state,
                                            const std::vector<std::pair<std::uint8_t, std::string>>& players,
                                            std::uint64_t now_us);

// The text of /pvp status for the player.
std::string pvp_status_text(PvpState& state, std::string_view name, std::uint64_t now_us);

// /passive, /pvp and /team; none when the line is none of them.
std::optional<CommandReply> handle_pvp_command(PvpState& state, std::string_view actor, std::string_view text,
                                               std::uint64_t now_us);

}  // namespace orvane
