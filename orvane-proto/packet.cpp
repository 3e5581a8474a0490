/*
 * Turns a Packet into the bytes of one datagram and back. The field lists in `wire` define the
 * layout of the header and of each body, while the event block between them is written and read by
 * hand. Encoding derives the kind and flags bytes from the body and the events; decoding uses them
 * to find the event block and to choose the body type, then drops them. An event block can also be
 * spliced into an already encoded packet, which works because both paths build entries with the
 * same helper and the header has a fixed size.
 */
#include "orvane-proto/packet.h"

#include <algorithm>
#include <array>

#include "orvane-proto/stream.h"

namespace orvane {

namespace {

// decode_body refuses kinds above this, so a new body with kind 12 needs this raised to 12;
// otherwise encode_packet would write packets that decode_packet rejects.
constexpr std::uint8_t MAX_KIND = 11;
constexpr std::uint8_t FLAG_EVENTS = 0x01;

// A body's kind byte, as the body declares it.
constexpr auto kind_of = [](auto type) { return decltype(type)::type::kind; };
static_assert(wire::bytes_cover_range<Body>(MAX_KIND, kind_of));

// The fixed front of every datagram. The kind and flags bytes are not kept in a Packet:
// they follow from its body and its events.
struct Header {
  // A field although it has one valid value, so that a reader can report the value it met.
  // encode_packet fills this struct by position, so the field order matters there.
  std::uint16_t proto = PROTO_VERSION;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint32_t token = 0;
  std::uint16_t seq = 0;
  std::uint16_t ack = 0;
  std::uint32_t ack_bits = 0;
};

// Where the flags byte sits in the header: after the magic, the protocol and the kind.
constexpr std::size_t FLAGS_AT = 7;

void append_event_entry(std::vector<std::uint8_t>& out, std::uint16_t id, const ReliableEvent& event) {
  ByteWriter w(out);
  w.write_u16(id);
  // Kept as an index, because appending the event may reallocate the buffer. The length is not
  // known until the event is encoded, so a zero holds its place.
  const std::size_t length_at = out.size();
  w.write_u16(0);
  encode_event(out, event);
  // An event is at most a few hundred bytes, well inside a u16.
  const auto length = static_cast<std::uint16_t>(out.size() - length_at - 2);
  // Low byte first, as a Reader expects it: a 300-byte event (0x012C) stores 2C 01. The length
  // counts neither itself nor the id.
  out[length_at] = static_cast<std::uint8_t>(length & 0xFF);
  out[length_at + 1] = static_cast<std::uint8_t>(length >> 8);
}

}  // namespace

namespace wire {

// Read front to back, so a datagram with several faults reports the first: a short or
// wrong magic, then a short or wrong protocol, then a short header.
template <class S, Is<Header> T>
void walk(S& s, T& h) {
  // The fields add up to 4 + 2 + 1 + 1 + 4 + 2 + 2 + 4 = 20 bytes. PACKET_HEADER_BYTES and
  // FLAGS_AT must follow any change here, since join_event_entries cuts and patches encoded
  // packets by them.
  s.tag(PACKET_MAGIC, CodecError::bad_magic());
  s.u16(h.proto);
  s.check(h.proto == PROTO_VERSION, CodecError::bad_proto(h.proto));
  s.u8(h.kind);
  s.u8(h.flags);
  s.u32(h.token);
  s.u16(h.seq);
  s.u16(h.ack);
  s.u32(h.ack_bits);
}

// The field list of every body, in wire order.

template <class S, Is<RosterEntry> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.text(e.name, RosterEntry::name_limit);
}
template <class S, Is<SnapshotEntry> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u16(e.age_ms);
  s.record(e.state);
}

template <class S, Is<Hello> T>
void walk(S& s, T& b) {
  s.text(b.name, Hello::name_limit);
  s.bytes(b.proof);
  s.u16(b.version.major);
  s.u16(b.version.minor);
  s.u16(b.version.patch);
  s.bytes(b.exe_sha256);
}
template <class S, Is<Challenge> T>
void walk(S& s, T& b) {
  s.bytes(b.nonce);
}
template <class S, Is<Welcome> T>
void walk(S& s, T& b) {
  s.u8(b.id);
  s.u8(b.tick_rate);
  s.u64(b.server_time_us);
  s.list(b.roster, 255, [](S& st, auto& e) { walk(st, e); });
}
template <class S, Is<Refuse> T>
void walk(S& s, T& b) {
  s.u8(b.reason);
  // Tested before the text, so an unknown reason is reported even when the text is damaged too.
  s.check(is_refuse_reason(b.reason), "refuse reason");
  s.text(b.text, Refuse::text_limit);
}
template <class S, Is<State> T>
void walk(S& s, T& b) {
  s.u64(b.client_time);
  s.record(b.state);
}
template <class S, Is<Snapshot> T>
void walk(S& s, T& b) {
  s.u64(b.server_time_us);
  s.list(b.entries, 255, [](S& st, auto& e) { walk(st, e); });
}
template <class S, Is<PingRequest> T>
void walk(S& s, T& b) {
  s.u64(b.value);
}
template <class S, Is<PingReply> T>
void walk(S& s, T& b) {
  s.u64(b.echo);
  s.u64(b.server_time_us);
}
// No bytes at all: an Empty packet without events is just its 20-byte header.
template <class S, Is<Empty> T>
void walk(S&, T&) {}
template <class S, Is<Bye> T>
void walk(S& s, T& b) {
  s.u8(b.reason);
}
template <class S, Is<Ambient> T>
void walk(S& s, T& b) {
  s.u64(b.stamp);
  // Reading refuses a count above the limit, so encoding a decoded Ambient again drops no
  // entities.
  s.strict_list(b.entities, Ambient::entities_limit, "ambient count", [](S& st, auto& e) { st.record(e); });
}

}  // namespace wire

std::string_view refuse_reason_name(RefuseReason reason) {
  // Without a default case, compilers can warn about an enumerator that is not handled. The "?"
  // below serves values cast from a byte that names no reason.
  switch (reason) {
    case RefuseReason::WrongBuild:
      return "WrongBuild";
    case RefuseReason::WrongVersion:
      return "WrongVersion";
    case RefuseReason::Password:
      return "Password";
    case RefuseReason::Full:
      return "Full";
    case RefuseReason::NameTaken:
      return "NameTaken";
  }
  return "?";
}

std::uint8_t body_kind(const Body& body) {
  // Uses the type's own constant, since the position in the variant differs: PingReply has index 7
  // but kind 10.
  return std::visit([](const auto& b) { return std::remove_cvref_t<decltype(b)>::kind; }, body);
}

std::expected<Body, CodecError> decode_body(std::uint8_t kind, Reader& input) {
  if (kind == 0 || kind > MAX_KIND) return std::unexpected(CodecError::unknown_kind(kind));
  return wire::read_alternative<Body>(kind, input, kind_of, CodecError::unknown_kind(kind));
}

std::expected<std::vector<std::uint8_t>, CodecError> encode_packet(const Packet& packet) {
  // Checked before anything is written; it also keeps the count within the u8 written below.
  if (packet.events.size() > MAX_EVENTS_PER_PACKET) {
    return std::unexpected(CodecError::bad_value("too many reliable events"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(MAX_PACKET_BYTES);
  // Without events both the flag and the count byte are left out. The decoder refuses a count of
  // 0, so the flag must not be set for an empty list.
  wire::write_record(
      out, Header{PROTO_VERSION, body_kind(packet.body), packet.events.empty() ? std::uint8_t{0} : FLAG_EVENTS,
                  packet.token, packet.seq, packet.ack, packet.ack_bits});
  ByteWriter w(out);

  if (!packet.events.empty()) {
    w.write_u8(static_cast<std::uint8_t>(packet.events.size()));
    for (const auto& [id, event] : packet.events) append_event_entry(out, id, event);
  }

  std::visit([&out](const auto& b) { wire::write_record(out, b); }, packet.body);

  // The size is known only once the body is written, so the buffer may have grown past the limit
  // by now. Exactly MAX_PACKET_BYTES still passes.
  if (out.size() > MAX_PACKET_BYTES) return std::unexpected(CodecError::too_big(out.size()));
  return out;
}

std::vector<std::uint8_t> encode_event_entry(std::uint16_t id, const ReliableEvent& event) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  // The same helper encode_packet uses for each event, so an entry encoded once can be joined into
  // several packets and still match byte for byte.
  append_event_entry(out, id, event);
  return out;
}

std::vector<std::uint8_t> join_event_entries(std::span<const std::uint8_t> bare,
                                             std::span<const std::vector<std::uint8_t>* const> entries) {
  std::vector<std::uint8_t> out;
  // With no entries the bytes are already right. A `bare` shorter than a header is copied
  // unchanged, since splitting it at byte 20 would run past its end.
  if (entries.empty() || bare.size() < PACKET_HEADER_BYTES) {
    out.assign(bare.begin(), bare.end());
    return out;
  }
  // The extra byte is the event count. A 28-byte `bare` with entries of 10 and 14 bytes gives 20 +
  // 1 + 24 + 8 = 53. Entry pointers are dereferenced without a test, so none may be null.
  std::size_t size = bare.size() + 1;
  for (const auto* entry : entries) size += entry->size();
  out.reserve(size);
  out.insert(out.end(), bare.begin(), bare.begin() + PACKET_HEADER_BYTES);
  // `bare` was encoded without events, so its flag is clear. If it already held an event block,
  // that block would end up behind the new one and be read as body.
  out[FLAGS_AT] |= FLAG_EVENTS;
  out.push_back(static_cast<std::uint8_t>(entries.size()));
  for (const auto* entry : entries) out.insert(out.end(), entry->begin(), entry->end());
  out.insert(out.end(), bare.begin() + PACKET_HEADER_BYTES, bare.end());
  return out;
}

std::expected<Packet, CodecError> decode_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_PACKET_BYTES) return std::unexpected(CodecError::too_big(bytes.size()));
  Reader input(bytes);
  const auto header = wire::read_record<Header>(input);
  if (!header) return std::unexpected(header.error());
  Packet packet;
  packet.token = header->token;
  packet.seq = header->seq;
  packet.ack = header->ack;
  packet.ack_bits = header->ack_bits;

  // Only this bit is examined; other flag bits are ignored and do not survive in the Packet.
  if (header->flags & FLAG_EVENTS) {
    auto count = input.read_u8();
    if (!count) return std::unexpected(count.error());
    // A set flag with a count of 0 is refused, so a packet without events has no second form on
    // the wire.
    if (*count == 0 || *count > MAX_EVENTS_PER_PACKET) {
      return std::unexpected(CodecError::bad_value("reliable count"));
    }
    packet.events.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
      auto id = input.read_u16();
      if (!id) return std::unexpected(id.error());
      auto length = input.read_u16();
      if (!length) return std::unexpected(length.error());
      auto payload_bytes = input.read_bytes(*length);
      if (!payload_bytes) return std::unexpected(payload_bytes.error());
      // A reader of its own confines the event to its declared length, so it cannot run into the
      // next entry. Bytes it leaves over are an error, not skipped.
      Reader payload(*payload_bytes);
      auto event = decode_event(payload);
      if (!event) return std::unexpected(event.error());
      if (!payload.empty()) return std::unexpected(CodecError::trailing(payload.remaining()));
      packet.events.emplace_back(*id, std::move(*event));
    }
  }

  // The body comes after the events, although its kind was already read from the header.
  auto body = decode_body(header->kind, input);
  if (!body) return std::unexpected(body.error());
  if (!input.empty()) return std::unexpected(CodecError::trailing(input.remaining()));
  // `built` stays null, so a decoded packet does not refer to the bytes it came from.
  packet.body = std::move(*body);
  return packet;
}

}  // namespace orvane
