#include "orvane-net/connection.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "orvane-net/sequence.h"

namespace orvane {

namespace {

// Room left for events in a packet whose bare encoding (no events) is `bare_length`
// bytes: the event block adds its count byte.
std::size_t event_budget(std::size_t bare_length) {
  if (bare_length + 1 > MAX_PACKET_BYTES) {
    return 0;
  }
  return MAX_PACKET_BYTES - (bare_length + 1);
}

}  // namespace

Connection::Connection(std::uint32_t token) : token_(token) {}

void Connection::promote() {
  while (in_flight_.size() < MAX_IN_FLIGHT) {
    std::deque<ReliableEvent>& from = !pending_priority_.empty() ? pending_priority_ : pending_ordinary_;
    if (from.empty()) return;
    // Encoded once, here: every packet that carries the event until its acknowledgement
    // measures and copies these bytes.
    in_flight_entries_.push_back(encode_event_entry(next_event_id_, from.front()));
    in_flight_.emplace_back(next_event_id_, std::move(from.front()));
    from.pop_front();
    next_event_id_ = sequence_add(next_event_id_, 1);
  }
}

void Connection::queue_event(ReliableEvent event) {
  if (held_events() >= MAX_HELD_EVENTS) {
    overflowed_ = true;
    return;
  }
  if (is_priority(event)) {
    pending_priority_.push_back(std::move(event));
  } else {
    pending_ordinary_.push_back(std::move(event));
  }
  promote();
}

std::deque<ReliableEvent> Connection::pending() const {
  std::deque<ReliableEvent> waiting(pending_priority_.begin(), pending_priority_.end());
  waiting.insert(waiting.end(), pending_ordinary_.begin(), pending_ordinary_.end());
  return waiting;
}

Packet Connection::build_packet(Body body) {
  Packet packet;
  packet.seq = next_seq_;
  next_seq_ = sequence_add(next_seq_, 1);
  if (remote_known_) {
    packet.ack = remote_seq_;
    packet.ack_bits = ack_bits_;
  } else {
    packet.ack = NO_ACK;
    packet.ack_bits = 0;
  }
  packet.token = token_;
  packet.body = std::move(body);

  auto bare = encode_packet(packet);
  std::size_t budget = bare ? event_budget(bare->size()) : 0;

  SentSlot& slot = sent_[packet.seq % SENT_SLOTS];
  slot = SentSlot{};
  std::array<const std::vector<std::uint8_t>*, MAX_IN_FLIGHT> entries{};
  for (std::size_t i = 0; i < in_flight_.size(); ++i) {
    // The entry holds the event's id, length and payload: what the event adds to the block.
    const std::vector<std::uint8_t>& entry = in_flight_entries_[i];
    if (entry.size() > budget) {
      // Events go out as a prefix of the in-flight queue: one that does not fit holds
      // back every later one, so acknowledgements always free the oldest first.
      break;
    }
    packet.events.push_back(in_flight_[i]);
    entries[slot.count] = &entry;
    slot.ids[slot.count] = in_flight_[i].first;
    ++slot.count;
    budget -= entry.size();
  }
  slot.seq = packet.seq;
  slot.pending = true;
  if (bare) {
    packet.built = std::make_shared<const std::vector<std::uint8_t>>(
        slot.count == 0 ? std::move(*bare) : join_event_entries(*bare, std::span(entries.data(), slot.count)));
  }
  return packet;
}

void Connection::acknowledge(std::uint16_t seq) {
  SentSlot& slot = sent_[seq % SENT_SLOTS];
  if (!slot.pending || slot.seq != seq) {
    return;
  }
  slot.pending = false;
  const auto carried = std::span<const std::uint16_t>(slot.ids.data(), slot.count);
  // Removes the carried events and their encodings together; the rest keep their order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < in_flight_.size(); ++i) {
    if (std::find(carried.begin(), carried.end(), in_flight_[i].first) != carried.end()) continue;
    if (kept != i) {
      in_flight_[kept] = std::move(in_flight_[i]);
      in_flight_entries_[kept] = std::move(in_flight_entries_[i]);
    }
    ++kept;
  }
  in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(kept), in_flight_.end());
  in_flight_entries_.erase(in_flight_entries_.begin() + static_cast<std::ptrdiff_t>(kept), in_flight_entries_.end());
}

std::optional<Received> Connection::receive(Packet packet) {
  // Acknowledgements count even when the packet itself turns out stale.
  acknowledge(packet.ack);
  for (std::uint32_t j = 0; j < ACK_WINDOW; ++j) {
    if ((packet.ack_bits >> j) & 1U) {
      acknowledge(static_cast<std::uint16_t>(packet.ack - 1 - j));
    }
  }
  promote();

  bool newest = false;
  const std::uint16_t s = packet.seq;
  if (!remote_known_) {
    remote_known_ = true;
    remote_seq_ = s;
    ack_bits_ = 0;
    newest = true;
  } else {
    const std::int16_t d = sequence_difference(s, remote_seq_);
    if (d > 0) {
      ack_bits_ = advance_ack_bits(ack_bits_, static_cast<std::uint32_t>(d));
      remote_seq_ = s;
      newest = true;
    } else if (d == 0) {
      return std::nullopt;
    } else {
      const std::uint16_t back = sequence_distance(remote_seq_, s);
      if (back > ACK_WINDOW) {
        return std::nullopt;
      }
      const std::uint32_t bit = std::uint32_t{1} << (back - 1);
      if (ack_bits_ & bit) {
        return std::nullopt;
      }
      ack_bits_ |= bit;
    }
  }

  for (auto& [id, event] : packet.events) {
    if (sequence_distance(id, next_expected_) >= DELIVERY_WINDOW) {
      continue;  // delivered already, or too far ahead to hold
    }
    received_.try_emplace(id, std::move(event));
  }

  Received result;
  for (auto it = received_.find(next_expected_); it != received_.end(); it = received_.find(next_expected_)) {
    result.events.push_back(std::move(it->second));
    received_.erase(it);
    next_expected_ = sequence_add(next_expected_, 1);
  }
  result.body = std::move(packet.body);
  result.newest = newest;
  return result;
}

Connection Connection::starting_at(std::uint32_t token, std::uint16_t seq, std::uint16_t event_id,
                                   std::uint16_t expected) {
  Connection connection(token);
  connection.next_seq_ = seq;
  connection.next_event_id_ = event_id;
  connection.next_expected_ = expected;
  return connection;
}

}  // namespace orvane
