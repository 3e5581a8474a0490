// The reliable-UDP state between the server and one joined player's client: packet
// sequence numbers and acknowledgements, reliable event ids, resends of every
// unacknowledged event on each packet, and in-order, exactly-once delivery.
// Pure: no socket, no clock; the caller builds and hands over packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "orvane-proto/events.h"
#include "orvane-proto/packet.h"

namespace orvane {

// What one recent outgoing packet carried, kept until the peer acknowledges it.
struct SentSlot {
  std::array<std::uint16_t, MAX_EVENTS_PER_PACKET> ids{};  // the first `count` are meaningful
  std::uint16_t seq = 0;
  std::uint8_t count = 0;
  bool pending = false;  // not acknowledged yet
};

// What receive() made of a packet from the peer.
struct Received {
  std::vector<ReliableEvent> events;  // delivered now, in id order
  Body body;
  bool newest = false;  // the packet's sequence number is the newest seen from the peer
};

class Connection {
 public:
  static constexpr std::size_t MAX_IN_FLIGHT = 8;
  static constexpr std::size_t SENT_SLOTS = 256;
  // Received event ids from next_expected up to this many ahead are kept; others dropped.
  static constexpr std::uint16_t DELIVERY_WINDOW = 1024;
  // Sequence numbers within this many behind the newest are still accepted.
  static constexpr std::uint16_t ACK_WINDOW = 32;
  static constexpr std::uint16_t NO_ACK = 0xFFFF;
  // Events a connection holds (in flight and waiting) at most. A peer that falls this far
  // behind cannot keep up: further events are dropped and the connection reports itself
  // overflowed, so the owner removes the player instead of holding ever more for it.
  static constexpr std::size_t MAX_HELD_EVENTS = 1024;

  explicit Connection(std::uint32_t token);

  // Queues one reliable event for the peer: a priority event overtakes ordinary events
  // that are still waiting, never one that already has an id. Constant time. Beyond
  // MAX_HELD_EVENTS the event is dropped and the connection is overflowed for good.
  void queue_event(ReliableEvent event);

  // The next packet to the peer: stamped with the token, the next sequence number and
  // the acknowledgement of what was received, carrying the in-flight events that fit.
  Packet build_packet(Body body);

  // Processes a packet from the peer whose token and address the caller has matched:
  // its acknowledgements always; nothing else when it is a duplicate or too old.
  std::optional<Received> receive(Packet packet);

  std::uint32_t token() const { return token_; }
  // At least one packet from the peer has been accepted.
  bool remote_known() const { return remote_known_; }
  // Events not yet acknowledged: in flight plus waiting.
  std::size_t held_events() const { return in_flight_.size() + pending_priority_.size() + pending_ordinary_.size(); }
  // An event was dropped because the peer had MAX_HELD_EVENTS waiting: the stream to it is
  // broken and the player must go.
  bool overflowed() const { return overflowed_; }

  std::uint16_t next_seq() const { return next_seq_; }
  std::uint16_t remote_seq() const { return remote_seq_; }
  std::uint32_t ack_bits() const { return ack_bits_; }
  std::uint16_t next_event_id() const { return next_event_id_; }
  std::uint16_t next_expected() const { return next_expected_; }
  const std::deque<NumberedEvent>& in_flight() const { return in_flight_; }
  // The waiting events in the order they will get ids (priority ones first); a copy, for
  // inspection.
  std::deque<ReliableEvent> pending() const;
  // Events that arrived ahead of their turn.
  std::size_t held_back() const { return received_.size(); }

  // A connection whose counters start elsewhere than 0: the sequence number of its first
  // packet, the id of its first event and the first event id it expects from the peer. The
  // wire never needs it; it lets a short run go across the wrap of these counters.
  static Connection starting_at(std::uint32_t token, std::uint16_t seq, std::uint16_t event_id, std::uint16_t expected);

 private:
  void promote();
  void acknowledge(std::uint16_t seq);

  std::uint32_t token_;
  std::uint16_t next_seq_ = 0;
  bool remote_known_ = false;
  std::uint16_t remote_seq_ = 0;
  std::uint32_t ack_bits_ = 0;
  std::deque<NumberedEvent> in_flight_;
  // Each in-flight event's entry in an event block (id, length, payload), in the same order.
  std::deque<std::vector<std::uint8_t>> in_flight_entries_;
  // Waiting events: priority ones overtake every ordinary one, so they wait apart and
  // promotion takes from them first; each queue keeps its own order.
  std::deque<ReliableEvent> pending_priority_;
  std::deque<ReliableEvent> pending_ordinary_;
  bool overflowed_ = false;
  std::uint16_t next_event_id_ = 0;
  std::array<SentSlot, SENT_SLOTS> sent_{};
  std::map<std::uint16_t, ReliableEvent> received_;
  std::uint16_t next_expected_ = 0;
};

}  // namespace orvane
