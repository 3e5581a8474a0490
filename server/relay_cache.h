// What the server keeps of each relay host's world: the entities it simulates, the latest
// entity messages it sent (for members that start following it), and the windows that
// limit how often a member may ask its host for something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane-proto/events.h"
#include "orvane-proto/state.h"

namespace orvane {

inline constexpr std::size_t MAX_CACHED_ENTITIES = 512;
inline constexpr std::size_t MAX_ATTRIBUTE_HISTORY = 256;
inline constexpr std::size_t MAX_DATA_HISTORY = 320;
// A cached entity this old is replaced even by an update with an older stamp.
inline constexpr std::uint64_t STALE_ENTITY_US = 250'000;
inline constexpr std::uint64_t PRUNE_PERIOD_US = 100'000;
inline constexpr std::uint64_t ENTITY_EXPIRY_US = 1'000'000;
inline constexpr std::uint64_t LONG_LIVED_EXPIRY_US = 5'000'000;
inline constexpr double STREAM_RANGE_SQUARED = 150.0 * 150.0;
inline constexpr double FAR_STREAM_RANGE_SQUARED = 500.0 * 500.0;
// Far-visible entities sort as if this much (squared) nearer.
inline constexpr double FAR_VISIBLE_SORT_BONUS = 250'000.0;
inline constexpr std::size_t STREAM_QUOTA = 96;
inline constexpr std::size_t LONG_LIVED_STREAM_QUOTA = 48;
inline constexpr std::size_t REPLAYED_ATTRIBUTES = 64;
inline constexpr std::size_t REPLAYED_DATA = 120;
inline constexpr std::uint64_t REQUEST_WINDOW_US = 1'000'000;
inline constexpr std::uint32_t LIGHT_REQUESTS_PER_WINDOW = 16;
inline constexpr std::uint32_t HEAVY_REQUESTS_PER_WINDOW = 48;

// Bits of an entity's flags byte the relay reads.
inline constexpr std::uint8_t FAR_VISIBLE_FLAG = 0x08;
inline constexpr std::uint8_t LONG_LIVED_FLAG = 0x40;

// The entity request action that asks to host; every other action goes to the host.
inline constexpr std::uint8_t HOSTING_REQUEST_ACTION = 4;

// An entity as its host last sent it.
struct CachedEntity {
  AmbientEntity entity;
  std::uint64_t received_us = 0;  // server time it was taken
  std::uint64_t stamp = 0;        // the host's own clock, from the Ambient packet
};

// The latest message a host sent for each entity, stamped with a sequence number shared by
// every host's histories; beyond `limit` entities the one with the oldest message goes.
template <class Values>
class MessageHistory {
 public:
  struct Entry {
    std::uint64_t seq = 0;
    Values values;
  };

  explicit MessageHistory(std::size_t limit) : limit_(limit) {}

  void put(std::uint16_t entity, std::uint64_t seq, Values values) {
    auto [it, inserted] = entries_.try_emplace(entity);
    if (!inserted) by_seq_.erase(it->second.seq);
    it->second = Entry{seq, std::move(values)};
    by_seq_.emplace(seq, entity);
    if (entries_.size() > limit_) {
      const auto oldest = by_seq_.begin();
      entries_.erase(oldest->second);
      by_seq_.erase(oldest);
    }
  }

  const std::map<std::uint16_t, Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // Entity ids, newest message first.
  std::vector<std::uint16_t> newest_first() const {
    std::vector<std::uint16_t> ids;
    ids.reserve(by_seq_.size());
    for (auto it = by_seq_.rbegin(); it != by_seq_.rend(); ++it) ids.push_back(it->second);
    return ids;
  }

 private:
  std::size_t limit_;
  std::map<std::uint16_t, Entry> entries_;
  std::map<std::uint64_t, std::uint16_t> by_seq_;  // seq -> entity, to find the oldest at once
};

// One host's world. Created when a player starts hosting, dropped whole when it stops.
struct HostCache {
  // By entity_key(kind, id): the two kinds are separate id spaces.
  std::unordered_map<std::uint32_t, CachedEntity> cached_entities;
  MessageHistory<std::vector<U32Pair>> attribute_history{MAX_ATTRIBUTE_HISTORY};
  MessageHistory<std::vector<std::uint32_t>> data_history{MAX_DATA_HISTORY};

  bool caches(std::uint8_t kind, std::uint16_t id) const;
};

constexpr std::uint32_t entity_key(std::uint8_t kind, std::uint16_t id) {
  return (static_cast<std::uint32_t>(kind) << 16) | id;
}

// How many requests one member had forwarded in the current second.
struct RequestWindow {
  std::uint64_t window_start_us = 0;
  std::uint32_t count = 0;
};

// Whether an entity request goes to the requester's host, and which host that is.
struct RequestDecision {
  bool forward = false;
  std::uint8_t host = 0;
  bool operator==(const RequestDecision&) const = default;
};

// What a member that starts following a host catches up with: newest first.
struct HostReplay {
  std::vector<EntityAttributes> attributes;
  std::vector<EntityData> data;  // with id 0
};

// Before a live host message goes to a member: drops queued (replayed) messages of the same
// kind for the same entity, so a replayed value can't arrive after the live one. Other
// events leave the queue as it is.
void supersede_queued(std::deque<ReliableEvent>& queue, const ReliableEvent& event);

}  // namespace orvane
