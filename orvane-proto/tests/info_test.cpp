/*
 * Checks the server info and feed replies byte by byte, then how an incoming datagram is told
 * apart as a game packet, a query or a bad one. The reply tests encode a small input and either
 * compare it with bytes built by hand or walk the output with a running offset. That walk takes
 * steps from the length bytes it meets, so one wrong length can upset the checks after it. The
 * tests share no state and can run in any order.
 */
#include "orvane-proto/info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_bytes.h"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// The length goes out as a single byte, so the text must stay within 255 bytes; the cast would
// turn 256 into 0.
void append_str(Bytes& b, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(s.size()));
  append(b, s);
}

ServerInfo sample_info() {
  ServerInfo info;
  info.name = "Test";
  info.description = "d";
  info.tags = {"rp"};
  info.player_names = {"Ann", "Bo"};
  info.uptime_s = 0x01020304;
  info.version = {0, 1, 97};
  info.has_password = true;
  info.ambient = false;
  info.voice = true;
  // Kept equal to the number of names above, although the reply writes this count and the length
  // of the name list as separate bytes.
  info.player_count = 2;
  info.max_players = 32;
  info.lobby = 2;
  info.pvp = 3;
  return info;
}

TEST(InfoReply, WritesEveryFieldInOrder) {
  Bytes want;
  append(want, "OZI1");
  want.insert(want.end(), {0x78, 0x56, 0x34, 0x12});  // nonce
  append_str(want, "Test");
  append_str(want, "d");
  want.push_back(1);
  append_str(want, "rp");
  want.insert(want.end(), {2, 32});                   // players, max
  want.insert(want.end(), {0x04, 0x03, 0x02, 0x01});  // uptime
  want.insert(want.end(), {0, 0, 1, 0, 97, 0});       // version 0.1.97
  // Four different values, so two fields written in the wrong order cannot cancel out.
  want.insert(want.end(), {2, 1, 3, 0});              // lobby, password, pvp, ambient
  want.push_back(2);
  append_str(want, "Ann");
  append_str(want, "Bo");
  want.push_back(1);  // voice
  EXPECT_EQ(encode_info_reply(sample_info(), 0x12345678), want);
}

TEST(InfoReply, CleansAndBoundsTextsAndLists) {
  ServerInfo info = sample_info();
  info.name = "  " + std::string(60, 'n');
  // The blank tag sits among the first five on purpose: dropping empty tags before cutting the
  // list would let "e" in and give 5 tags, not 4.
  info.tags = {"a", "\x01 ", "b", "c", "d", "e", "f"};
  info.player_names.clear();
  for (int i = 0; i < 40; ++i) info.player_names.push_back("p" + std::to_string(i));
  const Bytes out = encode_info_reply(info, 0);

  // Skips the 4 magic bytes and the 4-byte nonce, which puts the offset on the name's length byte.
  std::size_t pos = 8;
  // The two leading blanks count towards the 48 characters and are then trimmed.
  ASSERT_EQ(out[pos], 46);
  pos += 1 + 46;
  pos += 1 + out[pos];  // description
  ASSERT_EQ(out[pos], 4) << "only the first five tags are looked at, and the empty one is left out";
  pos += 1;
  for (std::string_view tag : {"a", "b", "c", "d"}) {
    ASSERT_EQ(out[pos], tag.size());
    EXPECT_EQ(
        std::string(out.begin() + static_cast<long>(pos) + 1, out.begin() + static_cast<long>(pos + 1 + tag.size())),
        tag);
    pos += 1 + tag.size();
  }
  // Steps over players and max (2), uptime (4), version (6) and the lobby, password, pvp and
  // ambient bytes (4) to reach the name count.
  pos += 2 + 4 + 6 + 4;
  EXPECT_EQ(out[pos], 32);
  pos += 1;
  for (int i = 0; i < 32; ++i) pos += 1 + out[pos];
  EXPECT_EQ(out[pos], 1);  // voice flag closes the reply
  EXPECT_EQ(pos + 1, out.size());
}

// Ids run from 1 upwards in list order, so the last item is the newest and an id in the output
// tells which items were kept.
std::vector<FeedItem> numbered_feed(int count, const std::string& text) {
  std::vector<FeedItem> items;
  for (int i = 1; i <= count; ++i) {
    items.push_back({text, static_cast<std::uint32_t>(i), 7, 1});
  }
  return items;
}

TEST(FeedReply, EmptyFeedIsNineBytes) {
  // After the magic come the first argument as four little-endian bytes and a zero entry count, at
  // offset 8.
  const Bytes want = {'O', 'Z', 'G', '1', 1, 0, 0, 0, 0};
  EXPECT_EQ(encode_feed_reply(1, {}), want);
}

TEST(FeedReply, CarriesTheNewestTwelveOldestFirst) {
  const Bytes out = encode_feed_reply(9, numbered_feed(20, "hi"));
  ASSERT_EQ(out[8], 12);
  std::size_t pos = 9;
  for (std::uint32_t id = 9; id <= 20; ++id) {
    // Only the low byte of the four-byte id is compared, which is enough while ids stay below 256.
    EXPECT_EQ(out[pos], id);
    EXPECT_EQ(out[pos + 4], 7);  // age
    EXPECT_EQ(out[pos + 8], 1);  // kind
    EXPECT_EQ(out[pos + 9], 2);
    pos += 10 + 2;
  }
  EXPECT_EQ(pos, out.size());
}

// Each text is 480 bytes before it is cut. The two entries kept take 10 + 252 bytes each, so the
// reply is 9 + 524 = 533 bytes.
TEST(FeedReply, SizeEstimateLimitsLongEntries) {
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xf0\x9f\x98\x80";  // 120 four-byte characters
  const Bytes out = encode_feed_reply(0, numbered_feed(5, wide));
  ASSERT_EQ(out[8], 2);
  EXPECT_EQ(out[9], 4);        // ids 4 and 5, the newest two
  EXPECT_EQ(out[9 + 9], 252);  // 63 whole characters fit in 255 bytes
  EXPECT_EQ(out.size(), 9u + 2 * (10 + 252));
}

// The first entry takes 10 + 6 bytes, from offset 9 up to 25, where the second begins. A text that
// cleans to nothing still keeps its entry, unlike an empty tag in the info reply.
TEST(FeedReply, TrimsTextsAndEmptiesControlOnlyTexts) {
  std::vector<FeedItem> items = {{"  spaced  ", 1, 0, 0}, {"\x01\x02", 2, 0, 0}};
  const Bytes out = encode_feed_reply(0, items);
  ASSERT_EQ(out[8], 2);
  EXPECT_EQ(out[9 + 9], 6);
  EXPECT_EQ(std::string(out.begin() + 19, out.begin() + 25), "spaced");
  EXPECT_EQ(out[25 + 9], 0);
}

// A query datagram: the magic, then each value as a little-endian u32, then `extra` zeros.
Bytes query(std::string_view magic, std::initializer_list<std::uint32_t> values, std::size_t extra = 0) {
  test::Wire w;
  w.ascii(magic);
  for (std::uint32_t v : values) w.u32(v);
  return w.fill(extra, 0);
}

// A query needs both its magic and its exact size, so an info magic on 12 bytes fails although a
// feed query has that size. 1201 zero bytes are reported as too big, not as bad magic, so size is
// judged first.
TEST(ClassifyDatagram, TellsPacketsQueriesAndBadDatagramsApart) {
  const Bytes ping = test::Wire{}.header(PingRequest::kind, 0, 9).u64(77);
  Packet ping_packet;
  ping_packet.token = 9;
  ping_packet.body = PingRequest{77};
  // Has the size of an info query but the magic of a game packet, so it must be reported as a
  // short packet and not as a bad query.
  Bytes ping_with_query_size = test::Wire{}.header(Empty::kind);
  ping_with_query_size.resize(INFO_QUERY_BYTES);

  struct Case {
    const char* name;
    Bytes datagram;
    Datagram expect;
  };
  const Case cases[] = {
      {"a game packet", ping, ping_packet},
      {"an info query", query("OZQ1", {0xA1B2C3D4}), InfoRequest{0xA1B2C3D4}},
      {"a feed query", query("OZF1", {0xDEADBEEF, 41}), FeedRequest{0xDEADBEEF, 41}},
      {"an info query of 12 bytes", query("OZQ1", {1, 2}), BadDatagram{CodecError::bad_magic()}},
      {"an info query of 7 bytes", Bytes{'O', 'Z', 'Q', '1', 1, 2, 3}, BadDatagram{CodecError::bad_magic()}},
      {"a feed query of 8 bytes", query("OZF1", {1}), BadDatagram{CodecError::bad_magic()}},
      {"a feed query of 13 bytes", query("OZF1", {1, 2}, 1), BadDatagram{CodecError::bad_magic()}},
      {"a lower-case magic", query("ozq1", {5}), BadDatagram{CodecError::bad_magic()}},
      {"the magic alone", query("OZQ1", {}), BadDatagram{CodecError::bad_magic()}},
      {"a packet header cut to a query's size", ping_with_query_size, BadDatagram{CodecError::short_input()}},
      {"a game packet with a byte too many", test::Wire{ping}.u8(0), BadDatagram{CodecError::trailing(1)}},
      {"1201 bytes", Bytes(1201, 0), BadDatagram{CodecError::too_big(1201)}},
      {"nothing", Bytes{}, BadDatagram{CodecError::short_input()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_datagram(c.datagram), c.expect);
  }
}

}  // namespace
}  // namespace orvane
