// Packets against byte vectors written from the wire tables, and round trips of every body.
#include "orvane-proto/packet.h"

#include <gtest/gtest.h>

#include "samples.h"
#include "wire_bytes.h"

namespace orvane {
namespace {

using test::Bytes;
using test::Wire;

// Decodes `bytes` to `expected` and encodes `expected` back to `bytes`.
void expect_wire_form(const Bytes& bytes, const Packet& expected) {
  // Both directions are held against the same hand-written bytes, because a plain round trip would
  // miss a mistake that encoder and decoder share. A failed ASSERT leaves only this helper, which
  // is enough to keep the dereference below from touching an empty result.
  auto decoded = decode_packet(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, expected);
  auto encoded = encode_packet(expected);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(*encoded, bytes);
}

TEST(PacketWire, HelloCarriesNameProofVersionAndDigest) {
  Bytes bytes = Wire{}
                    .raw({'O', 'Z', 'V', '0', 0x00, 0x00, 0x01, 0x00})  // magic, proto 0, kind 1, flags 0
                    .raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})          // token, seq, ack, ack bits
                    .raw({0x03, 'A', 'n', 'n'})
                    .fill(32, 0x11)
                    .raw({0x00, 0x00, 0x01, 0x00, 0x61, 0x00})  // 0.1.97
                    .fill(32, 0xAB);
  // Checks the hand-written vector itself before the codec sees it: header, name with its length
  // byte, proof, version and digest make 94 bytes.
  ASSERT_EQ(bytes.size(), 20u + 4 + 32 + 6 + 32);
  Hello hello;
  hello.name = "Ann";
  hello.proof.fill(0x11);
  hello.version = {0, 1, 97};
  hello.exe_sha256.fill(0xAB);
  Packet packet;
  packet.body = hello;
  expect_wire_form(bytes, packet);
}

// The token and the 64-bit value have a different number in each byte, so a wrong byte order
// shows. Each roster entry is an id, a length byte and the name.
TEST(PacketWire, WelcomeCarriesTheRoster) {
  Bytes bytes = Wire{}
                    .raw({'O', 'Z', 'V', '0', 0x00, 0x00, 0x03, 0x00})
                    .raw({0x04, 0x03, 0x02, 0x01})  // token 0x01020304
                    .raw({0x05, 0x00})              // seq 5
                    .raw({0xFF, 0xFF})              // ack: nothing received
                    .raw({0x00, 0x00, 0x00, 0x80})  // ack bits: bit 31
                    .raw({0x07, 0x14})              // id 7, tick rate 20
                    .raw({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})
                    .raw({0x02, 0x01, 0x02, 'B', 'o', 0x03, 0x02, 'C', 'y'});
  Packet packet;
  packet.token = 0x01020304;
  packet.seq = 5;
  packet.ack = 0xFFFF;
  packet.ack_bits = 0x80000000u;
  packet.body = Welcome{7, 20, 0x0102030405060708ull, {{1, "Bo"}, {3, "Cy"}}};
  expect_wire_form(bytes, packet);
}

TEST(PacketWire, PingReplyHasKindTen) {
  Bytes bytes = Wire{}
                    .raw({'O', 'Z', 'V', '0', 0x00, 0x00, 0x0A, 0x00})
                    .fill(12, 0)
                    .raw({0x2A, 0, 0, 0, 0, 0, 0, 0})      // echo 42
                    .raw({0xE8, 0x03, 0, 0, 0, 0, 0, 0});  // server time 1000
  Packet packet;
  packet.body = PingReply{42, 1000};
  expect_wire_form(bytes, packet);
  // The kinds are compared with plain numbers because they travel in the header: renumbering a
  // body type would still pass a round trip but change the wire form.
  EXPECT_EQ(body_kind(PingReply{}), 10);
  EXPECT_EQ(body_kind(Empty{}), 8);
  EXPECT_EQ(body_kind(Bye{}), 9);
}

// Each event is a 16-bit id, a 16-bit length and the payload. The length counts the wire id byte
// too: Damage has 07, 02, 03 and 300 as 2C 01, which makes 5.
TEST(PacketWire, EventBlockCarriesIdsLengthsAndPayloadsInOrder) {
  Bytes bytes = Wire{}
                    .raw({'O', 'Z', 'V', '0', 0x00, 0x00, 0x08, 0x01})  // Empty, flags: event block
                    .fill(12, 0)
                    .raw({0x02})                                                  // two events
                    .raw({0x07, 0x00, 0x05, 0x00, 0x07, 0x02, 0x03, 0x2C, 0x01})  // id 7: Damage 2 -> 3, 300
                    .raw({0x08, 0x00, 0x03, 0x00, 0x09, 0x58, 0x02});             // id 8: ClockSync 600
  Packet packet;
  packet.events = {{7, Damage{2, 3, 300}}, {8, ClockSync{600}}};
  packet.body = Empty{};
  expect_wire_form(bytes, packet);
}

TEST(PacketWire, FlagBitsOtherThanTheEventBlockAreIgnored) {
  // 0xFE sets every flag except bit 0, the one that announces an event block. The decoder reads no
  // events, and encoding again gives 0x00, so the ignored bits are not carried along.
  auto decoded = decode_packet(Wire{}.header(8, 0xFE));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->events.empty());
  EXPECT_EQ(decoded->body, Body{Empty{}});
  EXPECT_EQ(encode_packet(*decoded).value(), Bytes(Wire{}.header(8, 0x00)));
}

// A valid packet of `size` bytes (around 1200): twelve ambient entities (729 body bytes)
// behind the largest NetEvent (294 block bytes) and a ChatLine whose text fills the rest.
Packet packet_of_size(std::size_t size) {
  // The text length is what remains after the 20-byte header, the body, the event count byte, the
  // NetEvent and 7 bytes of ChatLine overhead (4 for id and length, 3 for the payload without
  // text). For 1200 that is 149 characters. A size below 1051 would wrap the unsigned subtraction
  // into a huge length.
  Packet packet;
  Ambient ambient{1, {}};
  for (std::uint16_t i = 0; i < 12; ++i) ambient.entities.push_back(test::sample_entity(i));
  packet.body = ambient;
  packet.events.push_back({1, NetEvent{std::string(32, 'n'), std::string(255, 'p')}});
  packet.events.push_back({2, ChatLine{1, std::string(size - 20 - 729 - 1 - 294 - 7, 't')}});
  return packet;
}

TEST(PacketLimits, ADatagramOfExactly1200BytesDecodes) {
  auto bytes = encode_packet(packet_of_size(1200));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  ASSERT_EQ(bytes->size(), 1200u);
  auto decoded = decode_packet(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, packet_of_size(1200));
}

TEST(PacketLimits, EncodingRefusesMoreThanEightEventsAndOversizePackets) {
  // Nine Death events would need only 20 + 1 + 9 * 6 = 75 bytes, so it is the count that is
  // refused here and not the size.
  Packet nine;
  for (std::uint16_t i = 0; i < 9; ++i) nine.events.push_back({i, Death{1}});
  EXPECT_EQ(encode_packet(nine).error(), CodecError::bad_value("too many reliable events"));

  // Eight events pass the count check, so the size check decides. The error holds the full size
  // the packet would have had, 2373 bytes, and not the limit.
  Packet big;
  for (std::uint16_t i = 0; i < 8; ++i)
    big.events.push_back({i, NetEvent{std::string(32, 'n'), std::string(255, 'p')}});
  EXPECT_EQ(encode_packet(big).error(), CodecError::too_big(20 + 1 + 8 * (4 + 290)));

  // One byte over through the body alone.
  Packet over = packet_of_size(1200);
  // The ChatLine has to stay the last event of packet_of_size, or std::get throws. Its text grows
  // from 149 to 150 characters.
  std::get<ChatLine>(over.events.back().second).text += "!";
  EXPECT_EQ(to_string(encode_packet(over).error()), "TooBig(1201)");
}

TEST(PacketLimits, AmbientWritesAtMostTwelveEntities) {
  Ambient ambient{5, {}};
  for (std::uint16_t i = 0; i < 15; ++i) ambient.entities.push_back(test::sample_entity(i));
  Packet packet;
  packet.body = ambient;
  auto bytes = encode_packet(packet);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 20u + 9 + 12 * 60);
  // The count byte follows the 20-byte header and the first 8 bytes of the body.
  EXPECT_EQ((*bytes)[28], 12);
  auto decoded = decode_packet(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // Cutting the original list to twelve shows that the first twelve were kept, in order, and that
  // the last three were dropped without an error.
  ambient.entities.resize(12);
  EXPECT_EQ(std::get<Ambient>(decoded->body), ambient);
}

TEST(PacketLimits, RosterAndSnapshotListsStopAt255Entries) {
  // With empty names an entry is just an id and a zero length, so 255 of them take 510 bytes and
  // the packet, at 541 bytes, stays far below the size limit. Only the count byte's range can
  // shorten the list.
  Welcome welcome{1, 20, 0, std::vector<RosterEntry>(300, RosterEntry{4, ""})};
  Packet packet;
  packet.body = welcome;
  auto bytes = encode_packet(packet);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(bytes->size(), 20u + 11 + 255 * 2);
  EXPECT_EQ((*bytes)[30], 255);
  EXPECT_EQ(std::get<Welcome>(decode_packet(*bytes)->body).roster.size(), 255u);

  // Far too big to send, but what was measured is the count byte's 255 bare 56-byte entries.
  packet.body = Snapshot{0, std::vector<SnapshotEntry>(300, SnapshotEntry{})};
  // An entry is 3 bytes plus a bare 53-byte state. The reported size is therefore 14309, where all
  // 300 entries would have given 16829.
  EXPECT_EQ(encode_packet(packet).error(), CodecError::too_big(20 + 9 + 255 * 56));
}

TEST(PacketRoundTrip, EveryBodyHasItsWireSizeAndComesBackEqual) {
  for (const auto& [body, body_bytes] : test::sample_bodies()) {
    SCOPED_TRACE(testing::Message() << "kind " << int(body_kind(body)) << ", " << body_bytes << " bytes");
    Packet packet{0xCAFEBABE, 65535, 12, 0x0F0F0F0F, {{3, ChatLine{1, "hi"}}}, body};
    auto bytes = encode_packet(packet);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // The event block adds 10 bytes: its count, the id and length, and a payload of wire id, one
    // byte, text length and "hi".
    EXPECT_EQ(bytes->size(), 20u + 1 + 4 + 5 + body_bytes);
    EXPECT_EQ((*bytes)[6], body_kind(body));
    auto decoded = decode_packet(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, packet);
  }
}

TEST(PacketRoundTrip, DecodeBodyReadsFromTheFrontAndAdvances) {
  // The extra 0xEE shows that decode_body stops at the end of the body and leaves any further
  // bytes for its caller to judge.
  Bytes bytes = Wire{}.u64(7).u8(0xEE);
  Reader input(bytes);
  auto body = decode_body(7, input);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, Body{PingRequest{7}});
  EXPECT_EQ(input.remaining(), 1u);

  Reader short_input(std::span<const std::uint8_t>(bytes).first(5));
  EXPECT_EQ(decode_body(7, short_input).error(), CodecError::short_input());
  // A failed read leaves the reader where it was: all 5 bytes are still there.
  EXPECT_EQ(short_input.remaining(), 5u);
}

}  // namespace
}  // namespace orvane
