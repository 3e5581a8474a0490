/*
 * Decides which player hosts the world for which others. Joins, departures, positions, wanted
 * levels, offers and requests to host each update their own map and then run assign_hosts, which
 * reworks host_of in a fixed order of steps and returns what changed. The keys of positions are
 * the players the relay knows, with or without a position. Time spans are measured against now_us,
 * which only update_positions and request_hosting move. A change is reported once, so the caller
 * must pass on what each call returns.
 */
#include "server/relay.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <tuple>

#include "orvane-base/elapsed.h"

namespace orvane {

namespace {

// One coordinate that is not a number makes the result so too, and every comparison with it false;
// the callers word their tests with that in mind.
double distance(const Point3& a, const Point3& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// True when `at` (if any) is less than `span` before `now_us`.
bool recent(const std::map<std::uint8_t, std::uint64_t>& times, std::uint8_t player, std::uint64_t now_us,
            std::uint64_t span) {
  const auto found = times.find(player);
  return found != times.end() && elapsed_us(now_us, found->second) < span;
}

std::uint8_t level_of(const std::map<std::uint8_t, std::uint8_t>& wanted, std::uint8_t player) {
  const auto found = wanted.find(player);
  return found == wanted.end() ? 0 : found->second;
}

}  // namespace

std::vector<HostChange> WorldRelay::set_relay_eligible(std::uint8_t player, bool flag) {
  if (flag) {
    eligible.insert(player);
  } else {
    eligible.erase(player);
  }
  // This makes an unknown player known, so it must not be called for one that relay_forget_player
  // has already removed.
  positions.try_emplace(player);
  return assign_hosts();
}

std::vector<HostChange> WorldRelay::set_wanted_level(std::uint8_t player, std::uint8_t level) {
  if (level != 0) {
    // Level 0 is never stored, so being in the map means being wanted. The end is stamped only
    // when a level was there, and repeated zeros don't prolong the aftermath.
    wanted[player] = level;
  } else if (wanted.erase(player) != 0) {
    wanted_ended[player] = now_us;
  }
  return assign_hosts();
}

std::vector<HostChange> WorldRelay::request_hosting(std::uint8_t player, std::uint64_t now) {
  if (player == 0) return {};
  const std::uint8_t host = host_of_player(player);
  if (host == 0 || host == player) return {};
  if (!eligible.contains(player)) return {};
  if (const auto last = host_requests.find(player);
      last != host_requests.end() && elapsed_us(now, last->second) < REQUEST_THROTTLE_US) {
    return {};
  }
  // Only accepted requests are stamped, so refused ones don't extend the wait: after one accepted
  // at 10 s, a try at 11.5 s fails and one at 12 s passes the throttle.
  host_requests[player] = now;
  now_us = std::max(now_us, now);
  return assign_hosts();
}

std::vector<HostChange> WorldRelay::relay_player_joined(std::uint8_t player) {
  positions.try_emplace(player);
  return assign_hosts();
}

std::vector<HostChange> WorldRelay::update_positions(const std::vector<PlayerPoint>& points, std::uint64_t now) {
  for (const PlayerPoint& point : points) {
    PositionRecord& record = positions[point.player];
    if (!record.known) {
      record.known = true;
      // All three points start equal, so a new player counts as not having moved.
      record.current = record.previous_sample = record.last_sample = point.position;
      record.sample_time_us = now;
      continue;
    }
    record.current = point.position;
    // Movement is measured from previous_sample, one sample behind the last. With steady updates
    // from 0 s, the position at 9 s is compared with that of 0 s, and at 10 s with that of 5 s, so
    // the measure spans about five to ten seconds.
    if (elapsed_us(now, record.sample_time_us) >= POSITION_SAMPLE_PERIOD_US) {
      record.previous_sample = record.last_sample;
      record.last_sample = point.position;
      record.sample_time_us = now;
    }
  }
  now_us = now;
  return assign_hosts();
}

std::vector<HostChange> WorldRelay::relay_forget_player(std::uint8_t player) {
  eligible.erase(player);
  wanted.erase(player);
  wanted_ended.erase(player);
  handed_over.erase(player);
  host_requests.erase(player);
  light_requests.erase(player);
  heavy_requests.erase(player);
  // Without this entry assign_hosts drops the player from host_of and assignments, finds its
  // members another host and reports nothing for the player itself.
  positions.erase(player);
  return assign_hosts();
}

std::vector<std::uint8_t> WorldRelay::members_of(std::uint8_t host) const {
  std::vector<std::uint8_t> members;
  for (const auto& [player, its_host] : host_of) {
    if (its_host == host && player != host) members.push_back(player);
  }
  return members;
}

bool WorldRelay::is_host(std::uint8_t player) const {
  if (player == 0) return false;
  const auto found = host_of.find(player);
  return found != host_of.end() && found->second == player;
}

std::uint8_t WorldRelay::host_of_player(std::uint8_t player) const {
  const auto found = host_of.find(player);
  return found == host_of.end() ? 0 : found->second;
}

std::vector<HostChange> WorldRelay::assign_hosts() {
  const std::uint64_t now = now_us;
  // The steps below remove and restore entries freely; only the difference from this copy is
  // reported. A player taken from host 2 and given back to it is no change.
  const std::map<std::uint8_t, std::uint8_t> old_host_of = host_of;

  const auto hosts = [this] {
    std::vector<std::uint8_t> list;
    for (const auto& [player, host] : host_of) {
      if (player == host) list.push_back(player);
    }
    return list;
  };
  const auto requests = [&](std::uint8_t player) { return recent(host_requests, player, now, REQUEST_VALIDITY_US); };
  // The position of a player, when it sent one.
  const auto known_position = [this](std::uint8_t player) -> const PositionRecord* {
    const auto found = positions.find(player);
    return found != positions.end() && found->second.known ? &found->second : nullptr;
  };

  // 1. Only players the relay knows and that offer to host keep their entry; everyone else
  //    is attached again from scratch below.
  std::erase_if(host_of, [this](const auto& entry) {
    return !positions.contains(entry.first) || !eligible.contains(entry.first);
  });

  // 2. Handover: a wanted or requesting member takes over a host that is neither.
  for (const std::uint8_t host : hosts()) {
    if (recent(handed_over, host, now, HANDOVER_PROTECTION_US)) continue;
    const bool host_requests_now = requests(host);
    // A settled host is closed to members that are merely wanted. A requesting member can still
    // take over from a wanted host, as long as that host has no valid request of its own.
    const bool settled =
        wanted.contains(host) || recent(wanted_ended, host, now, WANTED_AFTERMATH_US) || host_requests_now;
    std::optional<std::uint8_t> best;
    std::tuple<std::uint8_t, std::uint64_t> best_rank{};
    for (const auto& [member, its_host] : host_of) {
      if (its_host != host || member == host || !eligible.contains(member)) continue;
      const bool member_requests = requests(member);
      const bool candidate = (wanted.contains(member) && !settled) || (member_requests && !host_requests_now);
      if (!candidate) continue;
      // Highest level, then the most recent request; ascending ids keep the lowest on ties.
      const std::tuple<std::uint8_t, std::uint64_t> rank{level_of(wanted, member),
                                                         member_requests ? host_requests.at(member) + 1 : 0};
      // A member at level 2 without a request ranks (2, 0) and beats one at level 0 that asked at
      // 7 s, (0, 7000001). The added one lifts a request at time 0 above none.
      if (!best || rank > best_rank) {
        best = member;
        best_rank = rank;
      }
    }
    if (!best) continue;
    // The whole cluster moves together, the old host included. The new host's own entry now points
    // to itself, which is what makes it a host.
    for (auto& [player, its_host] : host_of) {
      if (its_host == host) its_host = *best;
    }
    handed_over[*best] = now;
  }

  // 3. Merge hosts closer than the cluster radius, one pair at a time.
  const auto weight = [&](std::uint8_t host) -> std::uint8_t {
    return std::max<std::uint8_t>(level_of(wanted, host), requests(host) ? 1 : 0);
  };
  // A merge makes the list of hosts stale, so each one starts a new round. Every round that merges
  // leaves one host fewer, so the loop ends.
  for (bool merged = true; merged;) {
    merged = false;
    const std::vector<std::uint8_t> list = hosts();
    for (std::size_t a = 0; a < list.size() && !merged; ++a) {
      for (std::size_t b = a + 1; b < list.size() && !merged; ++b) {
        const std::uint8_t i = list[a];
        const std::uint8_t j = list[b];
        const PositionRecord* pi = known_position(i);
        const PositionRecord* pj = known_position(j);
        // A distance that is not a number is out of reach.
        if (pi == nullptr || pj == nullptr || !(distance(pi->current, pj->current) < CLUSTER_RADIUS)) continue;
        const std::uint8_t wi = weight(i);
        const std::uint8_t wj = weight(j);
        // By default the higher id gives up. If just one of the two is wanted or requesting, the
        // other gives up. Otherwise i does when it moved over 15 more: 40 against 20 is enough, 30
        // against 20 is not.
        std::uint8_t gives_up = j;
        if ((wi == 0) != (wj == 0)) {
          gives_up = wi == 0 ? i : j;
        } else if (distance(pi->current, pi->previous_sample) >
                   distance(pj->current, pj->previous_sample) + MOVEMENT_HYSTERESIS) {
          gives_up = i;
        }
        // A host of less than 10 s is not merged away.
        if (const auto assigned = assignments.find(gives_up);
            assigned != assignments.end() && assigned->second.host == gives_up &&
            elapsed_us(now, assigned->second.time_us) < ASSIGNMENT_PROTECTION_US) {
          continue;
        }
        // Only the host's own entry changes. Its members still point to it until step 4 releases
        // them and step 5 finds each a new host, so those steps must come after this one.
        host_of[gives_up] = gives_up == i ? j : i;
        merged = true;
      }
    }
  }

  // 4. Split: members of a host that stopped hosting, or that walked away from it, leave.
  std::erase_if(host_of, [&](const auto& entry) {
    const auto [member, host] = entry;
    if (member == host) return false;
    const auto host_entry = host_of.find(host);
    if (host_entry == host_of.end() || host_entry->second != host) return true;
    const PositionRecord* pm = known_position(member);
    const PositionRecord* ph = known_position(host);
    if (pm == nullptr || ph == nullptr) return false;
    const double apart = distance(pm->current, ph->current);
    // Joining needs less than 100 but staying allows 160, so a member near the edge doesn't flip
    // back and forth. At 200 it stays only if it got this host under 10 s ago; at 330 it leaves
    // regardless.
    if (apart <= MEMBER_KEEP_DISTANCE) return false;
    const auto assigned = assignments.find(member);
    const bool fresh = assigned != assignments.end() && assigned->second.host == host &&
                       elapsed_us(now, assigned->second.time_us) < ASSIGNMENT_PROTECTION_US;
    return !(fresh && apart <= FRESH_MEMBER_KEEP_DISTANCE);
  });

  // 5. Attach everyone without a host: eligible players first, then the others.
  for (const bool eligible_pass : {true, false}) {
    for (const auto& [player, record] : positions) {
      if (eligible.contains(player) != eligible_pass || host_of.contains(player)) continue;
      const std::vector<std::uint8_t> list = hosts();
      if (record.known) {
        std::optional<std::uint8_t> nearest;
        double nearest_distance = 0;
        for (const std::uint8_t host : list) {
          const PositionRecord* ph = known_position(host);
          // A host without a position counts as distance 0, so it is in reach of everyone.
          const double d = ph == nullptr ? 0.0 : distance(record.current, ph->current);
          // Not a number, or infinite: nobody's nearest host.
          if (!std::isfinite(d)) continue;
          if (!nearest || d < nearest_distance) {
            nearest = host;
            nearest_distance = d;
          }
        }
        // With the nearest host 250 away, an eligible player starts its own cluster, while any
        // other follows that host despite the distance.
        if (nearest && nearest_distance < CLUSTER_RADIUS) {
          host_of[player] = *nearest;
        } else if (eligible_pass) {
          host_of[player] = player;
        } else if (nearest) {
          host_of[player] = *nearest;
        }
      } else if (!list.empty()) {
        // Without a position there is no nearest host. primary_host is still the one from the
        // previous recalculation here, so it must be checked.
        host_of[player] = is_host(primary_host) ? primary_host : list.front();
      } else if (eligible_pass) {
        host_of[player] = player;
      }
    }
  }

  // 6. One cache per host.
  std::erase_if(caches, [this](const auto& entry) { return !is_host(entry.first); });
  // A continuing host keeps its cache; one that lost the role and regains it later starts with an
  // empty one.
  for (const std::uint8_t host : hosts()) caches.try_emplace(host);

  // 7. The primary host stays while it hosts.
  if (primary_host == 0 || !is_host(primary_host)) {
    const std::vector<std::uint8_t> list = hosts();
    primary_host = list.empty() ? 0 : list.front();
  }

  // 8. Changes, each player once.
  std::vector<HostChange> changes;
  std::bitset<256> reported;
  const auto consider = [&](std::uint8_t player) {
    if (reported.test(player) || !positions.contains(player)) return;
    const auto was = old_host_of.find(player);
    const std::uint8_t old_host = was == old_host_of.end() ? 0 : was->second;
    const std::uint8_t new_host = host_of_player(player);
    if (old_host == new_host) return;
    reported.set(player);
    changes.push_back(HostChange{player, new_host});
  };
  // Players that lost their host appear only in the old map and new ones only in the new, so both
  // are walked. If 2 takes over from 1, the changes are 1 to 2, then 2 to 2.
  for (const auto& [player, host] : old_host_of) consider(player);
  for (const auto& [player, host] : host_of) consider(player);

  // 9. Remember when each player got its host.
  for (const HostChange& change : changes) assignments[change.player] = Assignment{now, change.host};
  std::erase_if(assignments, [this](const auto& entry) { return !positions.contains(entry.first); });
  return changes;
}

}  // namespace orvane
