/*
 * Lays out each reliable event as bytes and moves events to and from that form. Each kind has a
 * walk that hands its fields to a stream in wire order, so the order of the calls is the format,
 * and swapping two lines changes what peers read. encode_event puts the wire id in front of the
 * fields; decode_event reads that id first and uses it to choose the kind.
 */
#include "orvane-proto/events.h"

#include <array>

#include "orvane-proto/stream.h"

namespace orvane {

namespace {

// An event kind's wire id, as the kind declares it.
constexpr auto wire_id_of = [](auto type) { return decltype(type)::type::wire_id; };
// Evaluated while compiling, with the same upper limit that decode_event applies, so a new kind,
// its wire id and MAX_EVENT_WIRE_ID have to change together.
static_assert(wire::bytes_cover_range<ReliableEvent>(MAX_EVENT_WIRE_ID, wire_id_of));

}  // namespace

namespace wire {

// The field list of every event kind, in wire order, after the wire id byte.

template <class S>
void walk_pair(S& s, auto& p) {
  s.u32(p.first);
  s.u32(p.second);
}

// Player 5 named "Al" goes out as 1, 5, 2, 'A', 'l': the wire id, the player id, the name's byte
// count and the name.
template <class S, Is<RosterAdd> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.text(e.name, RosterAdd::name_limit);
}
template <class S, Is<RosterRemove> T>
void walk(S& s, T& e) {
  s.u8(e.id);
}
template <class S, Is<ChatLine> T>
void walk(S& s, T& e) {
  s.u8(e.from);
  s.text(e.text, ChatLine::text_limit);
}
template <class S, Is<Reserved4> T>
void walk(S& s, T& e) {
  s.u8(e.value);
}
// No fields, so the wire id byte is the whole event.
template <class S, Is<Reserved5> T>
void walk(S&, T&) {}
template <class S, Is<Shot> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.f64(e.x);
  s.f64(e.y);
  s.f64(e.z);
  s.f32(e.dx);
  s.f32(e.dy);
  s.f32(e.dz);
  s.u32(e.value);
}
template <class S, Is<Damage> T>
void walk(S& s, T& e) {
  s.u8(e.attacker);
  s.u8(e.victim);
  s.u16(e.amount);
}
template <class S, Is<ServerWeather> T>
void walk(S& s, T& e) {
  s.u32(e.weather);
  s.f32(e.blend);
}
template <class S, Is<ClockSync> T>
void walk(S& s, T& e) {
  s.u16(e.minute);
}
template <class S, Is<PlayerAttributes> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  // walk_pair is a template and cannot be passed by its bare name; the lambda lets the compiler
  // pick the instance for the stream and pair at hand.
  s.list(e.pairs, PlayerAttributes::pairs_limit, [](S& st, auto& p) { walk_pair(st, p); });
}
template <class S, Is<RelayEligible> T>
void walk(S& s, T& e) {
  s.boolean(e.flag);
}
template <class S, Is<RelayHost> T>
void walk(S& s, T& e) {
  s.u8(e.host);
}
template <class S, Is<EntityAttributes> T>
void walk(S& s, T& e) {
  s.u16(e.entity);
  s.list(e.pairs, EntityAttributes::pairs_limit, [](S& st, auto& p) { walk_pair(st, p); });
}
template <class S, Is<EntityRequest> T>
void walk(S& s, T& e) {
  s.u16(e.entity);
  s.u8(e.action);
}
template <class S, Is<WeatherSync> T>
void walk(S& s, T& e) {
  s.u32(e.weather_a);
  s.u32(e.weather_b);
  s.f32(e.blend);
}
template <class S, Is<EntityBytes> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u16(e.entity);
  // The array's size is part of its type, so no limit is passed as it is for the lists.
  s.bytes(e.bytes);
}
template <class S, Is<EntityAction> T>
void walk(S& s, T& e) {
  s.u16(e.entity);
  s.u32(e.value);
  s.u8(e.b1);
  s.u8(e.b2);
  s.u8(e.b3);
}
template <class S, Is<WantedLevel> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u8(e.level);
}
template <class S, Is<EntityData> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u16(e.entity);
  s.list(e.words, EntityData::words_limit, [](S& st, auto& w) { st.u32(w); });
}
template <class S, Is<ObjectState> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u32(e.value);
  s.f32(e.x);
  s.f32(e.y);
  s.f32(e.z);
  // The flags follow the position here, while WorldEvent puts its extra byte near the front.
  s.u8(e.flags);
}
template <class S, Is<PvpStatus> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u8(e.status);
  s.u8(e.team);
}
template <class S, Is<WorldEvent> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.u8(e.kind);
  s.u32(e.value);
  s.f32(e.x);
  s.f32(e.y);
  s.f32(e.z);
}
template <class S, Is<PlayerPairs> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.list(e.pairs, PlayerPairs::pairs_limit, [](S& st, auto& p) { walk_pair(st, p); });
}
template <class S, Is<TrainerRequest> T>
void walk(S& s, T& e) {
  s.u16(e.request);
  s.u8(e.node);
  // Unlike the plain lists of the other kinds, a count over the limit fails the read: nine
  // arguments refuse the event, eight are accepted.
  s.strict_list(e.args, TrainerRequest::args_limit, "request args", [](S& st, auto& a) { st.u32(a); });
}
template <class S, Is<TrainerGranted> T>
void walk(S& s, T& e) {
  s.u16(e.request);
  s.u8(e.node);
}
template <class S, Is<TrainerRefused> T>
void walk(S& s, T& e) {
  s.u16(e.request);
  s.u8(e.node);
  s.u8(e.reason);
  s.u16(e.wait_ms);
}
template <class S, Is<RoleList> T>
void walk(S& s, T& e) {
  // An entry is two bytes, id before role, so a full list of 255 holds 510 bytes of entries.
  s.list(e.roles, RoleList::roles_limit, [](S& st, auto& r) {
    st.u8(r.id);
    st.u8(r.role);
  });
}
template <class S, Is<Death> T>
void walk(S& s, T& e) {
  s.u8(e.killer);
}
template <class S, Is<CharacterName> T>
void walk(S& s, T& e) {
  s.u8(e.id);
  s.text(e.text, CharacterName::text_limit);
}
template <class S, Is<NetEvent> T>
void walk(S& s, T& e) {
  s.text(e.name, NetEvent::name_limit);
  s.text(e.payload, NetEvent::payload_limit);
}

}  // namespace wire

std::uint8_t event_wire_id(const ReliableEvent& event) {
  // decltype(e) is a const reference, which has no members to name; stripping it gives the event
  // type that declares wire_id.
  return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::wire_id; }, event);
}

bool is_priority(const ReliableEvent& event) {
  return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::priority; }, event);
}

void encode_event(std::vector<std::uint8_t>& out, const ReliableEvent& event) {
  std::visit(
      [&out](const auto& e) {
        // The id must precede the fields, because the reader cannot tell which fields follow until
        // it has seen it.
        out.push_back(std::remove_cvref_t<decltype(e)>::wire_id);
        wire::write_record(out, e);
      },
      event);
}

std::expected<ReliableEvent, CodecError> decode_event(Reader& input) {
  // Reads go through a copy, so a failure halfway through the fields leaves input at the event's
  // wire id.
  Reader cursor = input;
  auto id = cursor.read_u8();
  if (!id) return std::unexpected(id.error());
  // Ids start at 1, so both 0 and 31 end here, as UnknownEvent(0) and UnknownEvent(31).
  if (*id == 0 || *id > MAX_EVENT_WIRE_ID) return std::unexpected(CodecError::unknown_event(*id));
  auto event = wire::read_alternative<ReliableEvent>(*id, cursor, wire_id_of, CodecError::unknown_event(*id));
  // Bytes after the event stay unread in input, so the caller can go on with the next event from
  // there.
  if (event) input = cursor;
  return event;
}

}  // namespace orvane
