// Malformed datagrams and the exact error each one gives, and the error texts themselves.
#include <gtest/gtest.h>

#include <sstream>

#include "orvane-proto/packet.h"
#include "samples.h"
#include "wire_bytes.h"

namespace orvane {
namespace {

using test::Bytes;
using test::Wire;

// The sizes add up to the limit exactly: 20 bytes of header, 1 of event count, 294 and 156 for the
// events with their 4-byte id and length, 9 for the u64 and entity count, and 12 times 60 for the
// entities.
Bytes valid_1200() {
  // Twelve ambient entities behind a 294-byte NetEvent and a 156-byte ChatLine.
  Wire w;
  w.header(11, 0x01).u8(2);
  Wire net;
  net.u8(30).u8(32).fill(32, 'n').u8(255).fill(255, 'p');
  Wire chat;
  chat.u8(3).u8(1).u8(149).fill(149, 't');
  w.event(1, net).event(2, chat).u64(1).u8(12);
  for (std::uint16_t i = 0; i < 12; ++i) {
    w.u16(i).u8(1).u32(5).f64(1).f64(2).f64(3).f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).f32(7).u8(9);
  }
  return w;
}

// The 28 zero bytes stand for the seven floats of `quad` and `triple`, which brings the entity to
// its 60 bytes.
Bytes ambient_entity(std::uint8_t kind) { return Wire{}.u16(1).u8(kind).u32(0).f64(0).f64(0).f64(0).fill(28, 0).u8(0); }

// A PlayerState's fixed part with the given flags and move value.
Wire state_fixed(std::uint16_t flags, std::uint8_t move) {
  Wire w;
  // These are the 53 bytes that every state has. A flag for a vehicle or an aim only announces it
  // here; the caller has to append the bytes, or leave them out to provoke Short.
  w.u16(flags).f64(1).f64(2).f64(3).f32(0).f32(0).f32(0).f32(0).u8(move).u32(0).u8(0).u8(0).u32(0);
  return w;
}

// Works on its own copy. The input must not be empty, because pop_back on an empty vector is
// undefined.
Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

// One row of the table: `what` names the case in a failure message, and `error` is the full text
// form, so both the kind of error and the value it carries are compared.
struct Malformed {
  const char* what;
  Bytes bytes;
  const char* error;
};

TEST(PacketErrors, EachMalformedDatagramGivesItsExactError) {
  // This differs from the valid datagram by one byte at the end, so TooBig(1201) rather than
  // Trailing(1) shows that the size is judged before the contents.
  Bytes too_big = valid_1200();
  too_big.push_back(0);
  // All thirteen entities are really there and the total is 809 bytes, so neither missing bytes
  // nor the datagram size can be the cause; only the count is wrong.
  Bytes ambient13 = Wire{}.header(11).u64(0).u8(13);
  for (int i = 0; i < 13; ++i) ambient13 = Wire{ambient13}.raw(ambient_entity(0));
  // The list takes 64 of the 70 pairs. The other six, at 8 bytes each, remain in the event's
  // payload and give Trailing(48).
  Bytes pairs70 = Wire{}.u8(10).u8(1).u8(70);
  for (std::uint32_t i = 0; i < 70; ++i) pairs70 = Wire{pairs70}.u32(i).u32(i);

  // Several rows have two faults and so fix the order of the checks: size before magic, magic
  // before a short header, protocol before the rest of the header, and the event block before the
  // kind. In the row with move 7 cut short, the bad value is met before the missing bytes, and the
  // first error is the one kept.
  const std::vector<Malformed> cases = {
      {"1201 bytes, whatever they hold", too_big, "TooBig(1201)"},
      {"1201 zero bytes", Bytes(1201, 0), "TooBig(1201)"},
      {"nothing", {}, "Short"},
      {"3 bytes", Wire{}.ascii("OZV"), "Short"},
      {"only the magic", Wire{}.ascii("OZV0"), "Short"},
      {"4 wrong bytes", Wire{}.ascii("OZV1"), "BadMagic"},
      {"wrong magic in a whole header", Wire{}.ascii("XZV0").fill(16, 0), "BadMagic"},
      {"wrong magic and one more byte", Wire{}.ascii("OZW0").u8(0), "BadMagic"},
      {"protocol 1 in a header cut short", Wire{}.ascii("OZV0").u16(1).u8(8), "BadProto(1)"},
      {"magic and one protocol byte", Wire{}.ascii("OZV0").u8(0), "Short"},
      {"protocol 1", Wire{}.ascii("OZV0").u16(1), "BadProto(1)"},
      {"protocol 0x0100", Wire{}.ascii("OZV0").raw({0x00, 0x01}).fill(14, 0), "BadProto(256)"},
      {"19-byte header", without_last(Wire{}.header(8)), "Short"},
      {"kind 0", Wire{}.header(0), "UnknownKind(0)"},
      {"kind 12", Wire{}.header(12), "UnknownKind(12)"},
      {"kind 255 behind a valid event", Wire{}.header(255, 1).u8(1).event(0, {28, 1}), "UnknownKind(255)"},
      {"event block judged before the kind", Wire{}.header(12, 1).u8(9), "BadValue(\"reliable count\")"},
      {"kind 0 with a short event", Wire{}.header(0, 1).u8(1).event(0, {3, 1}), "Short"},
      {"event flag and nothing after the header", Wire{}.header(8, 1), "Short"},
      {"event count 0", Wire{}.header(8, 1).u8(0), "BadValue(\"reliable count\")"},
      {"event count 9", Wire{}.header(8, 1).u8(9), "BadValue(\"reliable count\")"},
      {"event id cut off", Wire{}.header(8, 1).u8(1).u8(0), "Short"},
      {"event length cut off", Wire{}.header(8, 1).u8(1).u16(0).u8(3), "Short"},
      {"event length beyond the datagram", Wire{}.header(8, 1).u8(1).u16(0).u16(4).raw({9, 1, 0}), "Short"},
      {"empty event payload", Wire{}.header(8, 1).u8(1).event(0, {}), "Short"},
      {"event id byte 0", Wire{}.header(8, 1).u8(1).event(0, {0}), "UnknownEvent(0)"},
      {"event id byte 31", Wire{}.header(8, 1).u8(1).event(0, {31}), "UnknownEvent(31)"},
      {"event payload with two bytes left over", Wire{}.header(8, 1).u8(1).event(0, {9, 1, 0, 0xAA, 0xBB}),
       "Trailing(2)"},
      {"second event broken", Wire{}.header(8, 1).u8(2).event(0, {28, 1}).event(1, {7, 1, 2}), "Short"},
      {"70 attribute pairs where 64 are read", Wire{}.header(8, 1).u8(1).event(0, pairs70), "Trailing(48)"},
      {"trainer request with 9 arguments", Wire{}.header(8, 1).u8(1).event(0, Wire{}.u8(24).u16(1).u8(2).u8(9)),
       "BadValue(\"request args\")"},
      {"net event name of 33 bytes", Wire{}.header(8, 1).u8(1).event(0, Wire{}.u8(30).u8(33).fill(40, 'a')),
       "BadValue(\"string too long\")"},
      {"one byte after an Empty body", Wire{}.header(8).u8(0), "Trailing(1)"},
      {"one byte after a Bye body", Wire{}.header(9).u8(1).u8(0), "Trailing(1)"},
      {"ping request cut short", Wire{}.header(7).fill(7, 0), "Short"},
      {"challenge nonce cut short", Wire{}.header(2).fill(15, 0), "Short"},
      {"refuse reason 0", Wire{}.header(4).u8(0).str("x"), "BadValue(\"refuse reason\")"},
      {"refuse reason 6", Wire{}.header(4).u8(6).str("x"), "BadValue(\"refuse reason\")"},
      {"refuse text not UTF-8", Wire{}.header(4).u8(2).raw({3, 0xFF, 0xFE, 0xFD}), "BadValue(\"utf-8\")"},
      {"hello name count 25 with few bytes behind", Wire{}.header(1).u8(25).ascii("abc"),
       "BadValue(\"string too long\")"},
      {"hello name cut short", Wire{}.header(1).u8(5).ascii("abc"), "Short"},
      {"hello without its digest", Wire{}.header(1).str("a").fill(32, 0).u16(0).u16(1).u16(2), "Short"},
      {"13 ambient entities", ambient13, "BadValue(\"ambient count\")"},
      {"13 ambient count with nothing behind", Wire{}.header(11).u64(0).u8(13), "BadValue(\"ambient count\")"},
      {"ambient entity of kind 2", Wire{}.header(11).u64(0).u8(1).raw(ambient_entity(2)), "BadValue(\"ambient kind\")"},
      {"state with move 7", Wire{}.header(5).u64(0).raw(state_fixed(0, 7)), "BadValue(\"move\")"},
      {"state with move 7 cut short", Wire{}.header(5).u64(0).u16(0).fill(24 + 16, 0).u8(7), "BadValue(\"move\")"},
      {"state with a vehicle flag and no vehicle", Wire{}.header(5).u64(0).raw(state_fixed(1, 0)), "Short"},
      {"state with an aim flag and half the aim", Wire{}.header(5).u64(0).raw(state_fixed(0x0800, 0)).u16(0), "Short"},
      {"roster name cut short", Wire{}.header(3).u8(1).u8(20).u64(0).u8(1).u8(2).u8(4).ascii("ab"), "Short"},
      {"snapshot claiming an entry it lacks", Wire{}.header(6).u64(0).u8(1), "Short"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_packet(c.bytes);
    // This has to be an ASSERT: error() may only be called when there is no value. It also ends
    // the whole test at the first datagram that wrongly decodes, while a wrong error text lets the
    // remaining rows run.
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(to_string(decoded.error()), c.error) << c.what;
  }
}

// The counterpart of the first row above: without it, a fault in valid_1200 itself would go
// unnoticed, since the row with one more byte is refused for its size anyway.
TEST(PacketErrors, TheValid1200ByteDatagramOfTheTableDecodes) {
  Bytes bytes = valid_1200();
  // Guards the boundary: if a helper wrote fewer bytes, the test would still decode something but
  // no longer the largest accepted size.
  ASSERT_EQ(bytes.size(), 1200u);
  auto decoded = decode_packet(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->events.size(), 2u);
  EXPECT_EQ(std::get<Ambient>(decoded->body).entities.size(), 12u);
}

// The last accepted values, next to the refused reason 6 and move 7 of the table. Together they
// pin both limits from either side.
TEST(PacketErrors, ReasonFiveAndMoveSixAreStillValid) {
  EXPECT_TRUE(decode_packet(Wire{}.header(4).u8(5).str("x")).has_value());
  EXPECT_TRUE(decode_packet(Wire{}.header(5).u64(0).raw(state_fixed(0, 6))).has_value());
}

// Sends each error through every way of printing it, to_string, both fmt forms, the gtest printer
// and the stream operator, and expects the same text from all of them.
TEST(CodecErrorText, TextAndDebugFormsMatchTheVariantAndValue) {
  // The value with quotes and a line break shows the escaping: each quote gets a backslash and the
  // break becomes a backslash and an n, so the text stays on one line.
  const std::vector<std::pair<CodecError, std::string>> cases = {
      {CodecError::short_input(), "Short"},
      {CodecError::bad_magic(), "BadMagic"},
      {CodecError::bad_proto(3), "BadProto(3)"},
      {CodecError::unknown_kind(12), "UnknownKind(12)"},
      {CodecError::unknown_event(31), "UnknownEvent(31)"},
      {CodecError::bad_value("move"), "BadValue(\"move\")"},
      {CodecError::bad_value("say \"hi\"\n"), "BadValue(\"say \\\"hi\\\"\\n\")"},
      {CodecError::trailing(2), "Trailing(2)"},
      {CodecError::too_big(1201), "TooBig(1201)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(fmt::format("{:?}", error), text);
    EXPECT_EQ(testing::PrintToString(error), text);
    // A new stream for each error, so that str() holds this one's text alone.
    std::ostringstream os;
    os << error;
    EXPECT_EQ(os.str(), text);
  }
}

}  // namespace
}  // namespace orvane
