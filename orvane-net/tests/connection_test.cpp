/*
 * Checks the sequence number helpers and then Connection, one rule at a time and without a
 * network. A test queues events, builds packets and plays the peer by handing receive a packet
 * made with peer_packet, whose ack is often the seq of a packet just built. Event ids, packet
 * sequence numbers and the small tags inside events are separate numberings that often hold
 * similar values, so watch which one an expectation is about.
 */
#include "orvane-net/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "orvane-net/sequence.h"
#include "orvane-net/tests/helpers.h"

namespace orvane {
namespace {

// The two makers give events of an ordinary and a priority kind; the tag n only makes one event
// distinguishable from another.
ReliableEvent ordinary(std::uint8_t n) { return RosterRemove{n}; }
ReliableEvent priority(std::uint8_t n) { return Death{n}; }

std::vector<std::uint16_t> in_flight_ids(const Connection& c) {
  std::vector<std::uint16_t> ids;
  for (const auto& entry : c.in_flight()) {
    ids.push_back(entry.first);
  }
  return ids;
}

std::vector<std::uint16_t> packet_ids(const Packet& p) {
  std::vector<std::uint16_t> ids;
  for (const auto& entry : p.events) {
    ids.push_back(entry.first);
  }
  return ids;
}

// A packet from the peer.
Packet peer_packet(std::uint16_t seq, std::uint16_t ack = Connection::NO_ACK, std::uint32_t ack_bits = 0,
                   std::vector<NumberedEvent> events = {}) {
  Packet p;
  // Matches the connections made with token 7, but StampsPackets feeds the same packets to a
  // connection with another token and expects them to be accepted, so receive is not expected to
  // compare tokens.
  p.token = 7;
  p.seq = seq;
  p.ack = ack;
  p.ack_bits = ack_bits;
  p.events = std::move(events);
  return p;
}

TEST(SequenceHelpers, CompareAcrossTheWrap) {
  struct Case {
    std::uint16_t a, b;
    bool greater;
    std::int16_t difference;
  };
  // The difference is taken in 16 bits and read as signed: 100 against 65500 is 36 steps to the
  // wrap plus 100, so 136. At exactly half the range, 32768 against 0, the result is -32768 and
  // the number counts as behind.
  const Case cases[] = {
      {1, 0, true, 1},  {0, 1, false, -1},       {0, 65535, true, 1},       {65535, 0, false, -1},
      {5, 5, false, 0}, {32767, 0, true, 32767}, {32768, 0, false, -32768}, {100, 65500, true, 136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(sequence_greater_than(c.a, c.b), c.greater);
    EXPECT_EQ(sequence_less_than(c.b, c.a), c.greater);
    EXPECT_EQ(sequence_difference(c.a, c.b), c.difference);
  }
  EXPECT_EQ(sequence_distance(2, 65534), 4);
  EXPECT_EQ(sequence_add(65535, 1), 0);
}

TEST(SequenceHelpers, AckBitsShiftWithoutOverflow) {
  struct Case {
    std::uint32_t bits, ahead, expected;
  };
  // Moving ahead shifts the old bits and sets bit ahead - 1 for the previous newest packet: 0x1
  // moved by 2 gives 0x4 plus 0x2, so 0x6. At 32 only that new bit survives, and beyond it nothing
  // does. Shifting a 32-bit value by 32 or more is undefined in C++, so these distances need their
  // own handling.
  const Case cases[] = {
      {0, 1, 0x1},
      {0, 2, 0x2},
      {0x1, 2, 0x6},
      {0xFFFFFFFF, 1, 0xFFFFFFFF},
      {0xFFFFFFFF, 31, 0xC0000000},
      {0xFFFFFFFF, 32, 0x80000000},
      {0xFFFFFFFF, 33, 0},
      {0x5, 40000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " ahead " << c.ahead);
    EXPECT_EQ(advance_ack_bits(c.bits, c.ahead), c.expected);
  }
}

TEST(Connection, KeepsEightEventsInFlightAndAPriorityEventOvertakesTheWaitingOnes) {
  Connection c(7);
  for (std::uint8_t n = 0; n < 10; ++n) {
    c.queue_event(ordinary(n));
  }
  // Events enter flight as soon as they are queued while there is room, and get their ids at that
  // moment; the ninth and tenth wait without an id.
  EXPECT_EQ(in_flight_ids(c), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.in_flight()[7].second, ordinary(7));
  EXPECT_EQ(c.pending(), (std::deque<ReliableEvent>{ordinary(8), ordinary(9)}));

  // Overtaking is possible only among waiting events, since ids fix the delivery order. The
  // priority event therefore goes ahead of 8 and 9 but stays behind the eight in flight.
  c.queue_event(priority(1));
  EXPECT_EQ(c.pending(), (std::deque<ReliableEvent>{priority(1), ordinary(8), ordinary(9)}));
  EXPECT_EQ(c.held_events(), 11u);

  const Packet sent = c.build_packet(Empty{});
  EXPECT_EQ(packet_ids(sent), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(c.receive(peer_packet(0, sent.seq)));
  // The acknowledgement empties the flight, and receive itself moves the three waiting events up,
  // so the priority event takes id 8.
  ASSERT_EQ(c.in_flight().size(), 3u);
  EXPECT_EQ(c.in_flight()[0], NumberedEvent(8, priority(1)));
  EXPECT_EQ(c.in_flight()[1], NumberedEvent(9, ordinary(8)));
  EXPECT_EQ(c.in_flight()[2], NumberedEvent(10, ordinary(9)));
  EXPECT_TRUE(c.pending().empty());
}

TEST(Connection, PriorityEventsKeepTheirOrderBehindEarlierPriorityEvents) {
  Connection c(7);
  // Fills the flight first, so that each later event has to wait and its place in the queue can be
  // seen.
  for (std::uint8_t n = 0; n < 8; ++n) {
    c.queue_event(ordinary(n));
  }
  c.queue_event(priority(1));
  c.queue_event(priority(2));
  c.queue_event(ordinary(101));
  c.queue_event(ordinary(102));
  c.queue_event(priority(3));
  EXPECT_EQ(c.pending(),
            (std::deque<ReliableEvent>{priority(1), priority(2), priority(3), ordinary(101), ordinary(102)}));
}

TEST(Connection, APeerThatFallsTooFarBehindOverflowsInsteadOfHoldingMore) {
  Connection c(7);
  // Mixed kinds, so both waiting queues fill.
  for (std::size_t n = 0; n < Connection::MAX_HELD_EVENTS; ++n) {
    const auto tag = static_cast<std::uint8_t>(n);
    c.queue_event(n % 3 == 0 ? priority(tag) : ordinary(tag));
  }
  EXPECT_EQ(c.held_events(), Connection::MAX_HELD_EVENTS);
  EXPECT_FALSE(c.overflowed());
  // A copy, taken to show below that a refused event neither displaces nor reorders what was
  // already waiting.
  const std::deque<ReliableEvent> waiting = c.pending();

  // Neither an urgent nor an ordinary event finds room, and what was held stays as it was.
  c.queue_event(priority(200));
  c.queue_event(ordinary(201));
  EXPECT_TRUE(c.overflowed());
  EXPECT_EQ(c.held_events(), Connection::MAX_HELD_EVENTS);
  EXPECT_EQ(c.pending(), waiting);

  // Acknowledgements make room again, but a stream that lost an event stays overflowed.
  ASSERT_TRUE(c.receive(peer_packet(0, c.build_packet(Empty{}).seq)));
  // The empty body leaves room for the whole flight, so one acknowledgement frees MAX_IN_FLIGHT
  // events. Waiting events that move up are still held and do not change the count, and the two
  // refused events do not come back.
  EXPECT_EQ(c.held_events(), Connection::MAX_HELD_EVENTS - Connection::MAX_IN_FLIGHT);
  EXPECT_TRUE(c.overflowed());
}

TEST(Connection, UrgentEventsBehindALongOrdinaryQueueAllGoFirstInTheirOwnOrder) {
  Connection c(7);
  for (std::uint8_t n = 0; n < 8; ++n) c.queue_event(ordinary(n));
  for (std::uint8_t n = 0; n < 200; ++n) c.queue_event(ordinary(n));
  for (std::uint8_t n = 0; n < 100; ++n) c.queue_event(priority(n));
  // With the flight full, the 300 later events all wait. The 100 priority ones were queued last,
  // yet must come out first and in the order they were queued.
  const std::deque<ReliableEvent> waiting = c.pending();
  ASSERT_EQ(waiting.size(), 300u);
  for (std::uint8_t n = 0; n < 100; ++n) EXPECT_EQ(waiting[n], priority(n));
  for (std::uint8_t n = 0; n < 200; ++n) EXPECT_EQ(waiting[100 + n], ordinary(n));
}

TEST(Connection, StampsPacketsWithTokenSequenceAndWhatWasReceived) {
  Connection c(0xABCD1234);
  const Packet first = c.build_packet(Empty{});
  EXPECT_EQ(first.token, 0xABCD1234u);
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(first.ack, 0xFFFF);
  EXPECT_EQ(first.ack_bits, 0u);
  EXPECT_TRUE(first.events.empty());
  // Each build uses up a sequence number, even when the packet carries no events.
  EXPECT_EQ(c.build_packet(Empty{}).seq, 1);

  EXPECT_FALSE(c.remote_known());
  ASSERT_TRUE(c.receive(peer_packet(40)));
  ASSERT_TRUE(c.receive(peer_packet(42)));
  EXPECT_TRUE(c.remote_known());
  const Packet third = c.build_packet(PingRequest{9});
  EXPECT_EQ(third.seq, 2);
  EXPECT_EQ(third.ack, 42);
  // Bit i stands for packet ack - 1 - i. With 42 newest, 40 is 42 - 1 - 1 and sets bit 1; bit 0
  // stays clear because 41 did not arrive.
  EXPECT_EQ(third.ack_bits, 0x2u);
  EXPECT_EQ(third.body, Body(PingRequest{9}));
}

TEST(Connection, AttachesOnlyTheLeadingEventsThatFitTheBudget) {
  // A 46-byte chat line (cost 50 with its id and length) ahead of a 2-byte event (cost 6).
  const ReliableEvent chat = ChatLine{0, std::string(43, 'c')};
  std::vector<std::uint8_t> encoded;
  encode_event(encoded, chat);
  ASSERT_EQ(encoded.size(), 46u);

  struct Case {
    std::size_t bare_bytes;
    std::size_t attached;
  };
  // The budget is 1200 less the bare packet and one count byte: 1200 - 1149 - 1 = 50. An event
  // costs its encoded bytes plus 4, so 50 for the chat line and 6 for the other. In the first row
  // the small event would fit into 49 by itself, but attaching stops at the first event that does
  // not fit.
  const Case cases[] = {
      {1150, 0},  // budget 49: the chat line does not fit, nor anything behind it
      {1149, 1},  // budget 50: exactly the chat line
      {1144, 1},  // budget 55: one byte short of both
      {1143, 2},  // budget 56: both
      {1199, 0},  // budget 0
      {1200, 0},  // no room even for the count byte
      {1250, 0},  // the body alone is too big to send
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "bare packet of " << k.bare_bytes << " bytes");
    Connection c(7);
    c.queue_event(chat);
    c.queue_event(ordinary(3));
    const Welcome body = test::welcome_of_size(k.bare_bytes);
    const Packet p = c.build_packet(body);
    EXPECT_EQ(p.body, Body(body));
    ASSERT_EQ(p.events.size(), k.attached);
    if (k.attached > 0) {
      const auto bytes = encode_packet(p);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_LE(bytes->size(), MAX_PACKET_BYTES);
    }
    // The acknowledgement of this packet frees only what it carried.
    ASSERT_TRUE(c.receive(peer_packet(0, p.seq)));
    // Both events are in flight, but only those in the acknowledged packet are freed: with a bare
    // size of 1149 the chat line goes and the small event stays held.
    EXPECT_EQ(c.held_events(), 2 - k.attached);
  }
}

// The bytes a built packet goes out as are the codec's bytes for that packet, whatever it
// carries: each in-flight event is encoded once and its bytes reused until acknowledged.
TEST(Connection, ABuiltPacketGoesOutAsTheBytesTheCodecWritesForIt) {
  Connection c(7);
  // An ASSERT failing in here leaves only the lambda, so the rest of the test still runs. The null
  // check must come before the comparison, which dereferences built.
  const auto check = [](const Packet& p, std::size_t events) {
    EXPECT_EQ(p.events.size(), events);
    const auto fresh = encode_packet(p);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_NE(p.built, nullptr);
    EXPECT_EQ(*p.built, *fresh);
  };
  {
    SCOPED_TRACE("nothing in flight");
    check(c.build_packet(Empty{}), 0);
  }
  c.queue_event(ChatLine{0, "welcome aboard"});
  c.queue_event(Shot{2, 1.5, -2.5, 3.0, 0.1f, 0.2f, 0.3f, 99});
  c.queue_event(PlayerAttributes{2, {{1, 2}, {3, 4}}});
  const Packet three = c.build_packet(State{5, PlayerState{}});
  {
    SCOPED_TRACE("three events of different kinds");
    check(three, 3);
  }
  // The first three are still unacknowledged, so five of these join them with ids 3 to 7 and the
  // last two wait.
  for (std::uint8_t n = 0; n < 7; ++n) c.queue_event(ordinary(n));
  {
    // The four chosen events cost 21 + 46 + 23 + 6 = 96 of the 99 bytes; one more roster removal
    // would need 102.
    SCOPED_TRACE("a large body leaves room for some of the eight in flight");
    // Budget 99: the chat line (21), the shot (46), the attributes (23) and one roster
    // removal (6) of the eight.
    check(c.build_packet(test::welcome_of_size(1100)), 4);
    SCOPED_TRACE("an ordinary body takes all eight");
    check(c.build_packet(Empty{}), 8);
  }
  {
    SCOPED_TRACE("after the first three were acknowledged and the waiting two moved up");
    // Acknowledges the packet built before the seven removals were queued, so it frees ids 0 to 2
    // only, although later packets carried more. Ids 8 and 9 then move up, which makes seven in
    // flight.
    ASSERT_TRUE(c.receive(peer_packet(0, three.seq)));
    ASSERT_EQ(in_flight_ids(c), (std::vector<std::uint16_t>{3, 4, 5, 6, 7, 8, 9}));
    const Packet rest = c.build_packet(Empty{});
    // With the front of the flight gone, the kept bytes must still belong to the right events; a
    // mismatch would show as a difference from the fresh encoding.
    check(rest, 7);
    EXPECT_EQ(packet_ids(rest), in_flight_ids(c));
  }
  {
    SCOPED_TRACE("a body that fills the packet alone");
    // A body of exactly the maximum size is still built and sendable, just without events.
    check(c.build_packet(test::welcome_of_size(MAX_PACKET_BYTES)), 0);
  }
  // A body too big to send leaves nothing built: sending it reports the codec's error.
  const Packet too_big = c.build_packet(test::welcome_of_size(1250));
  EXPECT_EQ(too_big.built, nullptr);
  EXPECT_FALSE(encode_packet(too_big).has_value());
}

TEST(Connection, AnAcknowledgementFreesExactlyTheEventsOfThatPacket) {
  Connection c(7);
  // Moves the packet sequence on to 5 while event ids still start at 0, so mixing up the two
  // numberings would fail the test.
  for (int i = 0; i < 5; ++i) {
    c.build_packet(Empty{});  // packets 0 to 4 carry nothing
  }
  for (std::uint8_t n = 0; n < 3; ++n) {
    c.queue_event(ordinary(n));
  }
  const Packet five = c.build_packet(Empty{});
  ASSERT_EQ(five.seq, 5);
  ASSERT_EQ(packet_ids(five), (std::vector<std::uint16_t>{0, 1, 2}));
  // Queued after packet 5 was built, so these two are in flight but not among the events its
  // acknowledgement may free.
  c.queue_event(ordinary(3));
  c.queue_event(ordinary(4));

  // 261 shares slot 5 with packet 5 but is not packet 5.
  ASSERT_TRUE(c.receive(peer_packet(0, 261)));
  // Looking only at the slot, without comparing the full sequence number, would have freed ids 0
  // to 2 here.
  EXPECT_EQ(in_flight_ids(c), (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));

  ASSERT_TRUE(c.receive(peer_packet(1, 5)));
  EXPECT_EQ(in_flight_ids(c), (std::vector<std::uint16_t>{3, 4}));

  // Acknowledging the same packet again must be harmless, as a peer repeats its ack in each packet
  // until something newer arrives.
  ASSERT_TRUE(c.receive(peer_packet(2, 5)));
  EXPECT_EQ(in_flight_ids(c), (std::vector<std::uint16_t>{3, 4}));
}

TEST(Connection, AnAcknowledgementBitFreesThePacketItNames) {
  Connection c(7);
  c.queue_event(ordinary(0));
  c.build_packet(Empty{});  // 0 carries id 0
  // Unacknowledged events go out again in later packets, so packet 1 carries both ids.
  // Acknowledging it alone empties the flight, although packets 0 and 2 are not acknowledged.
  c.queue_event(ordinary(1));
  c.build_packet(Empty{});  // 1 carries ids 0, 1
  c.build_packet(Empty{});  // 2 carries ids 0, 1
  // ack 3 (never sent) with bit 1: packet 3 - 1 - 1 = 1.
  ASSERT_TRUE(c.receive(peer_packet(0, 3, 0x2)));
  EXPECT_TRUE(c.in_flight().empty());
}

TEST(Connection, AcceptsSequenceNumbersWithinTheWindowOnce) {
  struct Step {
    std::uint16_t seq;
    bool accepted;
    bool newest;
    std::uint16_t remote_seq;
    std::uint32_t ack_bits;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // The expected bits follow the same rule as in packets: bit i is remote_seq - 1 - i. With 100
  // newest, 68 is 32 back and sets bit 31, while 67 is one too old. Across the wrap, 65534 is 2
  // behind 0 and sets bit 1, and 65500 is 36 behind and refused. A first packet is accepted at
  // whatever number it has and sets no bits.
  const Scenario scenarios[] = {
      {"ahead, behind and duplicate",
       {{10, true, true, 10, 0},
        {12, true, true, 12, 0x2},
        {11, true, false, 12, 0x3},
        {11, false, false, 12, 0x3},
        {12, false, false, 12, 0x3}}},
      {"the window is 32 back",
       {{100, true, true, 100, 0},
        {67, false, false, 100, 0},
        {68, true, false, 100, 0x80000000},
        {68, false, false, 100, 0x80000000}}},
      {"a jump of 32 keeps only the old newest, more forgets it",
       {{0, true, true, 0, 0}, {32, true, true, 32, 0x80000000}, {65, true, true, 65, 0}}},
      {"wrap from 65535 to 0",
       {{65535, true, true, 65535, 0},
        {0, true, true, 0, 0x1},
        {65534, true, false, 0, 0x3},
        {65500, false, false, 0, 0x3}}},
      {"half the number space ahead counts as behind", {{0, true, true, 0, 0}, {32768, false, false, 0, 0}}},
  };
  for (const auto& scenario : scenarios) {
    // A fresh connection for each scenario, since the first packet received decides where the
    // window starts.
    Connection c(7);
    for (const auto& step : scenario.steps) {
      SCOPED_TRACE(testing::Message() << scenario.name << ": seq " << step.seq);
      const auto got = c.receive(peer_packet(step.seq));
      ASSERT_EQ(got.has_value(), step.accepted);
      if (got) {
        EXPECT_EQ(got->newest, step.newest);
      }
      // Checked after refused packets too: they must leave the newest number and the bits as they
      // were.
      EXPECT_EQ(c.remote_seq(), step.remote_seq);
      EXPECT_EQ(c.ack_bits(), step.ack_bits);
    }
  }
}

TEST(Connection, DeliversEventsInIdOrderOnceWithinTheWindow) {
  Connection c(7);
  // The ids are deliberately out of order within the packet; delivery goes by id, not by position.
  auto got = c.receive(peer_packet(0, Connection::NO_ACK, 0, {{2, ordinary(2)}, {0, ordinary(0)}, {1, ordinary(1)}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->events, (std::vector<ReliableEvent>{ordinary(0), ordinary(1), ordinary(2)}));
  EXPECT_EQ(c.next_expected(), 3);

  // Already delivered, too far ahead, and the last id that may wait.
  got =
      c.receive(peer_packet(1, Connection::NO_ACK, 0, {{2, ordinary(22)}, {1027, ordinary(99)}, {1026, ordinary(98)}}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->events.empty());
  // With 3 expected next, an id may wait if it is less than 1024 ahead: 1026 is 1023 ahead and is
  // kept, 1027 is 1024 ahead and is dropped. Id 2 is behind and is ignored.
  EXPECT_EQ(c.held_back(), 1u);

  // The first copy of an id stays; the gap closes and everything waiting comes out.
  got = c.receive(peer_packet(2, Connection::NO_ACK, 0, {{4, ordinary(4)}}));
  ASSERT_TRUE(got);
  got = c.receive(peer_packet(3, Connection::NO_ACK, 0, {{4, ordinary(44)}, {3, ordinary(3)}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->events, (std::vector<ReliableEvent>{ordinary(3), ordinary(4)}));
  EXPECT_EQ(c.next_expected(), 5);
  EXPECT_EQ(c.held_back(), 1u);  // 1026 still waits
}

TEST(Connection, OlderPacketsStillDeliverTheirEvents) {
  Connection c(7);
  // Accepted, but id 1 has to wait because id 0 has not arrived.
  ASSERT_TRUE(c.receive(peer_packet(5, Connection::NO_ACK, 0, {{1, ordinary(1)}})));
  const auto got = c.receive(peer_packet(4, Connection::NO_ACK, 0, {{0, ordinary(0)}}));
  ASSERT_TRUE(got);
  // newest speaks only of the packet's sequence number. Packet 4 is older than 5, yet it brings
  // the missing id 0 and so releases both events.
  EXPECT_FALSE(got->newest);
  EXPECT_EQ(got->events, (std::vector<ReliableEvent>{ordinary(0), ordinary(1)}));
}

TEST(Connection, ADuplicatePacketAcknowledgesButDeliversNothing) {
  Connection c(7);
  c.queue_event(ordinary(1));
  const Packet sent = c.build_packet(Empty{});
  auto got = c.receive(peer_packet(3, Connection::NO_ACK, 0, {{0, ordinary(9)}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->events.size(), 1u);
  EXPECT_EQ(c.held_events(), 1u);

  // Repeats sequence number 3 but now acknowledges the sent packet, which makes the effect
  // visible. receive returns nothing, yet the held event is freed, so an empty result does not
  // mean that the connection is unchanged.
  got = c.receive(peer_packet(3, sent.seq, 0, {{0, ordinary(9)}}));
  EXPECT_FALSE(got);
  EXPECT_EQ(c.held_events(), 0u);
}

}  // namespace
}  // namespace orvane
