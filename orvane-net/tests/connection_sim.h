// Two connections talking over a channel that loses, duplicates, delays and reorders
// packets, with the checks that every event arrives once, in order, and that priority
// events overtake the ordinary ones that were waiting. The unit test runs it briefly across
// the wrap of sequence numbers and event ids; the soak program in bench/ runs it long.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane-net/connection.h"
#include "orvane-net/sequence.h"
#include "orvane-net/tests/helpers.h"

namespace orvane::sim {

// Every simulated event carries a serial number unique to its sender.
inline std::uint32_t serial_of(const ReliableEvent& event) {
  if (const auto* e = std::get_if<EntityAction>(&event)) return e->value;
  if (const auto* e = std::get_if<EntityData>(&event)) return e->words.at(0);
  if (const auto* e = std::get_if<WorldEvent>(&event)) return e->value;
  if (const auto* e = std::get_if<PlayerPairs>(&event)) return e->pairs.at(0).first;
  ADD_FAILURE() << "unexpected event kind";
  return 0;
}

struct Channel {
  double loss = 0;
  double duplicate = 0;
};

// One end: its connection and what the checks need to know about it.
struct Side {
  explicit Side(std::uint32_t token) : conn(token) {}
  // Counters that start elsewhere: this side's first packet and event, the peer's first event.
  Side(std::uint32_t token, std::uint16_t seq, std::uint16_t event_id, std::uint16_t peer_event_id)
      : conn(Connection::starting_at(token, seq, event_id, peer_event_id)), seen_next_id(event_id) {}

  Connection conn;
  std::uint32_t next_serial = 0;
  std::uint16_t seen_next_id = 0;
  std::vector<std::uint32_t> id_order;             // serials in the order they were given ids
  std::unordered_set<std::uint32_t> acknowledged;  // serials the peer acknowledged
  std::vector<std::uint32_t> delivered;            // serials delivered from the peer
  std::unordered_set<std::uint32_t> accepted;      // serials in peer packets this side accepted
  // A priority event and the ordinary events that were still waiting when it was queued.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> overtakes;
  std::uint64_t built = 0;
  bool seq_wrapped = false;       // next_seq went from 65535 to 0
  bool event_id_wrapped = false;  // next_event_id went from 65535 to 0

  // Notes the events that just got ids: they are the newest entries in flight.
  void note_new_ids() {
    const std::uint16_t fresh = sequence_distance(conn.next_event_id(), seen_next_id);
    const auto& in_flight = conn.in_flight();
    ASSERT_LE(fresh, in_flight.size());
    for (std::size_t i = in_flight.size() - fresh; i < in_flight.size(); ++i) {
      EXPECT_EQ(in_flight[i].first,
                sequence_add(seen_next_id, static_cast<std::uint16_t>(i - (in_flight.size() - fresh))));
      id_order.push_back(serial_of(in_flight[i].second));
    }
    if (conn.next_event_id() < seen_next_id) event_id_wrapped = true;
    seen_next_id = conn.next_event_id();
  }

  void queue(std::mt19937_64& rng) {
    const std::uint32_t serial = next_serial++;
    ReliableEvent event;
    switch (rng() % 4) {
      case 0:
        event = WorldEvent{1, 2, serial, 0, 0, 0};
        break;
      case 1: {
        PlayerPairs pairs{1, {}};
        pairs.pairs.resize(1 + rng() % 14, U32Pair{serial, 0});
        event = pairs;
        break;
      }
      case 2: {
        EntityData data{1, 2, {}};
        data.words.resize(1 + rng() % 40, serial);
        event = data;
        break;
      }
      default:
        event = EntityAction{1, serial, 0, 0, 0};
    }
    if (is_priority(event)) {
      std::vector<std::uint32_t> waiting;
      for (const auto& e : conn.pending()) {
        if (!is_priority(e)) waiting.push_back(serial_of(e));
      }
      overtakes.emplace_back(serial, std::move(waiting));
    }
    conn.queue_event(std::move(event));
    note_new_ids();
  }

  // The next packet; now and then one whose body leaves room for few events.
  Packet build(std::mt19937_64& rng, bool big_bodies = true) {
    Body body = Empty{};
    if (big_bodies && rng() % 20 == 0) {
      body = test::welcome_of_size(1000);
    }
    const std::uint16_t seq_before = conn.next_seq();
    Packet p = conn.build_packet(std::move(body));
    if (conn.next_seq() < seq_before) seq_wrapped = true;
    ++built;
    for (const auto& [id, event] : p.events) {
      EXPECT_FALSE(acknowledged.contains(serial_of(event))) << "resent after its acknowledgement";
    }
    // What goes out is what the codec writes for the packet, from event bytes kept in flight.
    const auto fresh = encode_packet(p);
    EXPECT_TRUE(fresh && p.built && *p.built == *fresh) << "built bytes differ from the packet";
    return p;
  }

  void take(Packet p, Side& peer) {
    std::vector<std::uint32_t> before;
    for (const auto& [id, event] : conn.in_flight()) before.push_back(serial_of(event));
    std::vector<std::uint32_t> carried;
    for (const auto& [id, event] : p.events) carried.push_back(serial_of(event));

    const auto got = conn.receive(std::move(p));
    if (got) {
      accepted.insert(carried.begin(), carried.end());
      for (const auto& e : got->events) delivered.push_back(serial_of(e));
    }
    std::vector<std::uint32_t> after;
    for (const auto& [id, event] : conn.in_flight()) after.push_back(serial_of(event));
    for (std::uint32_t serial : before) {
      if (std::find(after.begin(), after.end(), serial) == after.end()) {
        EXPECT_TRUE(peer.accepted.contains(serial)) << "acknowledged without having arrived: " << serial;
        acknowledged.insert(serial);
      }
    }
    note_new_ids();
  }
};

struct InTransit {
  bool to_b;
  std::vector<std::uint8_t> bytes;
};

inline std::uint64_t delay(std::mt19937_64& rng) {
  const auto roll = rng() % 100;
  if (roll < 90) return rng() % 4;
  if (roll < 98) return 4 + rng() % 7;
  return 30 + rng() % 11;  // late enough to fall out of the acknowledgement window
}

inline void send(std::multimap<std::uint64_t, InTransit>& wire, std::uint64_t now, const Channel& channel,
                 std::mt19937_64& rng, bool to_b, const Packet& p) {
  const auto bytes = encode_packet(p);
  ASSERT_TRUE(bytes.has_value()) << to_string(bytes.error());
  std::uniform_real_distribution<double> uniform(0, 1);
  if (uniform(rng) >= channel.loss) {
    wire.emplace(now + delay(rng), InTransit{to_b, *bytes});
  }
  if (uniform(rng) < channel.duplicate) {
    wire.emplace(now + delay(rng), InTransit{to_b, *bytes});
  }
}

inline void arrive(std::multimap<std::uint64_t, InTransit>& wire, std::uint64_t now, Side& a, Side& b) {
  while (!wire.empty() && wire.begin()->first <= now) {
    InTransit t = std::move(wire.begin()->second);
    wire.erase(wire.begin());
    auto p = decode_packet(t.bytes);
    ASSERT_TRUE(p.has_value());
    if (t.to_b) {
      b.take(std::move(*p), a);
    } else {
      a.take(std::move(*p), b);
    }
  }
}

inline void check_delivery(const Side& sender, const Side& receiver) {
  ASSERT_EQ(receiver.delivered.size(), sender.id_order.size());
  EXPECT_EQ(receiver.delivered, sender.id_order) << "delivered out of order";
  EXPECT_EQ(sender.id_order.size(), sender.next_serial) << "an event never got an id";

  std::unordered_map<std::uint32_t, std::size_t> position;
  for (std::size_t i = 0; i < receiver.delivered.size(); ++i) {
    EXPECT_TRUE(position.emplace(receiver.delivered[i], i).second) << "delivered twice";
  }
  for (const auto& [priority_serial, waiting] : sender.overtakes) {
    for (std::uint32_t ordinary_serial : waiting) {
      EXPECT_LT(position.at(priority_serial), position.at(ordinary_serial))
          << "priority event " << priority_serial << " did not overtake " << ordinary_serial;
    }
  }
}

struct Plan {
  std::uint64_t seed = 20261217;
  std::uint64_t lossy_steps = 70000;
};

// Runs the lossy exchange between two sides whose counters start where the peer's
// expect them, then lets everything still held get through over a clean channel,
// and checks delivery both ways.
inline void run(const Plan& plan, Side& a, Side& b) {
  std::mt19937_64 rng(plan.seed);
  const Channel lossy{0.2, 0.1};
  const Channel clean{0, 0};
  std::multimap<std::uint64_t, InTransit> wire;

  std::uint64_t now = 0;
  for (; now < plan.lossy_steps; ++now) {
    if (rng() % 2 == 0) {
      const auto n = 1 + rng() % 3;
      for (std::uint64_t i = 0; i < n; ++i) a.queue(rng);
    }
    if (rng() % 10 == 0) b.queue(rng);
    send(wire, now, lossy, rng, true, a.build(rng));
    send(wire, now, lossy, rng, false, b.build(rng));
    arrive(wire, now, a, b);
    if (testing::Test::HasFailure()) return;
  }
  const std::uint64_t end = now + 200000;
  while ((a.conn.held_events() > 0 || b.conn.held_events() > 0) && now < end) {
    send(wire, now, clean, rng, true, a.build(rng));
    send(wire, now, clean, rng, false, b.build(rng));
    arrive(wire, now, a, b);
    ++now;
    if (testing::Test::HasFailure()) return;
  }
  ASSERT_EQ(a.conn.held_events(), 0u);
  ASSERT_EQ(b.conn.held_events(), 0u);
  // Nothing was dropped for want of room: every queued event got its id.
  ASSERT_FALSE(a.conn.overflowed());
  ASSERT_FALSE(b.conn.overflowed());

  check_delivery(a, b);
  check_delivery(b, a);
  EXPECT_EQ(b.conn.held_back(), 0u);
  EXPECT_EQ(a.conn.held_back(), 0u);
}

}  // namespace orvane::sim
