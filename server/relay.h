// The world relay: players close to each other form a cluster, one of them (the relay host)
// simulates the world around them, and the server passes its entities and messages on to
// the others. Pure state on the main thread: times come in, changes of hosts come out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "orvane-proto/events.h"
#include "orvane-proto/state.h"
#include "server/relay_cache.h"

namespace orvane {

// Below this distance a player joins a host and two hosts merge.
inline constexpr double CLUSTER_RADIUS = 100.0;
// A merging host gives up only when it moved this much more than the other.
inline constexpr double MOVEMENT_HYSTERESIS = 15.0;
inline constexpr double MEMBER_KEEP_DISTANCE = 160.0;
inline constexpr double FRESH_MEMBER_KEEP_DISTANCE = 320.0;
inline constexpr std::uint64_t HANDOVER_PROTECTION_US = 20'000'000;
inline constexpr std::uint64_t REQUEST_VALIDITY_US = 180'000'000;
inline constexpr std::uint64_t WANTED_AFTERMATH_US = 4'000'000;
inline constexpr std::uint64_t ASSIGNMENT_PROTECTION_US = 10'000'000;
inline constexpr std::uint64_t REQUEST_THROTTLE_US = 2'000'000;
inline constexpr std::uint64_t POSITION_SAMPLE_PERIOD_US = 5'000'000;

using Point3 = std::array<double, 3>;

// A player's host changed: host 0 means none.
struct HostChange {
  std::uint8_t player = 0;
  std::uint8_t host = 0;
  bool operator==(const HostChange&) const = default;
};

// Where a player is and where it was a few seconds ago (its recent movement).
struct PositionRecord {
  bool known = false;  // false until the first position arrives
  Point3 current{};
  Point3 previous_sample{};
  Point3 last_sample{};
  std::uint64_t sample_time_us = 0;  // when last_sample was taken
};

// The last change of a player's host.
struct Assignment {
  std::uint64_t time_us = 0;
  std::uint8_t host = 0;
};

// A player's position handed to the relay by the tick.
struct PlayerPoint {
  std::uint8_t player = 0;
  Point3 position{};
};

struct WorldRelay {
  std::optional<std::uint64_t> last_prune_us;
  std::unordered_map<std::uint8_t, RequestWindow> light_requests;
  std::unordered_map<std::uint8_t, RequestWindow> heavy_requests;
  std::set<std::uint8_t> eligible;                      // offer to host
  std::map<std::uint8_t, std::uint8_t> host_of;         // player -> its host (a host maps to itself)
  std::map<std::uint8_t, HostCache> caches;             // one per current host
  std::map<std::uint8_t, PositionRecord> positions;     // the players the relay knows
  std::map<std::uint8_t, std::uint8_t> wanted;          // level 1 to 6
  std::map<std::uint8_t, std::uint64_t> host_requests;  // last accepted request to host
  std::map<std::uint8_t, std::uint64_t> wanted_ended;   // when the level last dropped to 0
  std::map<std::uint8_t, std::uint64_t> handed_over;    // when it last got a cluster by handover
  std::map<std::uint8_t, Assignment> assignments;
  std::uint64_t now_us = 0;       // the relay's clock: the latest position update or hosting request
  std::uint64_t next_seq = 0;     // the last sequence number given to a host message
  std::uint8_t primary_host = 0;  // 0: none; stays primary while it keeps hosting

  // ---- Clusters and hosts. Each returns the changes of the recalculation it ends. ----

  // A RelayEligible event: a set flag offers to host, a clear one withdraws.
  std::vector<HostChange> set_relay_eligible(std::uint8_t player, bool flag);
  // The relay's side of a WantedLevel (already at most 6); does not move the clock.
  std::vector<HostChange> set_wanted_level(std::uint8_t player, std::uint8_t level);
  // An EntityRequest asking to host; empty when refused (not a member of another's cluster,
  // not eligible, or within 2 s of its last accepted request).
  std::vector<HostChange> request_hosting(std::uint8_t player, std::uint64_t now_us);
  std::vector<HostChange> relay_player_joined(std::uint8_t player);
  // The tick's positions of every player with a state, in list order.
  std::vector<HostChange> update_positions(const std::vector<PlayerPoint>& points, std::uint64_t now_us);
  // The player left the server: everything about it goes; no change is reported for it.
  std::vector<HostChange> relay_forget_player(std::uint8_t player);
  // The recalculation: handover, merges, splits, attachment, caches, the primary host; the
  // changes come out players of the old assignment first, then of the new, each once.
  std::vector<HostChange> assign_hosts();

  // The players following `host`, itself excluded, ascending.
  std::vector<std::uint8_t> members_of(std::uint8_t host) const;
  bool is_host(std::uint8_t player) const;
  // The player's host, 0 for none.
  std::uint8_t host_of_player(std::uint8_t player) const;

  // ---- The hosts' caches and streaming. ----

  // An Ambient packet from `sender`: kept only when the sender hosts; an entity with a
  // number that is not finite, an update older than the cached one (unless that one is
  // stale) and a new entity beyond 512 are refused, the rest of the packet still taken.
  void ingest_host_entities(std::uint8_t sender, std::uint64_t stamp, const std::vector<AmbientEntity>& entities,
                            std::uint64_t now_us);
  // A host's EntityAttributes / EntityData (non-zero entity) goes into its history; false
  // when the sender does not host, and then it must not be forwarded.
  bool record_host_message(std::uint8_t sender, const EntityAttributes& message);
  bool record_host_message(std::uint8_t sender, const EntityData& message);
  // Whether a member's EntityRequest (not the hosting request) may go to its host now.
  RequestDecision forward_entity_request(std::uint8_t requester, std::uint16_t entity, std::uint8_t action,
                                         std::uint64_t now_us);
  // Drops entities the hosts stopped updating, at most every 100 ms; true when it ran,
  // which is also when the tick streams.
  bool prune_entities(std::uint64_t now_us);
  // The host's entities near a member, nearest first: 96 ordinary then 48 long-lived.
  std::vector<AmbientEntity> stream_nearby_entities(std::uint8_t member, const Point3& position) const;
  // The host's latest messages for entities it still has, newest first.
  HostReplay replay_host_state(std::uint8_t host) const;
};

}  // namespace orvane
