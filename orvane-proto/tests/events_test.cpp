// Reliable events and the text field rule against the wire tables.
#include "orvane-proto/events.h"

#include <gtest/gtest.h>

#include <set>

#include "samples.h"
#include "wire_bytes.h"

namespace orvane {
namespace {

using test::Bytes;
using test::Wire;

// Gives the event's bytes from its wire id on. The id and length that precede an event inside a
// packet are not part of them.
Bytes encoded(const ReliableEvent& event) {
  Bytes out;
  encode_event(out, event);
  return out;
}

// Decodes one event and, on success, also checks that no byte is left, so each test that goes
// through here proves the payload's length as well. After a failure the position is not checked;
// tests that care about it use a Reader of their own.
std::expected<ReliableEvent, CodecError> decoded(const Bytes& bytes) {
  Reader input(bytes);
  auto event = decode_event(input);
  if (event) {
    EXPECT_TRUE(input.empty()) << "bytes left after event " << int(bytes.at(0));
  }
  return event;
}

TEST(EventWire, DamageIsTwoIdsThenAU16Amount) {
  // 10000 is 0x2710 and travels low byte first, as 10 27.
  const Bytes bytes = {0x07, 0x04, 0x09, 0x10, 0x27};  // 4 hits 9 for 10000
  EXPECT_EQ(encoded(Damage{4, 9, 10000}), bytes);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(decoded(bytes).value(), (ReliableEvent{Damage{4, 9, 10000}}));
}

TEST(EventWire, ObjectStateEndsWithItsFlagsByte) {
  const Bytes bytes = {0x14, 0x05,              // wire id 20, id 5
                       0x0D, 0x0C, 0x0B, 0x0A,  // value 0x0A0B0C0D
                       0x00, 0x00, 0x80, 0x3F,  // x 1.0
                       0x00, 0x00, 0x00, 0xC0,  // y -2.0
                       0x00, 0x00, 0x00, 0x3F,  // z 0.5
                       0x81};                   // flags
  // These floats are exact in binary, so both the bytes and the decoded values can be compared for
  // equality.
  const ObjectState state{5, 0x0A0B0C0D, 1.0f, -2.0f, 0.5f, 0x81};
  EXPECT_EQ(encoded(state), bytes);
  EXPECT_EQ(decoded(bytes).value(), ReliableEvent{state});
}

TEST(EventWire, ShotIsOriginInF64DirectionInF32AndValue) {
  const Bytes bytes = {0x06, 0x02,                                      // wire id 6, shooter 2
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // x 1.0
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xBF,  // y -1.0
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // z 2.0
                       0x00, 0x00, 0x80, 0x3F,                          // dx 1.0
                       0x00, 0x00, 0x00, 0x00,                          // dy 0.0
                       0x00, 0x00, 0x80, 0xBF,                          // dz -1.0
                       0xEF, 0xBE, 0xAD, 0xDE};                         // value
  // One byte each for wire id and shooter, 24 for the origin, 12 for the direction and 4 for the
  // value.
  ASSERT_EQ(bytes.size(), 42u);
  const Shot shot{2, 1.0, -1.0, 2.0, 1.0f, 0.0f, -1.0f, 0xDEADBEEF};
  EXPECT_EQ(encoded(shot), bytes);
  EXPECT_EQ(decoded(bytes).value(), ReliableEvent{shot});
}

// Checks the ids in three ways: as event_wire_id reports them, as the first byte written, and as
// the byte that selects the type when reading.
TEST(EventWire, WireIdsFollowTheTableNotTheDeclarationOrder) {
  EXPECT_EQ(event_wire_id(EntityAttributes{}), 13);
  EXPECT_EQ(event_wire_id(EntityBytes{}), 16);
  EXPECT_EQ(event_wire_id(EntityAction{}), 17);
  EXPECT_EQ(event_wire_id(WantedLevel{}), 18);
  EXPECT_EQ(event_wire_id(EntityData{}), 19);
  EXPECT_EQ(event_wire_id(WeatherSync{}), 15);
  EXPECT_EQ(event_wire_id(EntityRequest{}), 14);
  EXPECT_EQ(event_wire_id(ObjectState{}), 20);
  EXPECT_EQ(encoded(WeatherSync{1, 2, 0.0f}).front(), 15);
  EXPECT_EQ(decoded(Wire{}.u8(14).u16(300).u8(2)).value(), (ReliableEvent{EntityRequest{300, 2}}));
  // The six bytes follow the u16 directly, with no count in front of them.
  EXPECT_EQ(decoded(Wire{}.u8(16).u8(1).u16(2).raw({1, 2, 3, 4, 5, 6})).value(),
            (ReliableEvent{EntityBytes{1, 2, {1, 2, 3, 4, 5, 6}}}));
}

TEST(EventWire, PriorityKindsAreExactlyTheMarkedOnes) {
  // Spelled out by wire id, so the loop catches both a kind that is wrongly marked and one that
  // lost its mark.
  const std::set<int> priority = {3, 6, 7, 10, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  std::set<int> seen;
  for (const auto& [event, size] : test::sample_events()) {
    const int id = event_wire_id(event);
    seen.insert(id);
    EXPECT_EQ(is_priority(event), priority.count(id) == 1) << "wire id " << id;
  }
  // Without this, a kind absent from the samples would pass unchecked. Ids run from 1 to 30; 0 and
  // 31 are refused.
  EXPECT_EQ(seen.size(), 30u);
}

TEST(EventRoundTrip, EveryKindHasItsPayloadSizeAndComesBackEqual) {
  std::set<int> kinds;
  for (const auto& [event, payload_bytes] : test::sample_events()) {
    const int id = event_wire_id(event);
    kinds.insert(id);
    SCOPED_TRACE(testing::Message() << "wire id " << id);
    Bytes bytes = encoded(event);
    // The expected size includes the wire id byte.
    EXPECT_EQ(bytes.size(), payload_bytes);
    EXPECT_EQ(bytes.front(), id);
    auto back = decoded(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, event);
  }
  EXPECT_EQ(kinds.size(), 30u);
}

TEST(EventLists, OverlongListsAreShortenedWhenWritten) {
  // Of 70 pairs 64 are written: 3 bytes for wire id, player and count, then 64 times 8, make 515.
  // The count byte has to say 64 too, or the reader would look for pairs that were dropped.
  const Bytes attrs = encoded(PlayerAttributes{1, test::pairs(70)});
  EXPECT_EQ(attrs.size(), 515u);
  EXPECT_EQ(attrs[2], 64);
  EXPECT_EQ(std::get<PlayerAttributes>(decoded(attrs).value()).pairs, test::pairs(64));

  // Here the u8 count is the bound: 255 of the 300 entries fit, which gives 2 + 255 * 2 = 512
  // bytes.
  std::vector<RoleEntry> roles(300, RoleEntry{1, 2});
  const Bytes role_bytes = encoded(RoleList{roles});
  EXPECT_EQ(role_bytes.size(), 512u);
  EXPECT_EQ(role_bytes[1], 255);

  // The sizes reveal each limit: 805 is 5 bytes and 200 words, 115 is 3 bytes and 14 pairs, 516 is
  // 4 bytes and 64 pairs.
  EXPECT_EQ(encoded(EntityData{1, 2, test::words(201)}).size(), 805u);
  EXPECT_EQ(encoded(PlayerPairs{1, test::pairs(20)}).size(), 115u);
  EXPECT_EQ(encoded(EntityAttributes{1, test::pairs(65)}).size(), 516u);
  const Bytes args = encoded(TrainerRequest{1, 2, test::words(12)});
  // Five bytes come before the arguments and 8 of the 12 are kept, so 5 + 8 * 4 = 37.
  EXPECT_EQ(args.size(), 37u);
  EXPECT_EQ(args[4], 8);
}

TEST(EventLists, ReadingTakesAtMostTheLimitAndLeavesTheRest) {
  Wire w;
  // The count claims 70 pairs but only 64 follow. Decoding still succeeds, because it never asks
  // for more than 64.
  w.u8(10).u8(1).u8(70);
  for (std::uint32_t i = 0; i < 64; ++i) w.u32(i).u32(~i);
  Reader input(w.bytes);
  auto event = decode_event(input);
  ASSERT_TRUE(event.has_value()) << event.error();
  EXPECT_EQ(std::get<PlayerAttributes>(*event).pairs, test::pairs(64));
  EXPECT_TRUE(input.empty());

  // A TrainerRequest count is refused above 8 before any argument is read.
  Wire nine;
  nine.u8(24).u16(5).u8(1).u8(9);
  // All nine arguments are present, so the refusal comes from the count and not from missing
  // bytes.
  for (std::uint32_t i = 0; i < 9; ++i) nine.u32(i);
  EXPECT_EQ(decoded(nine).error(), CodecError::bad_value("request args"));
  Wire eight;
  eight.u8(24).u16(5).u8(1).u8(8);
  for (std::uint32_t i = 0; i < 8; ++i) eight.u32(i);
  EXPECT_EQ(std::get<TrainerRequest>(decoded(eight).value()).args.size(), 8u);
}

// Reading and writing again need not give the same bytes: 7 is read as true and goes out as 1.
TEST(EventFields, RelayEligibleReadsAnyNonZeroByteAsTrueAndWritesOne) {
  auto event = decoded({11, 7});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, ReliableEvent{RelayEligible{true}});
  EXPECT_EQ(encoded(*event), (Bytes{11, 1}));
  EXPECT_EQ(decoded({11, 0}).value(), ReliableEvent{RelayEligible{false}});
}

TEST(EventFields, NetEventTextsAreCutToTheirLimits) {
  const Bytes bytes = encoded(NetEvent{std::string(40, 'n'), std::string(300, 'p')});
  // Wire id, two length bytes, 32 bytes of name and 255 of payload make 290.
  EXPECT_EQ(bytes.size(), 290u);
  EXPECT_EQ(std::get<NetEvent>(decoded(bytes).value()), (NetEvent{std::string(32, 'n'), std::string(255, 'p')}));
}

TEST(EventDecode, IdByteDecidesAndFailuresLeaveTheInputUnread) {
  EXPECT_EQ(decoded({5}).value(), ReliableEvent{Reserved5{}});
  EXPECT_EQ(decoded({4, 9}).value(), ReliableEvent{Reserved4{9}});
  EXPECT_EQ(decoded({0}).error(), CodecError::unknown_event(0));
  EXPECT_EQ(decoded({31}).error(), CodecError::unknown_event(31));
  EXPECT_EQ(decoded({}).error(), CodecError::short_input());

  // The text claims five bytes and has two. The wire id, the next byte and the length are
  // readable, yet all five bytes must still be unread after the failure.
  const Bytes cut = {3, 1, 5, 'a', 'b'};
  Reader input(cut);
  EXPECT_EQ(decode_event(input).error(), CodecError::short_input());
  EXPECT_EQ(input.remaining(), cut.size());
}

TEST(TextField, WritingCutsAtTheLimitAndAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t written;
  };
  // The limit counts bytes, not characters. 23 letters and a two-byte character make 25, so the
  // character goes as a whole and 23 are written; after 22 letters it ends exactly at 24 and
  // stays. A four-byte character under a limit of 3 leaves just a zero length byte.
  const std::vector<Case> cases = {
      {std::string(30, 'a'), 24, 24},
      {std::string(23, 'a') + "\xC3\xA9", 24, 23},  // a two-byte character would be cut in half
      {std::string(22, 'a') + "\xC3\xA9", 24, 24},
      {std::string(22, 'a') + "\xE2\x82\xAC", 24, 22},  // a three-byte character
      {"\xF0\x9F\x98\x80", 3, 0},
      {std::string(300, 'z'), 1000, 255},  // a limit above 255 acts as 255
      {"", 24, 0},
      {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_str(out, c.text, c.limit);
    // An ASSERT, since the lines below read the length byte and the text behind it.
    ASSERT_EQ(out.size(), 1 + c.written) << c.text;
    EXPECT_EQ(out[0], c.written);
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.text.substr(0, c.written));
  }
}

TEST(TextField, WritingStopsBeforeBytesThatAreNotUtf8) {
  // A field the peer cannot read makes the whole packet unreadable, and a reliable event
  // rides on every packet until it is acknowledged: one bad text would cut the player off.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string written;
  };
  // The text ends at the first bad byte; nothing is replaced or skipped, so what follows it is
  // lost as well. Some literals are split because a hex escape would otherwise swallow the letters
  // after it as further digits.
  const std::vector<Case> cases = {
      {"ab\xFF"
       "cd",
       24, "ab"},
      {"\xC3\xA9t\xC3", 24, "\xC3\xA9t"},  // a character cut short at the end
      {"ok\xED\xA0\x80", 24, "ok"},        // an encoded surrogate
      {"\x80"
       "abc",
       24, ""},  // a stray continuation byte first
      {std::string(30, 'a') + "\xFF", 24, std::string(24, 'a')},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_str(out, c.text, c.limit);
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.written) << testing::PrintToString(c.text);
    Reader input(out);
    // Reads the field back under the same limit, which proves that whatever was written is
    // accepted by the reader.
    EXPECT_EQ(read_str(input, c.limit), c.written) << testing::PrintToString(c.text);
  }

  Bytes event;
  // The same rule seen through a whole event: the text keeps its space and loses all from the bad
  // byte on.
  encode_event(event, ChatLine{0, "hi \xFF there"});
  EXPECT_EQ(decoded(event).value(), (ReliableEvent{ChatLine{0, "hi "}}));
}

TEST(TextField, ReadingChecksCountLengthAndUtf8) {
  struct Case {
    Bytes bytes;
    std::size_t limit;
    std::expected<std::string, CodecError> result;
  };
  // A length above the limit is reported even when the bytes are missing too: 25 with two bytes
  // behind it gives "string too long", not Short. A length within the limit but beyond the input
  // gives Short.
  const std::vector<Case> cases = {
      {{3, 'a', 'b', 'c', 'x'}, 24, "abc"},
      {{0}, 24, ""},
      {{2, 0xC3, 0xA9}, 2, "\xC3\xA9"},
      {{}, 24, std::unexpected(CodecError::short_input())},
      {{25, 'a', 'b'}, 24, std::unexpected(CodecError::bad_value("string too long"))},
      {{4, 'a', 'b', 'c'}, 24, std::unexpected(CodecError::short_input())},
      {{3, 0xFF, 0xFE, 0xFD}, 24, std::unexpected(CodecError::bad_value("utf-8"))},
      {{1, 0xC3}, 24, std::unexpected(CodecError::bad_value("utf-8"))},
      {{3, 0xED, 0xA0, 0x80}, 24, std::unexpected(CodecError::bad_value("utf-8"))},  // a surrogate
  };
  for (const auto& c : cases) {
    Reader input(c.bytes);
    auto text = read_str(input, c.limit);
    EXPECT_EQ(text, c.result) << testing::PrintToString(c.bytes);
    // Success advances past the field; failure leaves the input where it was.
    const std::size_t expected_left = text ? c.bytes.size() - 1 - text->size() : c.bytes.size();
    // In the first case 5 bytes less the length byte and 3 letters leave 1, the x. In the case of
    // length 25 all 3 bytes remain.
    EXPECT_EQ(input.remaining(), expected_left);
  }
}

}  // namespace
}  // namespace orvane
