/*
 * Checks the voice message codec against bytes written out by hand. The payload tests run tables
 * of cases through encoding and decoding, covering exact output, lenient reading of odd field
 * kinds, and rejection of unreadable input. The frame tests then feed whole, cut and oversized
 * streams to the splitter and check how many bytes it reports as consumed. Expected frames are
 * built by local helpers rather than by the encoder under test.
 */
#include "orvane-voice/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "orvane-voice/tests/bytes.h"

namespace orvane {
namespace {

using test::bytes;
using test::Bytes;
using test::join;
using test::text_bytes;

// Builds the six header bytes alone, big-endian, with whatever length is asked for, so a test can
// announce a payload that never arrives. The length parts are cast because an unsigned 32-bit
// value would narrow inside a braced list of ints; the parts of `type` are already promoted to
// int.
Bytes frame_header(std::uint16_t type, std::uint32_t length) {
  return bytes({type >> 8, type & 0xFF, static_cast<int>(length >> 24), static_cast<int>((length >> 16) & 0xFF),
                static_cast<int>((length >> 8) & 0xFF), static_cast<int>(length & 0xFF)});
}

// A UserState with only the fields that `set` fills.
template <class F>
mumble::UserState user_state(F&& set) {
  // Every optional starts empty, so a case states just the fields it wants present.
  mumble::UserState state;
  set(state);
  return state;
}

// Unlike a bare header, this announces the true payload size.
Bytes frame(std::uint16_t type, const Bytes& payload) {
  return join({frame_header(type, static_cast<std::uint32_t>(payload.size())), payload});
}

// Hand-written payloads from the field tables, so the encoder is not only checked against itself.
TEST(MumblePayload, EncodesTheGoldenBytes) {
  // `what` names the failing row in the test output, since all rows share the same assertions.
  struct Case {
    const char* what;
    MumbleMessage message;
    std::uint16_t type;
    Bytes payload;
  };
  // The first byte of a field is number * 8 + wire type: 0x08 is field 1 as a varint, 0x12 field 2
  // as bytes, 0x72 field 14 as bytes. Varints put the low seven bits first, so 72000 = 64 + 50 *
  // 128 + 4 * 16384 becomes 0xC0 0xB2 0x04. A negative int32 is sign-extended to 64 bits before
  // writing, which is why alpha fills ten bytes. Rows with an empty text or a false bool pin down
  // which fields are still written and which are left out.
  const Case cases[] = {
      {"server version", mumble::Version{0x10400, "OrvaneMP 0.1.97", "windows", ""}, 0,
       join({bytes({0x08, 0x80, 0x88, 0x04, 0x12, 15}), text_bytes("OrvaneMP 0.1.97"), bytes({0x1A, 7}),
             text_bytes("windows"), bytes({0x22, 0x00})})},
      {"empty texts and false bools are written", mumble::Authenticate{"", "", false}, 2,
       bytes({0x0A, 0x00, 0x12, 0x00, 0x28, 0x00})},
      {"ping", mumble::Ping{0}, 3, bytes({0x08, 0x00})},
      {"largest ping", mumble::Ping{~std::uint64_t{0}}, 3,
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"reject", mumble::Reject{6, "full"}, 4, join({bytes({0x08, 0x06, 0x12, 0x04}), text_bytes("full")})},
      {"server sync", mumble::ServerSync{1, 72000, "", 14}, 5,
       bytes({0x08, 0x01, 0x10, 0xC0, 0xB2, 0x04, 0x1A, 0x00, 0x20, 0x0E})},
      {"channel without parent or description", mumble::ChannelState{0, std::nullopt, "OrvaneMP", ""}, 7,
       join({bytes({0x08, 0x00, 0x1A, 0x08}), text_bytes("OrvaneMP")})},
      {"channel with parent and description", mumble::ChannelState{3, 0, "", "d"}, 7,
       bytes({0x08, 0x03, 0x10, 0x00, 0x1A, 0x00, 0x2A, 0x01, 'd'})},
      {"user remove without reason", mumble::UserRemove{5, ""}, 8, bytes({0x08, 0x05})},
      {"user remove with reason", mumble::UserRemove{5, "voice off"}, 8,
       join({bytes({0x08, 0x05, 0x1A, 0x09}), text_bytes("voice off")})},
      {"user state with only self_mute", user_state([](auto& s) { s.self_mute = true; }), 9, bytes({0x48, 0x01})},
      {"user state in field order", user_state([](auto& s) { s = {2, "a", 0, false, false, false, true, "orvane:7"}; }),
       9,
       join({bytes(
                 {0x08, 0x02, 0x1A, 0x01, 'a', 0x28, 0x00, 0x30, 0x00, 0x38, 0x00, 0x48, 0x00, 0x50, 0x01, 0x72, 0x08}),
             text_bytes("orvane:7")})},
      {"text message lists are not packed", mumble::TextMessage{std::nullopt, {1, 300}, {}, "hi"}, 11,
       bytes({0x10, 0x01, 0x10, 0xAC, 0x02, 0x2A, 0x02, 'h', 'i'})},
      {"text message with actor", mumble::TextMessage{9, {}, {0}, ""}, 11, bytes({0x08, 0x09, 0x18, 0x00, 0x2A, 0x00})},
      {"negative alpha takes ten bytes", mumble::CodecVersion{-2147483637, 0, true, true}, 21,
       bytes({0x08, 0x8B, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x10, 0x00, 0x18, 0x01, 0x20, 0x01})},
      {"server config never writes field 5", mumble::ServerConfig{72000, "", false, 0, 16}, 24,
       bytes({0x08, 0xC0, 0xB2, 0x04, 0x12, 0x00, 0x18, 0x00, 0x20, 0x00, 0x30, 0x10})},
      {"permission query without flush", mumble::PermissionQuery{0, 14, false}, 20, bytes({0x08, 0x00, 0x10, 0x0E})},
      {"permission query, flush only", mumble::PermissionQuery{std::nullopt, std::nullopt, true}, 20,
       bytes({0x18, 0x01})},
      {"tunnel bytes as they are", mumble::UDPTunnel{bytes({0x0F, 0xFF})}, 1, bytes({0x0F, 0xFF})},
      {"other type keeps its number", mumble::Other{15, bytes({0x08, 0x01})}, 15, bytes({0x08, 0x01})},
  };
  // Each row is checked in both directions: type number, payload, whole frame, and then decoding
  // back to an equal message. The round trip holds even for omitted fields because decoding leaves
  // them at the defaults the message started with.
  for (const Case& c : cases) {
    EXPECT_EQ(mumble_type(c.message), c.type) << c.what;
    EXPECT_EQ(encode_mumble_message(c.message), c.payload) << c.what;
    EXPECT_EQ(encode_mumble_frame(c.message), frame(c.type, c.payload)) << c.what;
    const auto back = decode_mumble_message(c.type, c.payload);
    // An ASSERT here, because the next line dereferences the result; a failure ends the test and
    // the later rows do not run.
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(*back, c.message) << c.what << " reads back as written";
  }
}

TEST(MumblePayload, DecodesWithTheCoercionRules) {
  struct Case {
    const char* what;
    std::uint16_t type;
    Bytes payload;
    MumbleMessage expected;
  };
  // These inputs are ones the encoder would not produce. When a field occurs twice the last one
  // decides, even with the wrong kind: a password sent as bytes and then as a number ends up
  // empty, not "a". Numbers are cut to their low 32 bits, so the varint 0x1FFFFFFFF reads as
  // 0xFFFFFFFF and the fixed64 0x100000007 as 7. A bool must test the whole number: 0x80 0x02 is
  // 256, whose low byte is 0, yet it reads as true. In the list row the field 2 entry sent as
  // bytes is skipped, leaving 3 and 2.
  const Case cases[] = {
      {"second password wins", 2, join({bytes({0x12, 1, 'a', 0x12, 1, 'b'})}), mumble::Authenticate{"", "b", false}},
      {"password sent as a number is empty", 2, bytes({0x12, 1, 'a', 0x10, 0x05}), mumble::Authenticate{"", "", false}},
      {"bool from any non-zero number", 2, bytes({0x28, 0x80, 0x02}), mumble::Authenticate{"", "", true}},
      {"bool sent as bytes is absent", 2, bytes({0x28, 0x01, 0x2A, 0x00}), mumble::Authenticate{"", "", false}},
      {"u32 takes the low bits of a varint", 4, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}),
       mumble::Reject{0xFFFFFFFF, ""}},
      {"u32 takes the low bits of a fixed64", 4, bytes({0x09, 0x07, 0, 0, 0, 0x01, 0, 0, 0}), mumble::Reject{7, ""}},
      {"u32 from a fixed32", 4, bytes({0x0D, 0x78, 0x56, 0x34, 0x12}), mumble::Reject{0x12345678, ""}},
      {"u32 sent as bytes is 0", 4, bytes({0x08, 0x05, 0x0A, 0x00}), mumble::Reject{0, ""}},
      {"u64 widens a fixed32", 3, bytes({0x0D, 0xFF, 0xFF, 0xFF, 0xFF}), mumble::Ping{0xFFFFFFFF}},
      {"u64 takes a fixed64 whole", 3, bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), mumble::Ping{0x0807060504030201}},
      {"u64 sent as bytes is 0", 3, bytes({0x08, 0x05, 0x0A, 0x01, 0x00}), mumble::Ping{0}},
      {"unknown fields are ignored", 3, bytes({0x10, 0x07, 0x1A, 0x00, 0x08, 0x02}), mumble::Ping{2}},
      {"missing prefer_alpha is true", 21, bytes({0x08, 0x01}), mumble::CodecVersion{1, 0, true, false}},
      {"prefer_alpha sent as bytes is true", 21, bytes({0x18, 0x00, 0x1A, 0x00}),
       mumble::CodecVersion{0, 0, true, false}},
      {"prefer_alpha 0 is false", 21, bytes({0x18, 0x00}), mumble::CodecVersion{0, 0, false, false}},
      {"alpha is signed", 21, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       mumble::CodecVersion{-1, 0, true, false}},
      {"optional u32 sent as bytes is absent", 9, bytes({0x08, 0x01, 0x0A, 0x00}), mumble::UserState{}},
      {"optional text sent as a number is absent", 9, bytes({0x18, 0x01}), mumble::UserState{}},
      {"optional bool present when false", 9, bytes({0x48, 0x00}), user_state([](auto& s) { s.self_mute = false; })},
      {"lists keep payload order and skip bytes", 11, bytes({0x10, 0x03, 0x18, 0x01, 0x12, 0x01, 0x09, 0x10, 0x02}),
       mumble::TextMessage{std::nullopt, {3, 2}, {1}, ""}},
      {"invalid UTF-8 in a text", 11, bytes({0x2A, 0x02, 'a', 0xFF}),
       mumble::TextMessage{std::nullopt, {}, {}, "a\xEF\xBF\xBD"}},
      {"field number 0 is read and ignored", 3, bytes({0x00, 0x01, 0x08, 0x04}), mumble::Ping{4}},
      {"type 6 is Other", 6, bytes({0x08, 0x01}), mumble::Other{6, bytes({0x08, 0x01})}},
      {"type 25 is Other", 25, {}, mumble::Other{25, {}}},
      {"type 65535 is Other", 65535, bytes({0x0A, 0x00}), mumble::Other{65535, bytes({0x0A, 0x00})}},
  };
  // Only decoding is checked, since encoding these messages would give the normal form and not the
  // input bytes.
  for (const Case& c : cases) {
    const auto decoded = decode_mumble_message(c.type, c.payload);
    ASSERT_TRUE(decoded.has_value()) << c.what;
    EXPECT_EQ(*decoded, c.expected) << c.what;
  }
}

TEST(MumblePayload, UnreadablePayloadsAreMalformedForEveryTypeButTunnels) {
  // 0x0B is field 1 with wire type 3 and 0x0C field 1 with wire type 4, the group markers the
  // reader refuses.
  const Bytes group = bytes({0x0B, 0x0C});
  // A key for field 1 followed by a varint byte that promises another byte, with nothing after it.
  const Bytes cut = bytes({0x08, 0x80});
  // Mixes types that have their own struct with type 15, which is kept as raw bytes: those
  // payloads must be readable too, although their fields are not used.
  for (int type_number : {0, 2, 9, 15, 24, 200}) {
    const auto type = static_cast<std::uint16_t>(type_number);
    EXPECT_EQ(decode_mumble_message(type, group), std::unexpected(Malformed{})) << type;
    EXPECT_EQ(decode_mumble_message(type, cut), std::unexpected(Malformed{})) << type;
  }
  // The same group bytes pass under type 1, which shows that tunnel payloads skip the Protocol
  // Buffers reader altogether.
  const auto tunnel = decode_mumble_message(1, group);
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(*tunnel, MumbleMessage(mumble::UDPTunnel{group}));
}

TEST(MumbleFrames, SplitsCompleteFramesAndWaitsForTheRest) {
  const Bytes ping = frame(3, bytes({0x08, 0x07}));
  // Read as Protocol Buffers, these two bytes would be a key of 0 with no value and hence
  // malformed, so the frame also proves that audio is left alone.
  const Bytes tunnel = frame(1, bytes({0x80, 0x00}));
  struct Case {
    const char* what;
    Bytes input;
    std::size_t messages;
    std::size_t consumed;
  };
  const Bytes two = join({ping, tunnel});
  // An incomplete frame is not an error: the call succeeds and leaves its bytes out of `consumed`.
  // Both frames are 6 + 2 = 8 bytes, so with three bytes of a third frame behind them 16 are
  // consumed and the caller keeps 3. A frame with an empty payload is complete after its header
  // and consumes 6. The last row announces exactly the limit, which is still allowed and therefore
  // waits.
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"five bytes of a header", Bytes(ping.begin(), ping.begin() + 5), 0, 0},
      {"a header without its payload", Bytes(ping.begin(), ping.begin() + 6), 0, 0},
      {"one byte of payload short", Bytes(ping.begin(), ping.end() - 1), 0, 0},
      {"one frame", ping, 1, ping.size()},
      {"two frames", two, 2, two.size()},
      {"two frames and a cut third", join({two, Bytes(ping.begin(), ping.begin() + 3)}), 2, two.size()},
      {"an empty payload", frame(3, {}), 1, 6},
      {"largest announced payload waits", frame_header(3, 262'144), 0, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_mumble_frames(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed->messages.size(), c.messages) << c.what;
    EXPECT_EQ(parsed->consumed, c.consumed) << c.what;
  }
  // The table compares counts alone; this second pass checks the contents and the order of the two
  // messages.
  const auto parsed = parse_mumble_frames(two);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->messages[0], MumbleMessage(mumble::Ping{7}));
  EXPECT_EQ(parsed->messages[1], MumbleMessage(mumble::UDPTunnel{bytes({0x80, 0x00})}));
}

TEST(MumbleFrames, AcceptsAFrameOfExactlyTheLimit) {
  const Bytes payload(MAX_MUMBLE_FRAME, 0x00);  // field 0 varint 0, over and over
  // The input is 6 + 262144 = 262150 bytes, so the limit applies to the payload and does not
  // include the header.
  const Bytes input = frame(1, payload);
  const auto parsed = parse_mumble_frames(input);
  ASSERT_TRUE(parsed.has_value());
  // The size check comes as an ASSERT so that an unexpected count stops the test here.
  ASSERT_EQ(parsed->messages.size(), 1u);
  EXPECT_EQ(parsed->consumed, input.size());
}

TEST(MumbleFrames, FailsTheWholeReadOnABadFrame) {
  const Bytes good = frame(3, bytes({0x08, 0x01}));
  struct Case {
    const char* what;
    Bytes input;
    std::string text;
  };
  // In the first two rows the length alone must cause the failure, as no payload follows the
  // header; waiting for more bytes would be wrong there. The rows that start with a good frame
  // show that one bad frame turns the whole result into an error, even though an earlier message
  // could be read. The length 0xFFFFFFFF also checks that the number is printed as unsigned, not
  // as -1.
  const Case cases[] = {
      {"announced one byte above the limit, payload not there", frame_header(3, 262'145), "message of 262145 bytes"},
      {"too big after a good frame", join({good, frame_header(1, 0xFFFFFFFF)}), "message of 4294967295 bytes"},
      {"group field in a modelled type", join({good, frame(2, bytes({0x0B}))}), "malformed protobuf"},
      {"cut varint in an unmodelled type", frame(15, bytes({0x08, 0xFF})), "malformed protobuf"},
  };
  // Comparing the text covers the kind of error and, for oversized frames, the announced length in
  // one step.
  for (const Case& c : cases) {
    const auto parsed = parse_mumble_frames(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(to_string(parsed.error()), c.text) << c.what;
  }
}

TEST(MumbleFrames, UnmodelledTypesGoBackOutWithTheirTypeAndBytes) {
  // Type 15 has no struct of its own, so the payload must survive byte for byte; comparing the
  // re-encoded frame with the input would reveal a changed type, length or byte.
  const Bytes input = frame(15, bytes({0x08, 0x01, 0x12, 0x01, 'x'}));
  const auto parsed = parse_mumble_frames(input);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->messages.size(), 1u);
  EXPECT_EQ(encode_mumble_frame(parsed->messages[0]), input);
}

TEST(MumbleFrames, WritesOneWholeFrameAndPassesTheWritersErrorOn) {
  // Collects one entry per call of the writer, so a frame sent in two pieces would show up as two
  // entries.
  std::vector<Bytes> writes;
  const auto ok = write_mumble_message(
      [&](std::span<const std::uint8_t> frame_bytes) -> std::expected<void, std::string> {
        // The bytes are copied because the span views a vector local to `write_mumble_message`,
        // which is gone once that call returns.
        writes.emplace_back(frame_bytes.begin(), frame_bytes.end());
        return {};
      },
      mumble::UserRemove{4, ""});
  EXPECT_TRUE(ok.has_value());
  ASSERT_EQ(writes.size(), 1u);
  // The empty reason is left out, so the payload is just field 1 with the value 4.
  EXPECT_EQ(writes[0], frame(8, bytes({0x08, 0x04})));

  // The writer's error must come back as it was given, neither replaced nor wrapped.
  const auto failed = write_mumble_message(
      [](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("broken pipe"));
      },
      mumble::Ping{1});
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the template arguments.
  EXPECT_EQ(failed, (std::expected<void, std::string>(std::unexpect, "broken pipe")));

  // Writing sets no size limit.
  const Bytes big(MAX_MUMBLE_FRAME + 10, 0x01);
  // The same frame would be refused by `parse_mumble_frames`, since its payload is ten bytes above
  // the receiving limit; the encoder still returns it in full, 262160 bytes with the header.
  const Bytes written = encode_mumble_frame(mumble::UDPTunnel{big});
  EXPECT_EQ(written.size(), MUMBLE_FRAME_HEADER + big.size());
}

}  // namespace
}  // namespace orvane
