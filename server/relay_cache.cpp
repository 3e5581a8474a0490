/*
 * Keeps what each relay host reports and decides from it what members are streamed, replayed or
 * allowed to request. ingest_host_entities fills a host's entity cache and prune_entities ages it;
 * streaming, replay and request checks all read that cache, so an entity that is pruned drops out
 * of all three at once. Messages go into per-host histories numbered from one shared counter, and
 * replay_host_state walks those when a member needs to catch up. An id with no cache gets a
 * refusal or an empty result.
 */
#include "server/relay_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <variant>

#include "orvane-base/elapsed.h"
#include "server/relay.h"

namespace orvane {

namespace {

bool finite_entity(const AmbientEntity& entity) {
  if (!std::isfinite(entity.x) || !std::isfinite(entity.y) || !std::isfinite(entity.z)) return false;
  const auto finite = [](float v) { return std::isfinite(v); };
  return std::all_of(entity.quad.begin(), entity.quad.end(), finite) &&
         std::all_of(entity.triple.begin(), entity.triple.end(), finite);
}

// A key whose integer order is the IEEE total order of the double, so that sorting by it
// is a strict weak ordering whatever the value.
std::int64_t total_order_key(double value) {
  // Read as integers, negative doubles run backwards: a larger magnitude gives a larger number.
  // Flipping the lower 63 bits corrects that, so -160000 sorts below -90000, and -0.0 becomes -1,
  // just under the 0 of +0.0.
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Picks the request window only, not permission: 0 and 4 to 0x7F count as light here, yet
// forward_entity_request refuses them.
bool heavy_action(std::uint8_t action) { return action == 3 || action >= 0x80; }

}  // namespace

bool HostCache::caches(std::uint8_t kind, std::uint16_t id) const {
  return cached_entities.contains(entity_key(kind, id));
}

void supersede_queued(std::deque<ReliableEvent>& queue, const ReliableEvent& event) {
  std::visit(
      [&](const auto& live) {
        using E = std::decay_t<decltype(live)>;
        // Replays hold only these two types, so the body is empty for any other event. Attributes
        // and data of one entity don't displace each other.
        if constexpr (std::is_same_v<E, EntityAttributes> || std::is_same_v<E, EntityData>) {
          std::erase_if(queue, [&](const ReliableEvent& queued) {
            const E* same = std::get_if<E>(&queued);
            return same != nullptr && same->entity == live.entity;
          });
        }
      },
      event);
}

void WorldRelay::ingest_host_entities(std::uint8_t sender, std::uint64_t stamp,
                                      const std::vector<AmbientEntity>& entities, std::uint64_t now) {
  if (sender == 0) return;
  const auto found = caches.find(sender);
  if (found == caches.end()) return;
  auto& cached = found->second.cached_entities;
  for (const AmbientEntity& entity : entities) {
    if (!finite_entity(entity)) continue;
    const std::uint32_t key = entity_key(entity.kind, entity.id);
    if (const auto existing = cached.find(key); existing != cached.end()) {
      CachedEntity& entry = existing->second;
      // An equal stamp still replaces the entry. With stamp 900 received at 1,000,000, an update
      // stamped 500 is ignored at 1,250,000 but taken at 1,250,001, so a host clock that jumped
      // back can't freeze an entity.
      if (stamp >= entry.stamp || elapsed_us(now, entry.received_us) > STALE_ENTITY_US) {
        entry = CachedEntity{entity, now, stamp};
      }
      continue;
    }
    // A full cache turns new entities away but keeps updating those it holds; pruning makes room
    // again.
    if (cached.size() < MAX_CACHED_ENTITIES) cached.emplace(key, CachedEntity{entity, now, stamp});
  }
}

bool WorldRelay::record_host_message(std::uint8_t sender, const EntityAttributes& message) {
  if (sender == 0) return false;
  const auto found = caches.find(sender);
  if (found == caches.end()) return false;
  found->second.attribute_history.put(message.entity, ++next_seq, message.pairs);
  return true;
}

bool WorldRelay::record_host_message(std::uint8_t sender, const EntityData& message) {
  if (sender == 0 || message.entity == 0) return false;
  const auto found = caches.find(sender);
  if (found == caches.end()) return false;
  found->second.data_history.put(message.entity, ++next_seq, message.words);
  return true;
}

RequestDecision WorldRelay::forward_entity_request(std::uint8_t requester, std::uint16_t entity, std::uint8_t action,
                                                   std::uint64_t now) {
  const std::uint8_t host = host_of_player(requester);
  const bool follows = requester != 0 && host != 0 && host != requester && is_host(host);
  bool allowed = false;
  if (follows && ((action >= 1 && action <= 3) || action >= 0x80)) {
    const auto cache = caches.find(host);
    allowed = cache != caches.end() && cache->second.caches(1, entity);
  }
  const bool heavy = heavy_action(action);
  // Heavy and light requests have separate windows, so using up one leaves the other intact. A
  // refused request can open or restart a window but is not counted in it.
  auto [it, created] = (heavy ? heavy_requests : light_requests).try_emplace(requester, RequestWindow{now, 0});
  RequestWindow& window = it->second;
  if (!created && elapsed_us(now, window.window_start_us) >= REQUEST_WINDOW_US) window = RequestWindow{now, 0};
  const std::uint32_t limit = heavy ? HEAVY_REQUESTS_PER_WINDOW : LIGHT_REQUESTS_PER_WINDOW;
  if (allowed && window.count < limit) {
    ++window.count;
    return RequestDecision{true, host};
  }
  return RequestDecision{false, follows ? host : std::uint8_t{0}};
}

bool WorldRelay::prune_entities(std::uint64_t now) {
  if (caches.empty()) return false;
  if (last_prune_us && elapsed_us(now, *last_prune_us) < PRUNE_PERIOD_US) return false;
  last_prune_us = now;
  for (auto& [host, cache] : caches) {
    std::erase_if(cache.cached_entities, [&](const auto& entry) {
      const CachedEntity& cached = entry.second;
      const std::uint64_t expiry =
          (cached.entity.flags & LONG_LIVED_FLAG) != 0 ? LONG_LIVED_EXPIRY_US : ENTITY_EXPIRY_US;
      return elapsed_us(now, cached.received_us) > expiry;
    });
  }
  return true;
}

std::vector<AmbientEntity> WorldRelay::stream_nearby_entities(std::uint8_t member, const Point3& position) const {
  const std::uint8_t host = host_of_player(member);
  if (host == member) return {};
  const auto cache = caches.find(host);
  if (cache == caches.end()) return {};

  struct Candidate {
    std::int64_t key;
    const AmbientEntity* entity;
  };
  std::vector<Candidate> near;
  for (const auto& [key, cached] : cache->second.cached_entities) {
    const AmbientEntity& entity = cached.entity;
    const double dx = entity.x - position[0];
    const double dy = entity.y - position[1];
    const double dz = entity.z - position[2];
    const double squared = dx * dx + dy * dy + dz * dz;
    const bool far_visible = (entity.flags & FAR_VISIBLE_FLAG) != 0;
    // A member position that is not a number reaches nothing.
    if (!(squared <= (far_visible ? FAR_STREAM_RANGE_SQUARED : STREAM_RANGE_SQUARED))) continue;
    // The bonus equals the far range squared, so a far-visible entity never sorts behind an
    // ordinary one: at distance 300 its key comes from 90,000 - 250,000 = -160,000, while ordinary
    // distances start at 0.
    near.push_back(Candidate{total_order_key(far_visible ? squared - FAR_VISIBLE_SORT_BONUS : squared), &entity});
  }
  std::sort(near.begin(), near.end(), [](const Candidate& a, const Candidate& b) {
    // Id and kind settle equal distances, so the quotas below don't depend on the hash map's
    // iteration order.
    return std::tuple(a.key, a.entity->id, a.entity->kind) < std::tuple(b.key, b.entity->id, b.entity->kind);
  });

  // Separate quotas keep a crowd of ordinary entities from pushing out the long-lived ones;
  // together they give at most 96 + 48 = 144.
  std::vector<AmbientEntity> ordinary;
  std::vector<AmbientEntity> long_lived;
  for (const Candidate& candidate : near) {
    const bool lasting = (candidate.entity->flags & LONG_LIVED_FLAG) != 0;
    auto& group = lasting ? long_lived : ordinary;
    if (group.size() < (lasting ? LONG_LIVED_STREAM_QUOTA : STREAM_QUOTA)) group.push_back(*candidate.entity);
  }
  ordinary.insert(ordinary.end(), long_lived.begin(), long_lived.end());
  return ordinary;
}

HostReplay WorldRelay::replay_host_state(std::uint8_t host) const {
  HostReplay replay;
  const auto found = caches.find(host);
  if (found == caches.end()) return replay;
  const HostCache& cache = found->second;
  // Histories are not pruned with the entities, so ids no longer cached are skipped here, and
  // skipped ids don't use up the replay limit. Each id has an entry, because put keeps both of the
  // history's maps in step.
  for (const std::uint16_t entity : cache.attribute_history.newest_first()) {
    if (replay.attributes.size() >= REPLAYED_ATTRIBUTES) break;
    if (!cache.caches(1, entity) && !cache.caches(0, entity)) continue;
    replay.attributes.push_back(EntityAttributes{entity, cache.attribute_history.entries().at(entity).values});
  }
  for (const std::uint16_t entity : cache.data_history.newest_first()) {
    if (replay.data.size() >= REPLAYED_DATA) break;
    if (!cache.caches(0, entity)) continue;
    replay.data.push_back(EntityData{0, entity, cache.data_history.entries().at(entity).values});
  }
  return replay;
}

}  // namespace orvane
