#include "orvane-net/connection.h"

#include <algorithm>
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

// Bytes an event adds to the event block: its u16 id, its u16 length and its payload.
std::size_t event_cost(const ReliableEvent& event, std::vector<std::uint8_t>& scratch) {
  scratch.clear();
  encode_event(scratch, event);
  return scratch.size() + 4;
}

}  // namespace

Connection::Connection(std::uint32_t token) : token_(token) {}

void Connection::promote() {
  while (in_flight_.size() < MAX_IN_FLIGHT) {
    std::deque<ReliableEvent>& from = !pending_priority_.empty() ? pending_priority_ : pending_ordinary_;
    if (from.empty()) return;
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

  const auto bare = encode_packet(packet);
  std::size_t budget = bare ? event_budget(bare->size()) : 0;

  SentSlot& slot = sent_[packet.seq % SENT_SLOTS];
  slot = SentSlot{};
  std::vector<std::uint8_t> scratch;
  for (const auto& [id, event] : in_flight_) {
    const std::size_t cost = event_cost(event, scratch);
    if (cost > budget) {
      // Events go out as a prefix of the in-flight queue: one that does not fit holds
      // back every later one, so acknowledgements always free the oldest first.
      break;
    }
    packet.events.emplace_back(id, event);
    slot.ids[slot.count] = id;
    ++slot.count;
    budget -= cost;
  }
  slot.seq = packet.seq;
  slot.pending = true;
  return packet;
}

void Connection::acknowledge(std::uint16_t seq) {
  SentSlot& slot = sent_[seq % SENT_SLOTS];
  if (!slot.pending || slot.seq != seq) {
    return;
  }
  slot.pending = false;
  const auto carried = std::span<const std::uint16_t>(slot.ids.data(), slot.count);
  std::erase_if(in_flight_, [&carried](const NumberedEvent& entry) {
    return std::find(carried.begin(), carried.end(), entry.first) != carried.end();
  });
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
  for (auto it = received_.find(next_expected_); it != received_.end();
       it = received_.find(next_expected_)) {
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
