// An info or feed query against a server description and a feed made of the fuzzer's
// bytes: the query is told apart as the classifier says, and the reply it gets reads back
// by its wire table, whole, within every bound (texts, tags, names, feed entries, size).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orvane-base/text.h"
#include "orvane-proto/codec.h"
#include "orvane-proto/events.h"
#include "orvane-proto/info.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane {
namespace {

// A text field of the reply: valid, within `bytes`, at most `chars` characters, and no
// control character when the reply cleaned it.
std::string read_text(Reader& in, std::size_t bytes, std::size_t chars, bool cleaned) {
  auto text = read_str(in, bytes);
  ORVANE_FUZZ_CHECK(text.has_value());
  // Bytes and characters are bounded separately, since one UTF-8 character takes one to four
  // bytes.
  ORVANE_FUZZ_CHECK(fuzz::characters(*text) <= chars);
  if (cleaned) {
    // A character that has no code fails here just as a control character does.
    for (const Utf8Char ch : Utf8Chars(*text)) ORVANE_FUZZ_CHECK(ch.code && !is_control_char(*ch.code));
  }
  return *text;
}

// Takes the Reader method as a pointer to member, so one helper serves the u8, u16 and u32 reads
// and T follows from the method. A reply that ends too early fails at the check, before the value
// is used.
template <class T>
T read(Reader& in, std::expected<T, CodecError> (Reader::*field)()) {
  const auto value = (in.*field)();
  ORVANE_FUZZ_CHECK(value.has_value());
  return *value;
}

// Reads the fields in the order encode_info_reply writes them. A field added or moved there has to
// change here too, or the later reads are misaligned.
void check_info_reply(const std::vector<std::uint8_t>& reply, const ServerInfo& info, std::uint32_t nonce) {
  Reader in(reply);
  const auto magic = in.read_bytes(4);
  ORVANE_FUZZ_CHECK(magic && std::equal(magic->begin(), magic->end(), INFO_REPLY_MAGIC.begin()));
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u32) == nonce);
  read_text(in, 255, 48, true);
  // The byte limit can be the tighter one: 200 characters of four bytes would need 800 bytes, but
  // no more than 255 are accepted here.
  read_text(in, 255, 200, true);
  const std::uint8_t tags = read(in, &Reader::read_u8);
  // Only an upper bound, because tags that are empty after cleaning are left out of the reply and
  // its count.
  ORVANE_FUZZ_CHECK(tags <= 5 && tags <= info.tags.size());
  for (std::uint8_t i = 0; i < tags; ++i) ORVANE_FUZZ_CHECK(!read_text(in, 80, 20, true).empty());
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == info.player_count);
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == info.max_players);
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u32) == info.uptime_s);
  for (std::uint16_t part : info.version) ORVANE_FUZZ_CHECK(read(in, &Reader::read_u16) == part);
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == info.lobby);
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == (info.has_password ? 1 : 0));
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == info.pvp);
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == (info.ambient ? 1 : 0));
  const std::uint8_t names = read(in, &Reader::read_u8);
  // An exact count, unlike the tags: names are not dropped for being empty, only cut off after the
  // first 32.
  ORVANE_FUZZ_CHECK(names == std::min<std::size_t>(info.player_names.size(), 32));
  for (std::uint8_t i = 0; i < names; ++i) {
    const std::string name = read_text(in, PLAYER_NAME_BYTES, PLAYER_NAME_BYTES, false);
    // A prefix is enough, because a name longer than PLAYER_NAME_BYTES is shortened when written.
    // Names go out without cleaning, so control characters are not tested above.
    ORVANE_FUZZ_CHECK(info.player_names[i].starts_with(name));
  }
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == (info.voice ? 1 : 0));
  // Leftover bytes mean that the writer and this table disagree about the fields.
  ORVANE_FUZZ_CHECK(in.empty());
}

void check_feed_reply(const std::vector<std::uint8_t>& reply, const std::vector<FeedItem>& items, std::uint32_t nonce) {
  ORVANE_FUZZ_CHECK(reply.size() <= 1200);
  Reader in(reply);
  const auto magic = in.read_bytes(4);
  ORVANE_FUZZ_CHECK(magic && std::equal(magic->begin(), magic->end(), FEED_REPLY_MAGIC.begin()));
  ORVANE_FUZZ_CHECK(read(in, &Reader::read_u32) == nonce);
  const std::uint8_t count = read(in, &Reader::read_u8);
  // The count may be lower than both limits, since long texts use up the size budget first. With
  // 20 items and a count of 12 the loop starts at index 8; with no items it does not run.
  ORVANE_FUZZ_CHECK(count <= 12 && count <= items.size());
  // The newest `count` items, oldest first.
  for (std::size_t i = items.size() - count; i < items.size(); ++i) {
    ORVANE_FUZZ_CHECK(read(in, &Reader::read_u32) == items[i].id);
    ORVANE_FUZZ_CHECK(read(in, &Reader::read_u32) == items[i].age_s);
    ORVANE_FUZZ_CHECK(read(in, &Reader::read_u8) == items[i].kind);
    read_text(in, 255, 120, true);
  }
  ORVANE_FUZZ_CHECK(in.empty());
}

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  fuzz::Input input(data, size);
  const auto query = input.bytes(input.below(16));

  ServerInfo info;
  info.name = input.text();
  info.description = input.text();
  // The count is drawn once, in the loop's initialiser. Here and for the names below it can exceed
  // what a reply carries (5 tags, 32 names), so the cutting is exercised too.
  for (std::size_t n = input.below(8); n > 0; --n) info.tags.push_back(input.text(40));
  for (std::size_t n = input.below(40); n > 0; --n) info.player_names.push_back(input.text(40));
  info.uptime_s = input.u32();
  // Elements of a braced list are evaluated left to right, so the three draws keep a fixed order.
  info.version = {input.u16(), input.u16(), input.u16()};
  info.has_password = input.flag();
  info.ambient = input.flag();
  info.voice = input.flag();
  info.player_count = input.u8();
  info.max_players = input.u8();
  info.lobby = input.u8();
  info.pvp = input.u8();

  std::vector<FeedItem> feed;
  std::uint32_t id = 0;
  for (std::size_t n = input.below(24); n > 0; --n) {
    // Each step is at least 1, so ids rise strictly and start above 0. Larger steps leave gaps, so
    // a query's after_id can fall between two entries.
    id += static_cast<std::uint32_t>(1 + input.below(3));
    const std::uint32_t age_s = input.u8();
    const std::uint8_t kind = static_cast<std::uint8_t>(input.below(7));
    feed.push_back(FeedItem{input.text(), id, age_s, kind});
  }

  // Fewer bytes than a packet header: an info query, a feed query, or bad.
  const Datagram datagram = classify_datagram(query);
  if (const auto* ask = std::get_if<InfoRequest>(&datagram)) {
    check_info_reply(encode_info_reply(info, ask->nonce), info, ask->nonce);
  } else if (const auto* ask_feed = std::get_if<FeedRequest>(&datagram)) {
    std::vector<FeedItem> newer;
    for (const auto& item : feed) {
      // Strictly greater, since the asker already has after_id itself: ids 3, 5 and 7 with
      // after_id 5 leave only 7. The order stays oldest first, as encode_feed_reply needs, and an
      // empty result still gets a reply.
      if (item.id > ask_feed->after_id) newer.push_back(item);
    }
    check_feed_reply(encode_feed_reply(ask_feed->nonce, newer), newer, ask_feed->nonce);
  }
  return 0;
}
