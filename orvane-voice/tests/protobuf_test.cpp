/*
 * Feeds hand-built byte strings to the protobuf field reader and its string and repeated-number
 * helpers, and compares the writer's output with exact bytes. The reader tests parse a whole
 * payload into a list of fields first, and the helpers then work on that list, so a field's bytes
 * are only good while the payload lives. Malformed input is expected to come back as an error
 * value, while odd but legal input must still parse. The writer tests append to a plain byte
 * vector and need no reader.
 */
#include "orvane-voice/protobuf.h"

#include <gtest/gtest.h>

#include <string>

#include "orvane-voice/tests/bytes.h"

namespace orvane {
namespace {

using test::bytes;
using test::Bytes;

// A key byte is the field number shifted left by 3, plus the wire type: 0x1A is 26, so field 3
// with type 2. Field 1 comes twice and must give two entries, in payload order, not one merged
// value.
TEST(ProtoReader, ReadsEveryWireTypeInPayloadOrder) {
  // The payload needs its own variable because the bytes field points into it; a temporary would
  // be gone before the checks below.
  const Bytes payload = bytes({0x08, 0x96, 0x01,                          // 1: varint 150
                               0x11, 1,    2,    3,    4,    5, 6, 7, 8,  // 2: fixed64
                               0x1A, 0x02, 'h',  'i',                     // 3: bytes
                               0x25, 0x78, 0x56, 0x34, 0x12,              // 4: fixed32
                               0x08, 0x01});                              // 1 again
  const auto fields = read_proto_fields(payload);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 5u);
  EXPECT_EQ((*fields)[0].number, 1u);
  EXPECT_EQ((*fields)[0].kind, ProtoKind::Varint);
  // Varint groups come lowest first: 0x96 gives 22, and 0x01 adds 1 * 128, which makes 150.
  EXPECT_EQ((*fields)[0].value, 150u);
  EXPECT_EQ((*fields)[1].kind, ProtoKind::Fixed64);
  EXPECT_EQ((*fields)[1].value, 0x0807060504030201u);
  EXPECT_EQ((*fields)[2].kind, ProtoKind::Bytes);
  EXPECT_EQ(std::string((*fields)[2].bytes.begin(), (*fields)[2].bytes.end()), "hi");
  // The first two fields take 3 and 9 bytes, then a key and a length byte follow, so "hi" starts
  // at offset 14.
  EXPECT_EQ((*fields)[2].bytes.data(), payload.data() + 14) << "a view into the payload, not a copy";
  EXPECT_EQ((*fields)[3].kind, ProtoKind::Fixed32);
  EXPECT_EQ((*fields)[3].value, 0x12345678u);
  EXPECT_EQ((*fields)[4].value, 1u);
}

// The rows sit in pairs on both sides of a limit. A key may go up to 2^35 - 8, which is field
// number 2^32 - 1 with wire type 0; a key of 2^35 would need a number that no longer fits 32 bits.
// Groups are refused as malformed, not skipped.
TEST(ProtoReader, TellsMalformedFromEdgeValues) {
  struct Case {
    const char* what;
    Bytes payload;
    bool readable;
  };
  const Case cases[] = {
      {"empty payload", {}, true},
      {"field number 0", bytes({0x00, 0x05}), true},
      {"largest key below 2^35", bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}), true},
      {"key of 2^35", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}), false},
      {"ten-byte varint value", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true},
      {"ten-byte varint with excess high bits",
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), true},
      {"varint going on past ten bytes",
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}), false},
      {"cut varint value", bytes({0x08, 0x80}), false},
      {"cut key", bytes({0x88}), false},
      {"fixed64 one byte short", bytes({0x09, 1, 2, 3, 4, 5, 6, 7}), false},
      {"fixed32 one byte short", bytes({0x0D, 1, 2, 3}), false},
      {"length exactly to the end", bytes({0x0A, 0x02, 'a', 'b'}), true},
      {"length one past the end", bytes({0x0A, 0x03, 'a', 'b'}), false},
      {"huge length", bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false},
      {"start group", bytes({0x0B, 0x0C}), false},
      {"end group", bytes({0x0C}), false},
      {"wire type 6", bytes({0x0E, 0x00}), false},
      {"wire type 7", bytes({0x0F, 0x00}), false},
  };
  for (const Case& c : cases) {
    const auto fields = read_proto_fields(c.payload);
    EXPECT_EQ(fields.has_value(), c.readable) << c.what;
    // The error may only be read when there is no value, so a row that wrongly parses fails above
    // without touching it.
    if (!c.readable && !fields) {
      EXPECT_EQ(to_string(fields.error()), "malformed protobuf");
    }
  }
  // This row and the one at index 2 are picked by position, so a row put in before them shifts
  // what is checked here.
  const auto excess = read_proto_fields(cases[5].payload);
  ASSERT_TRUE(excess.has_value());
  // Nine groups of 7 bits fill 63 bits, which leaves room for one bit of the tenth byte; the other
  // six set bits of 0x7F must vanish without an error.
  EXPECT_EQ((*excess)[0].value, ~std::uint64_t{0}) << "bits above 64 are dropped";
  const auto top_key = read_proto_fields(cases[2].payload);
  ASSERT_TRUE(top_key.has_value());
  EXPECT_EQ((*top_key)[0].number, 0xFFFFFFFFu);
}

// The number of replacements follows how far a sequence stays valid. E2 82 is a good start of a
// three-byte character, so the pair gives one replacement, but A0 cannot follow ED, so ED A0 80
// gives three.
TEST(ProtoReader, StringFieldsReplaceEachIllFormedSequence) {
  struct Case {
    const char* what;
    Bytes in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"plain", test::text_bytes("abc"), "abc"},
      {"valid multibyte", test::text_bytes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", bytes({'a', 0x80, 'b'}), "a" + r + "b"},
      {"overlong lead", bytes({0xC0, 0xAF}), r + r},
      {"surrogate", bytes({0xED, 0xA0, 0x80}), r + r + r},
      {"cut three-byte sequence is one replacement", bytes({0xE2, 0x82, 'x'}), r + "x"},
      {"cut at the end", bytes({'x', 0xF0, 0x9F, 0x98}), "x" + r},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), r + r + r + r},
      {"invalid lead byte", bytes({0xFF}), r},
  };
  for (const Case& c : cases) {
    // The length is written as a single byte, which is a whole varint only for inputs shorter than
    // 128 bytes.
    const Bytes payload = test::join({bytes({0x0A, static_cast<int>(c.in.size())}), c.in});
    const auto fields = read_proto_fields(payload);
    ASSERT_TRUE(fields.has_value()) << c.what;
    EXPECT_EQ(proto_string_field((*fields)[0]), c.out) << c.what;
  }
  const auto number = read_proto_fields(bytes({0x08, 0x01}));
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(proto_string_field((*number)[0]), std::nullopt) << "a number is no text";
}

// The fixed64 bytes are 0x0000000100000002 in little-endian order, so keeping the low 32 bits
// gives 2. Reading the packed field would have added 5 and 6 between 1 and 2.
TEST(ProtoReader, RepeatedNumbersSkipLengthDelimitedOccurrences) {
  const auto fields = read_proto_fields(bytes({0x10, 0x01,                             // 2: 1
                                               0x12, 0x02, 0x05, 0x06,                 // 2: packed, not read
                                               0x08, 0x09,                             // 1: other number
                                               0x11, 0x02, 0,    0,    0, 1, 0, 0, 0,  // 2: fixed64, low 32 bits
                                               0x15, 0x07, 0,    0,    0}));           // 2: fixed32
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(proto_repeated_u32(*fields, 2), (std::vector<std::uint32_t>{1, 2, 7}));
  EXPECT_TRUE(proto_repeated_u32(*fields, 3).empty());
}

TEST(ProtoWriter, WritesShortestVarintsAndLengthDelimitedFields) {
  struct Case {
    std::uint64_t value;
    Bytes encoded;
  };
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {~std::uint64_t{0}, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_proto_varint(out, c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
  }
  Bytes out;
  // Field 16 is the first number whose key needs two bytes: 16 * 8 is 128, written as 0x80 0x01.
  write_proto_number(out, 16, 1);
  write_proto_bytes(out, 2, std::string_view("ok"));
  EXPECT_EQ(out, bytes({0x80, 0x01, 0x01, 0x12, 0x02, 'o', 'k'}));
}

}  // namespace
}  // namespace orvane
