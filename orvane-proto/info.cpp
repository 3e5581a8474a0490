/*
 * Sorts received datagrams and builds the replies to the two side queries. Classification tries
 * the packet decoder first, then reads the bytes as each query through the field lists in `wire`,
 * and falls back to the packet decoder's error. Both reply writers clean and limit their texts
 * before writing the count that precedes them, because the count depends on what survives. They
 * share no state, and each returns a buffer of its own.
 */
#include "orvane-proto/info.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "orvane-base/text.h"
#include "orvane-proto/codec.h"
#include "orvane-proto/events.h"
#include "orvane-proto/stream.h"

namespace orvane {

namespace wire {

// The 4-byte tag and the u32 add up to INFO_QUERY_BYTES. The size that read_whole accepts comes
// from this list, not from the constant, so the two must change together.
template <class S, Is<InfoRequest> T>
void walk(S& s, T& q) {
  s.tag(INFO_QUERY_MAGIC, CodecError::bad_magic());
  s.u32(q.nonce);
}
// Three groups of 4 bytes make FEED_QUERY_BYTES.
template <class S, Is<FeedRequest> T>
void walk(S& s, T& q) {
  s.tag(FEED_QUERY_MAGIC, CodecError::bad_magic());
  s.u32(q.nonce);
  s.u32(q.after_id);
}

}  // namespace wire

namespace {

// The record when `bytes` are exactly one, nothing before or after it.
template <class T>
std::optional<T> read_whole(std::span<const std::uint8_t> bytes) {
  Reader input(bytes);
  auto record = wire::read_record<T>(input);
  // Leftover bytes reject the record: an info query with a ninth byte is no query.
  if (!record || !input.empty()) return std::nullopt;
  return *record;
}

// These counts are written as a u8, so none may exceed 255. The side query fuzz target repeats the
// numbers and must change with them.
constexpr std::size_t MAX_FEED_ITEMS = 12;
constexpr std::size_t MAX_NAMES = 32;
constexpr std::size_t MAX_TAGS = 5;
// The feed reply stays a datagram that fits the game's packet size.
constexpr std::size_t FEED_BUDGET = 1200;

}  // namespace

Datagram classify_datagram(std::span<const std::uint8_t> bytes) {
  auto packet = decode_packet(bytes);
  if (packet) return std::move(*packet);
  // The order of the two queries does not matter, since their magics and sizes both differ.
  if (auto feed = read_whole<FeedRequest>(bytes)) return *feed;
  if (auto info = read_whole<InfoRequest>(bytes)) return *info;
  // The errors of the failed query reads are dropped; the one reported is the packet decoder's.
  return BadDatagram{packet.error()};
}

std::vector<std::uint8_t> encode_info_reply(const ServerInfo& info, std::uint32_t nonce) {
  std::vector<std::uint8_t> out;
  out.reserve(512);
  ByteWriter w(out);
  w.write_bytes(INFO_REPLY_MAGIC);
  w.write_u32(nonce);
  // 192 bytes is 48 characters at UTF-8's longest, four bytes each; the description and tag limits
  // follow the same rule.
  write_str(out, clean_text(info.name, 48), 192);
  write_str(out, clean_text(info.description, 200), 800);

  std::vector<std::string> tags;
  // Only the first MAX_TAGS tags are looked at, and an empty one is not replaced by a later one:
  // of seven tags whose second cleans to nothing, four are sent.
  for (std::size_t i = 0; i < info.tags.size() && i < MAX_TAGS; ++i) {
    std::string tag = clean_text(info.tags[i], 20);
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  w.write_u8(static_cast<std::uint8_t>(tags.size()));
  for (const auto& tag : tags) write_str(out, tag, 80);

  w.write_u8(info.player_count);
  w.write_u8(info.max_players);
  w.write_u32(info.uptime_s);
  for (std::uint16_t part : info.version) w.write_u16(part);
  w.write_u8(info.lobby);
  w.write_u8(info.has_password ? 1 : 0);
  w.write_u8(info.pvp);
  w.write_u8(info.ambient ? 1 : 0);

  const std::size_t names = std::min(info.player_names.size(), MAX_NAMES);
  w.write_u8(static_cast<std::uint8_t>(names));
  for (std::size_t i = 0; i < names; ++i) write_str(out, info.player_names[i], PLAYER_NAME_BYTES);
  w.write_u8(info.voice ? 1 : 0);
  return out;
}

std::vector<std::uint8_t> encode_feed_reply(std::uint32_t nonce, const std::vector<FeedItem>& items) {
  // Walk from the newest item back while the (deliberately generous) size estimate fits.
  std::vector<std::string> texts;  // cleaned texts of the chosen items, newest first
  // Magic, nonce and count take 4 + 4 + 1 bytes.
  std::size_t estimate = 9;
  for (auto it = items.rbegin(); it != items.rend() && texts.size() < MAX_FEED_ITEMS; ++it) {
    std::string text = clean_text(it->text, 120);
    // Id, age and kind take 9 bytes, which leaves 2 of the 11 for the text's length. Two texts of
    // 480 bytes bring the estimate to 991; a third would make it 1482, so it is left out.
    estimate += 11 + text.size();
    // Stops instead of trying shorter, older items, so the reply holds an unbroken run of the
    // newest ones. The index arithmetic below depends on that.
    if (estimate > FEED_BUDGET) break;
    texts.push_back(std::move(text));
  }

  std::vector<std::uint8_t> out;
  out.reserve(estimate);
  ByteWriter w(out);
  w.write_bytes(FEED_REPLY_MAGIC);
  w.write_u32(nonce);
  w.write_u8(static_cast<std::uint8_t>(texts.size()));
  const std::size_t first = items.size() - texts.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const FeedItem& item = items[first + i];
    w.write_u32(item.id);
    w.write_u32(item.age_s);
    w.write_u8(item.kind);
    // `texts` runs newest first and `items` oldest first, so the index is mirrored: with 20 items
    // and 12 texts, i = 0 pairs items[8] with texts[11].
    write_str(out, texts[texts.size() - 1 - i], 480);
  }
  return out;
}

}  // namespace orvane
